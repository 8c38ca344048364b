// The GTK 3 + WebKitGTK backend: one window per context, the page served from the embedded
// store, the script bridge, events marshalled to the toolkit's thread.
//
//   shell::gtk::route_library_logs();                 // once logging is set up
//   auto application = shell::gtk::Builder{}
//                          .setup([&](shell::App& app) { setup_app(app, std::move(options)); })
//                          .invoke_handler(invoke_dispatch)
//                          .build(std::move(context));
//   if (!application) { ...application.error()... }
//   return application->run();                         // returns when the window has closed
//
// build and run belong to the main thread. The set-up hook runs on it once, when the loop
// starts and before the page is loaded, so no command is served before it returns. Commands run
// on the runtime's workers, never on the main thread.
#pragma once

#include "vexmoor/shell/app.hpp"
#include "vexmoor/shell/context.hpp"
#include "vexmoor/shell/invocation.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexmoor::shell::gtk {

using SetupHook = std::function<void(App&)>;

class Application {
public:
    Application(Application&&) noexcept;
    Application& operator=(Application&&) noexcept;
    ~Application();

    [[nodiscard]] App& app();

    // Runs the set-up hook, shows the window and loads the page, then runs the event loop until
    // the last window has closed. Returns the exit code (0).
    int run();

private:
    friend class Builder;
    struct Impl;
    explicit Application(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class Builder {
public:
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(InvokeHandler handler);
    // WebKit writes the page's console messages (security refusals among them) to standard output.
    Builder& write_console_messages(bool on);
    // A script run at document start in the top frame, after the bridge: tests watch the page
    // from inside with it.
    Builder& user_script(std::string script);

    // Opens the display and creates the window and its web view; fails without a display.
    // Hands the hooks over to the application: build once per builder.
    std::expected<Application, std::string> build(Context context);

private:
    SetupHook setup_;
    InvokeHandler handler_;
    bool console_messages_ = false;
    std::vector<std::string> user_scripts_;
};

// Sends GLib, GTK and WebKit log records to spdlog: one logger per log domain, the level mapped
// (error and critical to error, warning to warn, message and info to info, debug to debug).
// Call once logging is set up; later calls do nothing. build() calls it too.
void route_library_logs();

// The shell's name for the start-up line, with the WebKitGTK version it runs on.
std::string name();

} // namespace vexmoor::shell::gtk
