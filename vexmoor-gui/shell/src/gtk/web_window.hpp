// WebWindow: one toplevel GTK window holding one WebKit web view, made from the context's window
// settings. The shell::Window operations may come from any thread; the rest is main-thread only.
//
// When WebKit's web process behind the page ends abnormally (a crash, its memory limit), the
// window loads the page again as at start-up, with one WARN line saying why: at once, unless the
// page was itself loaded again less than `restart_calm` ago; then after a delay that starts at a
// second and doubles with each such restart, up to `restart_calm`, so a page that crashes at once
// does not spin.
//
// The page's alerts are shown as the desktop's message dialogs, titled with the product's name.
#pragma once

#include "main_thread.hpp"
#include "vexmoor/shell/context.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <webkit2/webkit2.h>

namespace vexmoor::shell::gtk {

class WebWindow final : public Window {
public:
    WebWindow(MainThread& main, const WindowConfig& config, const Icon& icon, WebKitWebView* view);
    ~WebWindow() override;

    std::string_view label() const override { return label_; }
    Awaitable<Status> set_title(std::string title) override;
    Awaitable<Status> set_always_on_top(bool on_top) override;
    Awaitable<Status> close() override;

    static constexpr std::chrono::seconds restart_calm{60};

    // False once the window has been destroyed.
    [[nodiscard]] bool open() const { return open_.load(); }

    // Main thread only.
    void show(const std::string& uri);
    [[nodiscard]] std::string page_uri() const;
    [[nodiscard]] WebKitWebView* view() const { return view_; }

private:
    Awaitable<Status> on_window(std::move_only_function<void(GtkWindow*)> change);
    static void on_destroy(GtkWidget* widget, void* self);
    static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     void* self);
    static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, void* self);
    static int restart_when_due(void* self);
    void load_page();

    MainThread& main_;
    const std::string label_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<bool> open_{true};
    std::string uri_;
    std::chrono::steady_clock::time_point loaded_{};
    std::optional<std::chrono::seconds> restart_delay_; // of the last restart, while it is recent
    unsigned restart_timer_ = 0;
};

} // namespace vexmoor::shell::gtk
