/*
 * Connects one window's web view to the call router and to its PageEvents. attach registers a
 * handler with reply whose messages go through receive to the router; the settlement comes back as
 * JSON text and answers the page's promise on the main thread. A second handler reports the page
 * ready, while a load start or a web-process end reports it gone. The object must stay alive until
 * its destructor has disconnected its handlers.
 */
#include "page_bridge.hpp"

#include "vexmoor/shell/bridge.hpp"

#include <fmt/format.h>

namespace vexmoor::shell::gtk {

// replies_ is a JSC context of its own, used only to make the string values handed back as
// replies; the destructor releases it.
PageBridge::PageBridge(MainThread& main, CallRouter& router, const Permissions& permissions, PageEvents& events,
                       std::shared_ptr<WebWindow> window)
    : main_(main), router_(router), permissions_(permissions), events_(events), window_(std::move(window)),
      replies_(jsc_context_new())
{}

PageBridge::~PageBridge()
{
    // Disconnecting by data removes the handlers attach connected with this object, so no signal
    // reaches a destroyed bridge; manager_ stays null if attach never ran.
    if (manager_)
        g_signal_handlers_disconnect_by_data(manager_, this);
    // The view is null once the window has been destroyed, and then there is nothing left to
    // disconnect from it.
    if (window_->view())
        g_signal_handlers_disconnect_by_data(window_->view(), this);
    g_object_unref(replies_);
}

void PageBridge::attach(WebKitUserContentManager* manager, const std::string& script)
{
    manager_ = manager;
    const std::string name(bridge_message_handler);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
    // The handler name is the signal's detail, so only messages sent to that handler reach
    // on_message.
    const auto signal = fmt::format("script-message-with-reply-received::{}", name);
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(&PageBridge::on_message), this);

    const std::string ready(bridge_ready_handler);
    webkit_user_content_manager_register_script_message_handler(manager, ready.c_str());
    const auto ready_signal = fmt::format("script-message-received::{}", ready);
    g_signal_connect(manager, ready_signal.c_str(), G_CALLBACK(&PageBridge::on_ready), this);
    // A load start means the document that received events is going away, so events must wait for
    // the next ready message.
    g_signal_connect(window_->view(), "load-changed", G_CALLBACK(&PageBridge::on_load), this);
    g_signal_connect(window_->view(), "web-process-terminated", G_CALLBACK(&PageBridge::on_page_ended), this);

    if (!script.empty()) {
        // Injected at document start in the top frame only, so the bridge script exists before the
        // page's own scripts run and never inside child frames.
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, user_script);
        // The manager holds its own reference to the script, so this one is dropped at once.
        webkit_user_script_unref(user_script);
    }
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                void* self)
{
    static_cast<PageBridge*>(self)->receive(value, reply);
    // TRUE tells WebKit the reply is handled here; receive keeps a reference and answers it later.
    return TRUE;
}

// Only the local page gets events: it alone has the bridge and its listeners.
void PageBridge::on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, void* self)
{
    auto& bridge = *static_cast<PageBridge*>(self);
    // check_page gives an error status, which tests false, for any other label or page address, so
    // readiness from such a page is ignored.
    if (bridge.permissions_.check_page(bridge.window_->label(), bridge.window_->page_uri()))
        bridge.events_.page_ready();
}

void PageBridge::on_load(WebKitWebView*, WebKitLoadEvent load, void* self)
{
    if (load == WEBKIT_LOAD_STARTED)
        static_cast<PageBridge*>(self)->events_.page_gone();
}

void PageBridge::on_page_ended(WebKitWebView*, WebKitWebProcessTerminationReason, void* self)
{
    // A crashed or killed web process takes the page's listeners with it, so events wait for the
    // reloaded page.
    static_cast<PageBridge*>(self)->events_.page_gone();
}

void PageBridge::receive(JSCValue* value, WebKitScriptMessageReply* reply)
{
    std::string message;
    // Anything but a string leaves message empty; it is still routed, and the router decides the
    // answer.
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        message = text;
        g_free(text);
    }
    // The extra reference keeps the reply alive after this handler returns, until the answer is
    // sent.
    webkit_script_message_reply_ref(reply);
    // Settled on any thread; answered on the main thread. If the loop has ended there is no
    // page to answer, and the reply is left to the process's end.
    auto deliver = [this, reply](Settlement settlement) {
        // reply_json runs where the settlement arrives, so only the finished text crosses to the
        // main thread.
        main_.post([this, reply, json = reply_json(settlement)](bool on_main_thread) {
            if (!on_main_thread)
                return;
            JSCValue* answer = jsc_value_new_string(replies_, json.c_str());
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
            webkit_script_message_reply_unref(reply);
        });
    };
    // The page address is read at the time of the call, so the router judges the page that sent
    // it.
    router_.route(message, window_, window_->page_uri(), std::move(deliver));
}

} // namespace vexmoor::shell::gtk
