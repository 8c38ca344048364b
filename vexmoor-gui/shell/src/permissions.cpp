/*
 * Decides whether a window's page may use the script bridge and which shell operations it may
 * call.
 */
#include "vexmoor/shell/permissions.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vexmoor::shell {

Status Permissions::check_page(std::string_view label, std::string_view page_uri) const
{
    // The origin must be followed by the path: "vexmoor://localhost.evil/" is another origin.
    const bool local = page_uri.size() > page_origin.size() && page_uri.starts_with(page_origin) &&
                       page_uri[page_origin.size()] == '/';
    // An empty origin refuses every page, even one that passed the prefix test.
    if (label != window_label || !local || page_origin.empty())
        return std::unexpected(std::string("the script bridge is not available to this page"));
    return {};
}

Status Permissions::check_operation(std::string_view name) const
{
    // A name must match an entry exactly.
    if (std::ranges::find(shell_operations, name) == shell_operations.end())
        return std::unexpected(fmt::format("shell operation `{}` is not permitted", name));
    return {};
}

} // namespace vexmoor::shell
