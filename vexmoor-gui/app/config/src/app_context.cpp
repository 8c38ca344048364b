/*
 * Builds the shell context from fixed identity constants and the given page descriptor: identity,
 * one main window, the content security policy, the asset store, the page's permissions, the
 * bridge script and the icons. The result is returned by value for the caller to move on, and
 * nothing here keeps state between calls.
 */
#include "vexmoor/gui/app_context.hpp"

#include "vexmoor/shell/app.hpp"
#include "vexmoor/shell/bridge.hpp"

namespace vexmoor::gui {

std::expected<shell::Context, std::string> make_app_context(const shell::AssetDescriptor& page)
{
    // Parsing comes first, so a malformed version text returns its error before any field is
    // filled.
    auto version = shell::Version::parse(identity::version);
    if (!version)
        return std::unexpected(version.error());

    shell::Context context;
    context.identity = {
        .product_name = std::string(product_name),
        .version_text = std::string(identity::version),
        .version = std::move(*version),
        .identifier = std::string(identity::identifier),
        .package_name = std::string(identity::package_name),
        .authors = "",
        .description = "",
    };
    context.window = {
        .label = std::string(shell::main_window_label),
        .url = "index.html",
        .title = std::string(product_name),
        .width = 760,
        .height = 450,
        .min_width = 500,
        .min_height = 300,
        .resizable = true,
        .always_on_top = false,
    };
    // No script-src here: served_policy later appends script-src 'self' with the asset store's
    // script digests, as the unit test shows.
    context.content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline';";
    context.assets = shell::AssetStore(page);
    // Beyond commands and event listening, the page may close its window, keep it on top and
    // retitle it; nothing else of the window.
    context.permissions = {
        .window_label = std::string(shell::main_window_label),
        .page_origin = std::string(shell::asset_origin),
        .shell_operations = {std::string(shell::operation::close),
                             std::string(shell::operation::set_always_on_top),
                             std::string(shell::operation::set_title)},
    };
    context.global_bridge = true;
    context.bridge_script = shell::bridge_script();
    // The span from window_icon_rgba holds 16 x 16 x 4 = 1024 bytes, which matches the width and
    // height given.
    context.window_icon = {.width = 16, .height = 16, .rgba = window_icon_rgba()};
    context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/256x256.png", "icons/icon.ico"};
    return context;
}

} // namespace vexmoor::gui
