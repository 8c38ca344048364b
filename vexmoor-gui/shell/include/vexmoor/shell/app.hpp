// App: what the desktop core sees of the web-view shell.
//
//   app.emit("depth-update", std::move(payload));     // a JsonText; does not wait for the page
//   if (auto window = app.main_window())
//       (void)co_await window->set_title("Kestrune");
//   app.state().manage(std::make_shared<AppState>(...));
//   rt::Task::detach(app.executor(), auto_connect(app, ...));
//
// An App lives as long as every task on its runtime: tasks may keep `App&`. Two backends make
// one: the GTK/WebKitGTK window (vexmoor/shell/gtk.hpp) and the headless recorder for tests
// (vexmoor/shell/headless.hpp). Neither exposes toolkit headers.
#pragma once

#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/shell/json_text.hpp"
#include "vexmoor/shell/state_registry.hpp"
#include "vexmoor/shell/window.hpp"

#include <memory>
#include <string_view>

namespace vexmoor::shell {

// The label of the application's one window.
inline constexpr std::string_view main_window_label = "main";

class App {
public:
    // What a backend provides; the App checks arguments before it calls these.
    class Backend {
    public:
        virtual ~Backend() = default;
        // Hands the event to every window and returns without waiting for the page.
        virtual Status emit(std::string_view event, JsonText payload) = 0;
        // The window with this label, or null when there is none (any more).
        virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    };

    App(std::unique_ptr<Backend> backend, unsigned worker_threads = rt::Runtime::default_threads());
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    // Sends `payload` as the payload of `event` to every window. Events reach a page in the order
    // sent, also those sent before its script was ready for them: a window holds those until then,
    // a bounded number (past it, sending fails). Fails on an event name other than letters, digits
    // and "-_:/", or when the windows cannot be reached any more.
    Status emit(std::string_view event, JsonText payload);

    // The window labelled "main", or null when the shell has no such window.
    [[nodiscard]] std::shared_ptr<Window> main_window();

    [[nodiscard]] StateRegistry& state() { return state_; }

    // The executor of the multi-threaded async runtime that runs every command and task.
    [[nodiscard]] Executor executor() { return runtime_.executor(); }

private:
    StateRegistry state_;
    std::unique_ptr<Backend> backend_;
    // Declared last so it stops first: its tasks may still reach the members above.
    rt::Runtime runtime_;
};

} // namespace vexmoor::shell
