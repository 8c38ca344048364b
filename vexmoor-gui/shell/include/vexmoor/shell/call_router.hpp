// CallRouter: the backends' common path for a call from the page.
//
// A call is the text the bridge script posts: {"cmd": name, "args": object}. The router checks
// the page against the permissions, then runs a granted shell operation ("shell:window.set_title")
// as a task of the runtime, or hands a program command to the invoke handler on a worker of the
// runtime; a command the handler does not take is rejected with the shell's error.
#pragma once

#include "vexmoor/shell/app.hpp"
#include "vexmoor/shell/invocation.hpp"
#include "vexmoor/shell/permissions.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vexmoor::shell {

class CallRouter {
public:
    CallRouter(App& app, Permissions permissions, InvokeHandler handler);

    // `deliver` receives the call's one settlement, on any thread.
    void route(std::string_view message, std::shared_ptr<Window> window, std::string_view page_uri,
               std::function<void(Settlement)> deliver);

private:
    App& app_;
    Permissions permissions_;
    std::shared_ptr<const InvokeHandler> handler_;
};

// The shell's own error texts.
namespace error {
std::string no_command(std::string_view command);
std::string bad_call();
} // namespace error

} // namespace vexmoor::shell
