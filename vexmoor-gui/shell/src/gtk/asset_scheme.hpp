// AssetScheme: serves the embedded store under vexmoor://localhost/ with the page's content
// security policy on every response.
#pragma once

#include "vexmoor/shell/assets.hpp"

#include <string>
#include <webkit2/webkit2.h>

namespace vexmoor::shell::gtk {

class AssetScheme {
public:
    AssetScheme(AssetStore store, std::string policy) : store_(std::move(store)), policy_(std::move(policy))
    {}

    // Registers the scheme on `context`; this object must outlive it.
    void attach(WebKitWebContext* context);

private:
    static void on_request(WebKitURISchemeRequest* request, void* self);
    void serve(WebKitURISchemeRequest* request) const;

    AssetStore store_;
    std::string policy_;
};

} // namespace vexmoor::shell::gtk
