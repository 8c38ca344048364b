// The settings file's text: what a file may hold when it is read, and the fixed layout this program
// writes. Pure text in, text out; settings_file.hpp does the file work.
//
// Read: one JSON value with optional whitespace around it, either an object whose members
// "remote", "api_key", "protocol" and "quic_url" (each a string or null, each at most once) fill
// the settings and whose other members are skipped whatever they hold, or an array of exactly
// four strings or nulls in that order. Anything else (a byte-order mark, invalid UTF-8, text after
// the value, nesting deeper than 127 levels) is not a settings file.
//
// Written: three members, remote, protocol and quic_url, always in that layout:
//   {
//     "remote": "wss://...",
//     "protocol": "ws",
//     "quic_url": "quic://..."
//   }            <- no line feed after the brace
// A fourth member, "api_key", follows only when a key that an older file held has to stay there
// because the key store could not take it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::gui {

// The four connection values as stored. None means absent or null; an empty text is a value.
struct SavedSettings {
    std::optional<std::string> remote;
    std::optional<std::string> api_key;
    std::optional<std::string> protocol;
    std::optional<std::string> quic_url;

    bool operator==(const SavedSettings&) const = default;
};

// The settings a file's text holds; none when the text is not a valid settings file.
[[nodiscard]] std::optional<SavedSettings> parse_saved_settings(std::string_view text);

// The whole text of a settings file holding these three values, and the kept key when given.
[[nodiscard]] std::string format_settings_file(std::string_view remote, std::string_view protocol,
                                               std::string_view quic_url,
                                               const std::optional<std::string>& kept_api_key = std::nullopt);

} // namespace vexmoor::gui
