// Where the settings file lives and how it is read and written. The file sits at
// $HOME/.config/brenvolt/vexmoor-gui.json; without a usable HOME there is no file at all and the
// settings live in memory only. Reading never reports anything: a missing or broken file, or
// anything at that path that is not a regular file, is simply no settings. Writing replaces the
// file whole, never in place, and reports the system's own error text, e.g. "Permission denied
// (os error 13)".
#pragma once

#include "vexmoor/gui/settings_format.hpp"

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

// The settings a file at `path` holds, read as load_saved_settings reads them.
[[nodiscard]] std::optional<SavedSettings> read_settings_file(const std::filesystem::path& path);

// A new settings file, written beside the file it replaces under a temporary name and flushed to
// disk, but not yet in its place. commit() renames it over the old file in one step; dropping it
// uncommitted removes it. Until the commit, the old file stays byte for byte as it was.
//
// A path that is a symbolic link is saved through: the file the link leads to is replaced, and
// the link stays. A link that leads to something other than a file or folder (a device such as
// /dev/null, a FIFO) is written in place when staged, since nothing there could be kept or replaced
// whole; its commit does nothing.
class StagedSettingsFile {
public:
    StagedSettingsFile(StagedSettingsFile&& other) noexcept;
    StagedSettingsFile& operator=(StagedSettingsFile&&) = delete;
    StagedSettingsFile(const StagedSettingsFile&) = delete;
    StagedSettingsFile& operator=(const StagedSettingsFile&) = delete;
    ~StagedSettingsFile();

    [[nodiscard]] std::expected<void, std::string> commit() &&;

private:
    friend std::expected<StagedSettingsFile, std::string>
    stage_settings_file(const std::filesystem::path&, std::string_view, std::string_view, std::string_view,
                        const std::optional<std::string>&);
    StagedSettingsFile(std::filesystem::path staged, std::filesystem::path target);

    std::filesystem::path staged_; // empty once committed or dropped, or when written in place
    std::filesystem::path target_;
};

// Creates the missing folders and stages the file's new content, holding `kept_api_key` as its
// api_key member when given. Everything a commit needs is checked here: a commit fails only when
// the file system changes in between.
[[nodiscard]] std::expected<StagedSettingsFile, std::string>
stage_settings_file(const std::filesystem::path& path, std::string_view remote, std::string_view protocol,
                    std::string_view quic_url, const std::optional<std::string>& kept_api_key = std::nullopt);

// Stages the file and commits it at once. A failure leaves the old file as it was.
[[nodiscard]] std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                                   std::string_view remote,
                                                                   std::string_view protocol,
                                                                   std::string_view quic_url);

} // namespace vexmoor::gui
