// The application's context: who Kestrune is, its one window, the page's content security
// policy and permissions, the bridge, and the icons. Start-up builds it once from the embedded
// page's descriptor (page_assets() of "page_assets.hpp") and moves it into the shell's builder.
#pragma once

#include "vexmoor/gui/identity.hpp"
#include "vexmoor/shell/context.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vexmoor::gui {

inline constexpr std::string_view product_name = identity::product_name;

// Fails only when the fixed version text does not parse.
std::expected<shell::Context, std::string> make_app_context(const shell::AssetDescriptor& page);

// The 16 x 16 window icon: RGBA, rows from the top (drawn by app/icons/make-icons).
std::span<const unsigned char, 1024> window_icon_rgba();

} // namespace vexmoor::gui
