// Where the settings file lives and how it is read and written. The file sits at
// $HOME/.config/brenvolt/vexmoor-gui.json; without a usable HOME there is no file at all and the
// settings live in memory only. Reading never reports anything: a missing or broken file is simply
// no settings. Writing reports the system's own error text, e.g. "Permission denied (os error 13)".
#pragma once

#include "vexmoor_gui/settings_format.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::gui {

// The settings file's path, from HOME as it is now. None when HOME is unset or not valid UTF-8;
// an empty HOME gives a path relative to the working folder.
[[nodiscard]] std::optional<std::filesystem::path> settings_path();

// The saved settings, or none when there is no path, no readable file or no valid content.
[[nodiscard]] std::optional<SavedSettings> load_saved_settings();

// Writes the file in place (creating missing folders, truncating an existing file). On failure the
// file may be missing, empty or partly written.
[[nodiscard]] std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                                   std::string_view remote,
                                                                   std::string_view protocol,
                                                                   std::string_view quic_url);

} // namespace vexmoor::gui
