// The window end of the shell's end-to-end test: Kestrune's real context with a test page that
// checks the bridge, the policy and events from inside the web view. Each result comes back as a
// "report" command and is printed as "RESULT <name> ok|FAIL <detail>". Lines on standard input
// are sent to the page as "control" events (from a thread of their own).
#include "e2e_page_assets.hpp"
#include "vexmoor/gui/app_context.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/rt/timer.hpp"
#include "vexmoor/shell/args.hpp"
#include "vexmoor/shell/gtk.hpp"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <string>
#include <thread>

using namespace vexmoor;

namespace {

// One lock for every printed line, shared by the handler, the control thread and detached tasks,
// so lines never interleave; each line is flushed so the outside test sees it at once.
std::mutex output;

void print(const std::string& line)
{
    std::lock_guard lock(output);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Records the main thread; "where" reports whether commands run on it and whether setup did.
struct Probe {
    std::thread::id main_thread;
    std::atomic<bool> setup_done{false};
};

// Emit failures are ignored, so a closed loop just ends the loop of ticks.
Awaitable<void> emit_ticks(shell::App& app, std::uint64_t count)
{
    for (std::uint64_t n = 0; n < count; ++n)
        (void)app.emit("tick", shell::JsonText::from({{"n", n}}));
    co_return;
}

// Sets the title again and again until the window refuses.
Awaitable<void> set_titles(std::shared_ptr<shell::Window> window)
{
    // The counter makes each title different from the one before.
    for (std::uint64_t n = 0;; ++n) {
        std::string title = "storm " + std::to_string(n);
        if (!co_await window->set_title(std::move(title)))
            co_return;
    }
}

Awaitable<void> close_in_the_storm(std::shared_ptr<shell::Window> window)
{
    // The pause lets the title tasks get going first; "CLOSING" is printed before the close so the
    // outside test knows the close has begun.
    co_await rt::sleep_for(std::chrono::milliseconds(300));
    print("CLOSING");
    (void)co_await window->close();
}

bool handle(shell::App& app, Probe& probe, shell::Invocation call)
{
    const auto& command = call.command;
    if (command == "report") {
        auto name = shell::arg<std::string>(call, "name");
        auto ok = shell::arg<bool>(call, "ok");
        auto detail = shell::arg<std::string>(call, "detail");
        // Any missing or mistyped field is rejected with "bad report" rather than arg's own
        // message.
        if (!name || !ok || !detail) {
            call.resolver.reject("bad report");
            return true;
        }
        print("RESULT " + *name + (*ok ? " ok " : " FAIL ") + *detail);
        call.resolver.resolve(shell::JsonText::null());
    } else if (command == "echo") {
        call.resolver.resolve(shell::JsonText::from(call.args));
    } else if (command == "ordered") {
        // Checked text keeps its members in the order written, which the page's key-order check
        // relies on.
        call.resolver.resolve(*shell::JsonText::check(R"({"symbol":"ABAT","connected":true,"depth":15})"));
    } else if (command == "fail_with") {
        auto text = shell::arg<std::string>(call, "text");
        // Rejects with the given text or, if there is none, with the argument error.
        call.resolver.reject(text ? *text : text.error());
    } else if (command == "needs_depth") {
        auto depth = shell::arg<std::uint64_t>(call, "depth");
        depth ? call.resolver.resolve(shell::JsonText::from(*depth)) : call.resolver.reject(depth.error());
    } else if (command == "where") {
        call.resolver.resolve(
            shell::JsonText::from({{"on_main_thread", std::this_thread::get_id() == probe.main_thread},
                                   {"setup_done", probe.setup_done.load()}}));
    } else if (command == "title_storm") {
        auto window = app.main_window();
        if (!window) {
            call.resolver.reject("no window");
            return true;
        }
        // Four title tasks and one closing task are detached, and the command resolves at once
        // without waiting for them.
        for (int i = 0; i < 4; ++i)
            rt::Task::detach(app.executor(), set_titles(window));
        rt::Task::detach(app.executor(), close_in_the_storm(window));
        call.resolver.resolve(shell::JsonText::null());
    } else if (command == "emit_from_worker") {
        auto count = shell::arg<std::uint64_t>(call, "count");
        if (!count) {
            call.resolver.reject(count.error());
            return true;
        }
        rt::Task::detach(app.executor(), emit_ticks(app, *count));
        call.resolver.resolve(shell::JsonText::null());
    } else {
        // An unknown command returns false, so the shell answers "not found".
        return false;
    }
    return true;
}

} // namespace

int main()
{
    // Logs go to standard error, which leaves standard output for the lines the outside test
    // reads.
    spdlog::set_default_logger(spdlog::stderr_logger_mt("e2e"));

    auto context = gui::make_app_context(test::e2e_page_assets());
    if (!context) {
        std::fprintf(stderr, "context: %s\n", context.error().c_str());
        return 101;
    }

    Probe probe;
    probe.main_thread = std::this_thread::get_id();
    // Set in setup; the invoke handler dereferences it, so it relies on setup running before any
    // command.
    shell::App* app = nullptr;
    auto application =
        shell::gtk::Builder{}
            .setup([&](shell::App& built) {
                app = &built;
                // True only when setup runs on the thread that started main.
                probe.setup_done = std::this_thread::get_id() == probe.main_thread;
                print("SETUP " + shell::gtk::name());
            })
            .invoke_handler([&](shell::Invocation call) { return handle(*app, probe, std::move(call)); })
            .write_console_messages(true)
            .build(std::move(*context));
    if (!application) {
        std::fprintf(stderr, "build: %s\n", application.error().c_str());
        return 101;
    }

    // Each line read from standard input is emitted as a "control" event; a failed emit is printed
    // as a line of its own.
    std::thread control([&] {
        for (std::string line; std::getline(std::cin, line);)
            if (auto sent = application->app().emit("control", shell::JsonText::from(line)); !sent)
                print("CONTROL-FAILED " + sent.error());
    });
    control.detach(); // blocked in a read; ends with the process
    // The program's exit code is whatever run returns once the loop ends.
    return application->run();
}
