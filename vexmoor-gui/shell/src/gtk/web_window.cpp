/*
 * Builds the toplevel GTK window around the given web view and reloads the page when its web
 * process ends. show loads the page and remembers its address. on_web_process_ended reloads either
 * at once or through a one-shot timer, keeping the delay in restart_delay_ and measuring it
 * against loaded_. on_destroy clears window_ and view_ and ends the GTK loop, after which the
 * operations that change the window report it gone.
 */
#include "web_window.hpp"

#include "vexmoor/log.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vexmoor::shell::gtk {

WebWindow::WebWindow(MainThread& main, const WindowConfig& config, const Icon& icon, WebKitWebView* view)
    : main_(main), label_(config.label), view_(view)
{
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    // Only the minimum size is a hint; the default size is just the size the window opens at.
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_keep_above(window, config.always_on_top);
    // The buffer must hold exactly four bytes per pixel: a 32 by 32 icon needs 4096 bytes, and any
    // other length leaves the window without an icon.
    if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
        // The pixels are static program data: the pixbuf only borrows them.
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                     icon.width * 4, nullptr, nullptr);
        gtk_window_set_icon(window, pixbuf);
        // The window keeps its own reference to the pixbuf, so this one is released.
        g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebWindow::on_web_process_ended), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(&WebWindow::on_script_dialog), this);
}

WebWindow::~WebWindow()
{
    // A pending restart would otherwise call load_page on a freed object.
    if (restart_timer_ != 0)
        g_source_remove(restart_timer_);
    if (view_)
        g_signal_handlers_disconnect_by_data(view_, this);
    // window_ is already null after on_destroy, so only a window that is still open is destroyed
    // here.
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }
}

void WebWindow::on_destroy(GtkWidget*, void* self)
{
    auto& window = *static_cast<WebWindow*>(self);
    if (window.restart_timer_ != 0)
        g_source_remove(window.restart_timer_);
    window.restart_timer_ = 0;
    if (window.view_)
        g_signal_handlers_disconnect_by_data(window.view_, self);
    // Clearing the pointers makes later operations report that the window no longer exists and
    // keeps the destructor off destroyed widgets; open_ is atomic so other threads can read it.
    window.open_ = false;
    window.window_ = nullptr;
    window.view_ = nullptr;
    // The application has one window: its end is the end of the loop.
    gtk_main_quit();
}

void WebWindow::show(const std::string& uri)
{
    // uri_ is kept so a restart after a web-process end loads the same page.
    uri_ = uri;
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    load_page();
}

void WebWindow::load_page()
{
    // loaded_ marks every load, the first and each restart, and on_web_process_ended measures
    // restart_calm from it.
    loaded_ = std::chrono::steady_clock::now();
    webkit_web_view_load_uri(view_, uri_.c_str());
}

void WebWindow::on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, void* self)
{
    auto& window = *static_cast<WebWindow*>(self);
    // An end asked for through the API is no failure, and while a restart is already waiting a
    // second end changes nothing.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || window.restart_timer_ != 0)
        return;
    const char* why =
        reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
    // A page that stayed up for restart_calm starts over: the delay history is dropped.
    if (std::chrono::steady_clock::now() - window.loaded_ >= restart_calm)
        window.restart_delay_.reset();
    // The first recent end gets 0 s; the next gets max(1, 2×0) = 1 s, then 2, 4, 8, 16 and 32 s,
    // then min(60, 64) = 60 s, which then stays.
    const std::chrono::seconds delay =
        window.restart_delay_ ? std::min<std::chrono::seconds>(
                                    restart_calm, std::max<std::chrono::seconds>(std::chrono::seconds(1),
                                                                                 2 * *window.restart_delay_))
                              : std::chrono::seconds(0);
    window.restart_delay_ = delay;
    const auto log = log::get(log::shell);
    if (delay.count() == 0) {
        log->warn("The page's web process {}: loading the page again", why);
        window.load_page();
        return;
    }
    log->warn("The page's web process {}: loading the page again in {} s", why, delay.count());
    // The timer id is kept so a second end is ignored and the destructor can cancel the restart.
    window.restart_timer_ =
        g_timeout_add_seconds(static_cast<unsigned>(delay.count()), &WebWindow::restart_when_due, self);
}

// WebKit's own alert is drawn inside the view and titled with the page's address; the page's alerts
// are the program's messages, so they come as the desktop's dialog with the product's name. The
// page's script waits until the dialog is closed, whichever way.
gboolean WebWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, void* self)
{
    auto& window = *static_cast<WebWindow*>(self);
    // Confirm, prompt and other dialogs stay with WebKit's own handling by returning FALSE, as
    // does any alert after the window is gone.
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT || !window.window_)
        return FALSE;
    GtkWidget* message = gtk_message_dialog_new(
        GTK_WINDOW(window.window_),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_WARNING,
        GTK_BUTTONS_OK, "%s", webkit_script_dialog_get_message(dialog));
    const char* product = g_get_application_name();
    gtk_window_set_title(GTK_WINDOW(message), product ? product : "");
    // The dialog is held until the message box is destroyed, by its button or with its parent, and
    // then closed and released.
    webkit_script_dialog_ref(dialog);
    g_signal_connect_swapped(message, "response", G_CALLBACK(gtk_widget_destroy), message);
    g_signal_connect(message, "destroy", G_CALLBACK(+[](GtkWidget*, void* shown) {
                         auto* script_dialog = static_cast<WebKitScriptDialog*>(shown);
                         webkit_script_dialog_close(script_dialog);
                         webkit_script_dialog_unref(script_dialog);
                     }),
                     dialog);
    gtk_widget_show(message);
    // TRUE tells WebKit this handler has taken the dialog.
    return TRUE;
}

int WebWindow::restart_when_due(void* self)
{
    auto& window = *static_cast<WebWindow*>(self);
    // The one-shot source ends by its return value, so the id is forgotten before reloading.
    window.restart_timer_ = 0;
    window.load_page();
    return G_SOURCE_REMOVE;
}

std::string WebWindow::page_uri() const
{
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    // Empty while the view is gone or nothing has loaded, which check_page then refuses.
    return uri ? uri : "";
}

Awaitable<Status> WebWindow::on_window(std::move_only_function<void(GtkWindow*)> change)
{
    auto work = [this, change = std::move(change)]() mutable -> Status {
        // window_ is tested inside the work handed to main_.call, so a window destroyed before the
        // work runs yields an error instead of a change.
        if (!window_)
            return std::unexpected(fmt::format("window `{}` no longer exists", label_));
        change(GTK_WINDOW(window_));
        return {};
    };
    co_return co_await main_.call(std::move(work));
}

// Each change is named before it is awaited (CONTRIBUTING.md, "Coroutines and g++ 12").
Awaitable<Status> WebWindow::set_title(std::string title)
{
    auto change = [title = std::move(title)](GtkWindow* window) {
        gtk_window_set_title(window, title.c_str());
    };
    co_return co_await on_window(std::move(change));
}

Awaitable<Status> WebWindow::set_always_on_top(bool on_top)
{
    auto change = [on_top](GtkWindow* window) { gtk_window_set_keep_above(window, on_top); };
    co_return co_await on_window(std::move(change));
}

// As if the user had closed it: the window goes, and with it the loop.
Awaitable<Status> WebWindow::close()
{
    auto change = [](GtkWindow* window) { gtk_window_close(window); };
    co_return co_await on_window(std::move(change));
}

} // namespace vexmoor::shell::gtk
