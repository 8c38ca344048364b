/*
 * Turns a page's JSON call message into an Invocation and settles it through the Invocation's
 * Resolver. route() checks the page's permission and parses {cmd, args}. Commands with the shell
 * prefix run a granted window operation as a detached task; all others are posted to the app's
 * executor for the invoke handler. Refusals made before the Invocation exists call deliver
 * directly; later ones go through the Resolver.
 */
#include "vexmoor/shell/call_router.hpp"

#include "vexmoor/shell/args.hpp"

#include "vexmoor/rt/task.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace vexmoor::shell {

namespace error {

std::string no_command(std::string_view command)
{
    return fmt::format("command `{}` not found", command);
}

std::string bad_call()
{
    return "invalid command call: expected {\"cmd\": name, \"args\": object}";
}

} // namespace error

namespace {

// The granted shell operations all act on the calling window.
Awaitable<Status> run_operation(std::string name, const Invocation& call)
{
    auto& window = *call.window;
    if (name == operation::close)
        co_return co_await window.close();
    // Arguments come from arg<T>, whose error text names the command and the key. A missing
    // "enabled", for example, gives "invalid arguments for command `…`: missing key `enabled`".
    if (name == operation::set_always_on_top) {
        auto enabled = arg<bool>(call, "enabled");
        if (!enabled)
            co_return std::unexpected(enabled.error());
        co_return co_await window.set_always_on_top(*enabled);
    }
    if (name == operation::set_title) {
        auto title = arg<std::string>(call, "title");
        if (!title)
            co_return std::unexpected(title.error());
        co_return co_await window.set_title(std::move(*title));
    }
    co_return std::unexpected(fmt::format("shell operation `{}` does not exist", name));
}

Awaitable<void> settle_operation(std::string name, Invocation call)
{
    // The Invocation lives by value in this coroutine frame, so the reference run_operation holds
    // stays valid across its awaits.
    const Status done = co_await run_operation(std::move(name), call);
    if (done)
        call.resolver.resolve(JsonText::null());
    else
        call.resolver.reject(done.error());
}

} // namespace

CallRouter::CallRouter(App& app, Permissions permissions, InvokeHandler handler)
    : app_(app), permissions_(std::move(permissions)),
      handler_(std::make_shared<const InvokeHandler>(std::move(handler)))
{}

void CallRouter::route(std::string_view message, std::shared_ptr<Window> window, std::string_view page_uri,
                       std::function<void(Settlement)> deliver)
{
    // Captures deliver by reference, so it may be used only before deliver is moved into the
    // Resolver below.
    auto refuse = [&](std::string text) { deliver(std::unexpected(std::move(text))); };

    // A call without a window is checked with an empty label.
    if (auto page = permissions_.check_page(window ? window->label() : std::string_view{}, page_uri); !page)
        return refuse(page.error());

    // With no callback and exceptions off, malformed text parses to a discarded value, which
    // is_object() rejects like any other non-object.
    auto call = nlohmann::json::parse(message, nullptr, false);
    if (!call.is_object())
        return refuse(error::bad_call());
    auto cmd = call.find("cmd");
    if (cmd == call.end() || !cmd->is_string())
        return refuse(error::bad_call());
    std::string command = cmd->get<std::string>();

    // A call with no "args" key gets an empty object. An "args" that is present but is not an
    // object is refused.
    auto args = nlohmann::json::object();
    if (auto given = call.find("args"); given != call.end()) {
        if (!given->is_object())
            return refuse(fmt::format("invalid arguments for command `{}`: not an object", command));
        args = std::move(*given);
    }

    Invocation invocation{command, std::move(args), std::move(window), Resolver(command, std::move(deliver)), &app_};

    // Prefixed commands never reach the invoke handler. The name after the prefix is what
    // check_operation and run_operation see.
    if (command.starts_with(shell_operation_prefix)) {
        std::string name = command.substr(shell_operation_prefix.size());
        if (auto granted = permissions_.check_operation(name); !granted)
            return invocation.resolver.reject(granted.error());
        // Detached on the app's executor. settle_operation owns the Invocation and settles it once
        // the window operation completes.
        rt::Task::detach(app_.executor(), settle_operation(std::move(name), std::move(invocation)));
        return;
    }

    // The job holds its own copy of the shared handler pointer, so the handler stays alive even if
    // the router is destroyed before the job runs.
    asio::post(app_.executor(), [handler = handler_, invocation = std::move(invocation)]() mutable {
        // Copied before the Invocation is moved into the handler, so a refusal or an exception can
        // still be reported afterwards.
        const Resolver resolver = invocation.resolver;
        const std::string command = invocation.command;
        try {
            // An empty handler, or one that returns false, makes the command count as not found.
            if (!*handler || !(*handler)(std::move(invocation)))
                resolver.reject(error::no_command(command));
        } catch (const std::exception& failure) {
            resolver.reject(fmt::format("command `{}` failed: {}", command, failure.what()));
        }
    });
}

} // namespace vexmoor::shell
