// Context: the fixed description of the application that the shell runs. Data only; built once
// before the application and moved into gtk::Builder::build.
#pragma once

#include "vexmoor/shell/assets.hpp"
#include "vexmoor/shell/permissions.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::shell {

// A semantic version number: MAJOR.MINOR.PATCH[-pre-release][+build].
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;

    static std::expected<Version, std::string> parse(std::string_view text);
    friend bool operator==(const Version&, const Version&) = default;
};

struct Identity {
    std::string product_name;
    std::string version_text;
    Version version;
    std::string identifier; // reverse-domain form
    std::string package_name;
    std::string authors;
    std::string description;
};

// The one window, created when the event loop starts. Sizes are logical pixels; everything not
// listed (decorations, placement, maximise and minimise buttons) is the toolkit's default.
struct WindowConfig {
    std::string label;
    std::string url; // relative to the asset origin
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool always_on_top = false;
};

// Straight RGBA, 4 bytes per pixel, rows from the top.
struct Icon {
    int width = 0;
    int height = 0;
    std::span<const unsigned char> rgba;
};

struct Context {
    Identity identity;
    WindowConfig window;
    std::string content_security_policy; // before the script digests are added
    AssetStore assets;
    Permissions permissions;
    bool global_bridge = true; // define the bridge's global object in the page
    std::string bridge_script;
    Icon window_icon;
    std::vector<std::string> bundle_icons; // for packaging, relative to the application folder
};

} // namespace vexmoor::shell
