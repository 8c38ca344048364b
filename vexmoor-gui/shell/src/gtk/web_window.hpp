// WebWindow: one toplevel GTK window holding one WebKit web view, made from the context's window
// settings. The shell::Window operations may come from any thread; the rest is main-thread only.
#pragma once

#include "main_thread.hpp"
#include "vexmoor/shell/context.hpp"

#include <atomic>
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

    // False once the window has been destroyed.
    [[nodiscard]] bool open() const { return open_.load(); }

    // Main thread only.
    void show(const std::string& uri);
    [[nodiscard]] std::string page_uri() const;
    [[nodiscard]] WebKitWebView* view() const { return view_; }

private:
    Awaitable<Status> on_window(std::move_only_function<void(GtkWindow*)> change);
    static void on_destroy(GtkWidget* widget, void* self);

    MainThread& main_;
    const std::string label_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<bool> open_{true};
};

} // namespace vexmoor::shell::gtk
