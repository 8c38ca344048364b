/*
 * Runs the headless shell through command calls, malformed messages, window operations, events and
 * shared state, often from several threads at once. Each test builds a Headless shell, sometimes
 * with a command handler, sends calls through call or post, and waits on the returned future with
 * settle. Window operations are awaited on the shell's own executor through run_on. What the shell
 * recorded (window operations, window state and events) is read back afterwards.
 */
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/shell/args.hpp"
#include "vexmoor/shell/headless.hpp"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>

using namespace vexmoor;
using namespace std::chrono_literals;

namespace {

// Waits at most 10 s, so a call that never settles fails the check as "timed out" instead of
// hanging the test.
shell::Settlement settle(std::future<shell::Settlement> pending)
{
    if (pending.wait_for(10s) != std::future_status::ready)
        return std::unexpected(std::string("timed out"));
    return pending.get();
}

std::unexpected<std::string> error(std::string text)
{
    return std::unexpected(std::move(text));
}

// value() throws on text that is not one JSON value, so only valid literals may be passed.
shell::JsonText json(std::string text)
{
    return shell::JsonText::check(std::move(text)).value();
}

// A window operation awaited from a task of the shell's runtime, as the core does.
shell::Status run_on(shell::App& app, Awaitable<shell::Status> operation)
{
    // Blocks the test thread until the operation has finished on the app's executor.
    return rt::block_on(app.executor(), std::move(operation));
}

} // namespace

TEST(ShellHeadless, CommandsRunOnWorkersAndSettleOnce)
{
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> on_caller{false};
    shell::Headless shell([&](shell::Invocation call) {
        // Sticky: once any handler runs on the calling thread, the flag stays true.
        on_caller = on_caller || std::this_thread::get_id() == caller;
        if (call.command == "echo") {
            call.resolver.resolve(shell::JsonText::from(call.args));
            call.resolver.reject("too late"); // ignored: the first settlement stands
            return true;
        }
        if (call.command == "fail") {
            call.resolver.reject("Symbol cannot be empty");
            return true;
        }
        if (call.command == "dropped")
            return true; // took the call and let the resolver go unanswered
        if (call.command == "throws")
            throw std::runtime_error("boom");
        // Returning false means the handler did not take the command, and the shell answers "not
        // found".
        return false;
    });

    // The escaped quote and non-ASCII letter come back unchanged, so arguments pass through as
    // JSON text.
    EXPECT_EQ(settle(shell.call("echo", {{"symbol", "é\"x"}})), R"({"symbol":"é\"x"})");
    EXPECT_EQ(settle(shell.call("fail")), error("Symbol cannot be empty"));
    EXPECT_EQ(settle(shell.call("dropped")), error("command `dropped` ended without an answer"));
    EXPECT_EQ(settle(shell.call("throws")), error("command `throws` failed: boom"));
    // Matching is exact: "Echo" differs in case, and the empty name is also unknown.
    for (const char* unknown : {"nope", "Echo", "get-state", ""})
        EXPECT_EQ(settle(shell.call(unknown)), error(std::string("command `") + unknown + "` not found"));
    EXPECT_FALSE(on_caller) << "a command ran on the receiving thread";
}

TEST(ShellHeadless, MalformedCallsAreRejectedBeforeTheHandler)
{
    std::atomic<int> handled{0};
    shell::Headless shell([&](shell::Invocation call) {
        ++handled;
        call.resolver.resolve(shell::JsonText::null());
        return true;
    });
    // Arguments must be a JSON object; an array or null is refused before the handler runs.
    EXPECT_EQ(settle(shell.call("echo", nlohmann::json::array({1}))),
              error("invalid arguments for command `echo`: not an object"));
    EXPECT_EQ(settle(shell.call("echo", nullptr)),
              error("invalid arguments for command `echo`: not an object"));
    const auto bad = error(R"(invalid command call: expected {"cmd": name, "args": object})");
    // In order: empty text, not an object, no "cmd", "cmd" not a string, truncated JSON, and a
    // bare string.
    for (const char* message : {"", "[]", "{\"args\":{}}", "{\"cmd\":5}", "{\"cmd\":\"echo\"", "\"echo\""})
        EXPECT_EQ(settle(shell.post(message)), bad) << message;
    EXPECT_EQ(handled, 0);
    // No "args" at all is an empty object.
    EXPECT_EQ(settle(shell.post(R"({"cmd":"echo"})")), "null");
}

TEST(ShellHeadless, AnUnsettledCallDoesNotHoldBackALaterOne)
{
    std::mutex mutex;
    std::condition_variable stored;
    std::optional<shell::Resolver> waiting;
    shell::Headless shell([&](shell::Invocation call) {
        std::lock_guard lock(mutex);
        if (call.command == "wait") {
            // Copying the resolver out keeps the first call pending after its handler returns.
            waiting = call.resolver;
            stored.notify_all();
        } else {
            // The first call is settled from inside the second call's handler, so both can finish
            // only if the pending call did not block dispatch of the later one.
            waiting->resolve(json("1"));
            call.resolver.resolve(json("2"));
        }
        return true;
    });
    auto first = shell.call("wait");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(stored.wait_for(lock, 10s, [&] { return waiting.has_value(); }));
    }
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(settle(shell.call("release")), "2");
    EXPECT_EQ(settle(std::move(first)), "1");
}

