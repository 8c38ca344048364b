// Permissions: which page may use the script bridge, and which of the shell's own operations it
// may call. Program commands and event listening are open to every page that may use the bridge.
#pragma once

#include "vexmoor/shell/window.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::shell {

// The page calls a shell operation as the command "shell:" + operation name.
inline constexpr std::string_view shell_operation_prefix = "shell:";

// The shell operations there are: the three the application grants, and the rest of what a
// window can do, which no page is granted.
namespace operation {
inline constexpr std::string_view close = "window.close";
inline constexpr std::string_view set_always_on_top = "window.set_always_on_top";
inline constexpr std::string_view set_title = "window.set_title";
} // namespace operation

struct Permissions {
    // The one window whose page may use the bridge.
    std::string window_label;
    // The origin of the local embedded page ("vexmoor://localhost"); pages elsewhere are refused.
    std::string page_origin;
    // Shell operations granted beyond program commands and event listening.
    std::vector<std::string> shell_operations;

    // May the page at `page_uri` in the window labelled `window_label` use the bridge at all?
    [[nodiscard]] Status check_page(std::string_view window_label, std::string_view page_uri) const;
    [[nodiscard]] Status check_operation(std::string_view operation) const;
};

} // namespace vexmoor::shell
