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

// A new settings file, written beside the old one under a temporary name and flushed to disk, but
// not yet in its place. commit() renames it over the old file in one step; dropping it uncommitted
// removes it. Until the commit, the old file stays byte for byte as it was.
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
    stage_settings_file(const std::filesystem::path&, std::string_view, std::string_view, std::string_view);
    StagedSettingsFile(std::filesystem::path staged, std::filesystem::path target);

    std::filesystem::path staged_;
    std::filesystem::path target_;
};

// Creates the missing folders and stages the file's new content. Nothing is replaced yet.
[[nodiscard]] std::expected<StagedSettingsFile, std::string>
stage_settings_file(const std::filesystem::path& path, std::string_view remote, std::string_view protocol,
                    std::string_view quic_url);

// Stages the file and commits it at once. A failure leaves the old file as it was.
[[nodiscard]] std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                                   std::string_view remote,
                                                                   std::string_view protocol,
                                                                   std::string_view quic_url);

} // namespace vexmoor::gui
