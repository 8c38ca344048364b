// PageBridge: the native end of the bridge script. Receives the page's calls through a WebKit
// script-message handler (with reply), routes them, and answers the page's promise.
#pragma once

#include "main_thread.hpp"
#include "vexmoor/shell/call_router.hpp"
#include "web_window.hpp"

#include <memory>
#include <webkit2/webkit2.h>

namespace vexmoor::shell::gtk {

class PageBridge {
public:
    PageBridge(MainThread& main, CallRouter& router, std::shared_ptr<WebWindow> window);
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;
    ~PageBridge();

    // Registers the message handler (and, when `script` is not empty, the document-start user
    // script) on `manager`; this object must outlive it.
    void attach(WebKitUserContentManager* manager, const std::string& script);

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               void* self);
    void receive(JSCValue* value, WebKitScriptMessageReply* reply);

    MainThread& main_;
    CallRouter& router_;
    std::shared_ptr<WebWindow> window_;
    JSCContext* replies_; // builds the reply values; main thread only
    WebKitUserContentManager* manager_ = nullptr;
};

} // namespace vexmoor::shell::gtk