TEST(ShellHeadless, GrantedShellOperationsActOnTheCallingWindowOthersAreRefused)
{
    shell::Headless shell;
    // A shell with no handler still serves the granted "shell:" operations and answers null.
    EXPECT_EQ(settle(shell.call("shell:window.set_title", {{"title", "ABAT"}})), "null");
    EXPECT_EQ(settle(shell.call("shell:window.set_always_on_top", {{"enabled", true}})), "null");
    EXPECT_EQ(settle(shell.call("shell:window.set_title", {{"name", "x"}})),
              error("invalid arguments for command `shell:window.set_title`: missing key `title`"));
    // Refused operations are named without the "shell:" prefix.
    for (const char* refused : {"window.minimize", "window.set_size", "window.maximize", "app.exit"})
        EXPECT_EQ(settle(shell.call(std::string("shell:") + refused)),
                  error(std::string("shell operation `") + refused + "` is not permitted"));

    // Only the two successful operations are recorded, against the window "main"; the call with a
    // wrong key left no record.
    EXPECT_EQ(shell.window_operations(),
              (std::vector<shell::WindowOperation>{{"main", "set_title", "ABAT"},
                                                   {"main", "set_always_on_top", "true"}}));
    EXPECT_EQ(shell.main_window_state().title, "ABAT");
    EXPECT_TRUE(shell.main_window_state().always_on_top);

    // Makes window operations fail with this message; the empty string turns that off again.
    shell.fail_window_operations("the window is busy");
    EXPECT_EQ(run_on(shell.app(), shell.app().main_window()->set_title("x")), error("the window is busy"));
    shell.fail_window_operations("");

    // Closing the only window ends the loop: the window is gone and events have nowhere to go.
    auto window = shell.app().main_window();
    EXPECT_EQ(settle(shell.call("shell:window.close")), "null");
    EXPECT_FALSE(shell.main_window_state().open);
    EXPECT_EQ(shell.app().main_window(), nullptr);
    EXPECT_EQ(run_on(shell.app(), window->set_title("x")), error("window `main` no longer exists"));
    EXPECT_EQ(shell.app().emit("depth-status", json("\"\"")), error("the event loop has ended"));
}

TEST(ShellHeadless, EventsFromManyThreadsArriveWithEachSendersOrder)
{
    shell::Headless shell(nullptr, 4);
    constexpr int senders = 4;
    constexpr int per_sender = 200;
    std::vector<rt::Task> tasks;
    for (int s = 0; s < senders; ++s)
        tasks.push_back(
            rt::Task::spawn(shell.app().executor(), [](shell::App& app, int s) -> Awaitable<void> {
                for (int i = 0; i < per_sender; ++i)
                    EXPECT_TRUE(
                        app.emit("trade-update", shell::JsonText::from({{"s", s}, {"i", i}})).has_value());
                co_return;
            }(shell.app(), s)));
    // 4 senders × 200 events = 800 events must arrive in time.
    ASSERT_TRUE(shell.wait_for_event("trade-update", senders * per_sender, 10s));

    std::vector<int> next(senders, 0);
    // next[s] is the index expected from sender s; senders may interleave, but each one's i must
    // run 0, 1, 2 … in order.
    for (const auto& event : shell.events("trade-update")) {
        const auto payload = nlohmann::json::parse(event.json);
        EXPECT_EQ(payload["i"].get<int>(), next[payload["s"].get<int>()]++);
    }
}

// Payloads are JsonText, checked where they are made (JsonText's own test); names are checked here.
TEST(ShellHeadless, EventNamesAreChecked)
{
    shell::Headless shell;
    EXPECT_TRUE(shell.app().emit("luld-connection-status", json(R"({"connected":false})")).has_value());
    EXPECT_TRUE(shell.app().emit("depth-status", json(R"("")")).has_value());
    EXPECT_EQ(shell.app().emit("bad name", shell::JsonText::null()), error("invalid event name `bad name`"));
    EXPECT_EQ(shell.app().emit("", shell::JsonText::null()), error("invalid event name ``"));
    // Only the two accepted events were recorded; the refused names left nothing.
    EXPECT_EQ(shell.events(),
              (std::vector<shell::RecordedEvent>{{"luld-connection-status", R"({"connected":false})"},
                                                 {"depth-status", R"("")"}}));
}

TEST(ShellHeadless, StateRegistryKeepsTheFirstValuePerType)
{
    shell::Headless shell;
    struct Counter {
        int value;
    };
    std::atomic<int> stored{0};
    std::vector<std::jthread> threads;
    // Eight threads race to register a Counter, and exactly one registration should succeed.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [&, i] { stored += shell.app().state().manage(std::make_shared<Counter>(i)) ? 1 : 0; });
    // Destroying the jthreads joins them, so every manage call is done before stored is read.
    threads.clear();
    EXPECT_EQ(stored, 1);
    auto first = shell.app().state().get<Counter>();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(shell.app().state().manage(std::make_shared<Counter>(99)));
    // The value stays the winning thread's, whatever a later manage offered.
    EXPECT_EQ((*shell.app().state().get<Counter>())->value, (*first)->value);

    auto missing = shell.app().state().get<std::string>();
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("is not registered"), std::string::npos);
}
