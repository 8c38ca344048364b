// PageBridge: the native end of the bridge script. Receives the page's calls through a WebKit
// script-message handler (with reply), routes them, and answers the page's promise; learns when
// the page is ready for events, and when it goes away, and tells the window's PageEvents.
#pragma once

#include "main_thread.hpp"
#include "page_events.hpp"
#include "vexmoor/shell/call_router.hpp"
#include "vexmoor/shell/permissions.hpp"
#include "web_window.hpp"

#include <memory>
#include <webkit2/webkit2.h>

namespace vexmoor::shell::gtk {

class PageBridge {
public:
    PageBridge(MainThread& main, CallRouter& router, const Permissions& permissions, PageEvents& events,
               std::shared_ptr<WebWindow> window);
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;
    ~PageBridge();

    // Registers the message handlers (and, when `script` is not empty, the document-start user
    // script) on `manager` and watches the window's web view; this object must outlive both.
    void attach(WebKitUserContentManager* manager, const std::string& script);

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               void* self);
    static void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, void* self);
    static void on_load(WebKitWebView*, WebKitLoadEvent load, void* self);
    static void on_page_ended(WebKitWebView*, WebKitWebProcessTerminationReason, void* self);
    void receive(JSCValue* value, WebKitScriptMessageReply* reply);

    MainThread& main_;
    CallRouter& router_;
    const Permissions& permissions_;
    PageEvents& events_;
    std::shared_ptr<WebWindow> window_;
    JSCContext* replies_; // builds the reply values; main thread only
    WebKitUserContentManager* manager_ = nullptr;
};

} // namespace vexmoor::shell::gtk
