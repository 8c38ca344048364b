// Headless: an App without a window toolkit, for the core's tests. It records every event sent
// and every window operation, and lets a test call commands the way the page does.
//
//   shell::Headless shell(invoke_dispatch);
//   setup_app(shell.app(), options);
//   auto result = shell.call("connect", {{"symbol", "abat"}, {"depth", 20}}).get();
//   ASSERT_TRUE(shell.wait_for_event("connection-status", 1, 5s));
//
// Calls go through the same checks as the page's (permissions of window "main", argument
// object, unknown commands), so the shell's own errors are the real ones.
#pragma once

#include "vexmoor/shell/app.hpp"
#include "vexmoor/shell/invocation.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::shell {

class CallRouter;
namespace detail {
struct Recording;
} // namespace detail

struct RecordedEvent {
    std::string event;
    std::string json;
    friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

struct WindowOperation {
    std::string window;
    std::string operation; // "set_title", "set_always_on_top" or "close"
    std::string value;     // the title, "true"/"false", or empty
    friend bool operator==(const WindowOperation&, const WindowOperation&) = default;
};

struct WindowState {
    std::string title;
    bool always_on_top = false;
    bool open = true;
};

class Headless {
public:
    explicit Headless(InvokeHandler handler = {}, unsigned worker_threads = 2);
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;
    ~Headless();

    [[nodiscard]] App& app();

    // Calls `command` from the page in window "main" (on this thread, as the toolkit thread would:
    // shell operations run here, commands on the runtime); the future holds the settlement.
    std::future<Settlement> call(std::string_view command, nlohmann::json args = nlohmann::json::object());
    // Posts raw text as the bridge script would, for the shell's handling of malformed calls.
    std::future<Settlement> post(std::string_view message);

    [[nodiscard]] std::vector<RecordedEvent> events() const;
    [[nodiscard]] std::vector<RecordedEvent> events(std::string_view name) const;
    // Waits until at least `count` events named `name` were sent.
    bool wait_for_event(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const;

    [[nodiscard]] std::vector<WindowOperation> window_operations() const;
    [[nodiscard]] WindowState main_window_state() const;
    // From now on window operations fail with `error`; an empty text makes them succeed again.
    void fail_window_operations(std::string error);

private:
    std::shared_ptr<detail::Recording> recorder_;
    std::unique_ptr<App> app_;
    std::shared_ptr<Window> page_window_;
    std::unique_ptr<CallRouter> router_;
};

} // namespace vexmoor::shell
