/*
 * Assembles the WebKitGTK shell for its single window and runs the main loop. build() sets the
 * program identity and opens the display. It then creates the web context with the asset scheme,
 * the view, the window, the page-event delivery, the App, the call router and the page bridge, and
 * adds the document-start scripts. run() calls the setup hook, loads the start page and blocks in
 * gtk_main(). Impl owns all of these and tears them down with the App first.
 */
#include "asset_scheme.hpp"
#include "caret_blink.hpp"
#include "main_thread.hpp"
#include "page_bridge.hpp"
#include "page_events.hpp"
#include "vexmoor/shell/bridge.hpp"
#include "vexmoor/shell/call_router.hpp"
#include "vexmoor/shell/gtk.hpp"
#include "web_window.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vexmoor::shell::gtk {

namespace {

// The App's view of the one window.
class WindowBackend final : public App::Backend {
public:
    WindowBackend(PageEvents& events, std::shared_ptr<WebWindow> window)
        : events_(events), window_(std::move(window))
    {}

    Status emit(std::string_view event, JsonText payload) override
    {
        return events_.push(event, std::move(payload));
    }

    std::shared_ptr<Window> window(std::string_view label) override
    {
        // A label other than this window's, or a window that is no longer open, gives nullptr.
        if (label != window_->label() || !window_->open())
            return nullptr;
        return window_;
    }

private:
    PageEvents& events_;
    std::shared_ptr<WebWindow> window_;
};

} // namespace

struct Application::Impl {
    Impl(Context context_, SetupHook setup_) : context(std::move(context_)), setup(std::move(setup_)) {}

    // After this body the scheme and the MainThread are destroyed in reverse declaration order.
    // The two GObject references taken in build() are released here.
    ~Impl()
    {
        // The runtime goes first: its tasks may still reach the window and the loop.
        app.reset();
        bridge.reset();
        router.reset();
        events.reset();
        window.reset();
        if (manager)
            g_object_unref(manager);
        if (web_context)
            g_object_unref(web_context);
    }

    // Constructed first, on the thread that calls build(), which therefore has to be the thread
    // that later runs gtk_main().
    MainThread main;
    Context context;
    SetupHook setup;
    // Owned references from webkit_web_context_new and webkit_user_content_manager_new, released
    // in ~Impl.
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* manager = nullptr;
    // Registered on web_context with its own address as callback data, so it must stay alive for
    // as long as requests can arrive.
    std::unique_ptr<AssetScheme> scheme;
    std::shared_ptr<WebWindow> window;
    std::unique_ptr<PageEvents> events;
    std::unique_ptr<App> app;
    std::unique_ptr<CallRouter> router;
    std::unique_ptr<PageBridge> bridge;
};

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;
Application::~Application() = default;

App& Application::app()
{
    return *impl_->app;
}

int Application::run()
{
    auto& impl = *impl_;
    // Before the page exists, so no command can come before the hook has returned.
    if (impl.setup)
        impl.setup(*impl.app);
    // The start page is loaded from the asset origin: a url of "index.html" is loaded as
    // asset_origin + "/index.html".
    impl.window->show(fmt::format("{}/{}", asset_origin, impl.context.window.url));
    gtk_main();
    // After the loop ends, event delivery is closed, and the MainThread is closed so that queued
    // and later jobs get false instead of waiting. run() returns 0 whenever gtk_main returns.
    impl.events->close();
    impl.main.close();
    return 0;
}

Builder& Builder::setup(SetupHook hook)
{
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler)
{
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::write_console_messages(bool on)
{
    console_messages_ = on;
    return *this;
}

// Scripts accumulate in call order and are added after the caret script.
Builder& Builder::user_script(std::string script)
{
    user_scripts_.push_back(std::move(script));
    return *this;
}

std::expected<Application, std::string> Builder::build(Context context)
{
    // Installed before gtk_init_check, so GLib messages from start-up already go to spdlog.
    route_library_logs();
    // The window's WM_CLASS (both parts) and Wayland app id: what ties it to the desktop entry.
    // GTK's start-up derives the class from the name, so the class is set after it.
    g_set_prgname(context.identity.identifier.c_str());
    g_set_application_name(context.identity.product_name.c_str());
    // Nothing has been created yet, so the failure needs no clean-up.
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("cannot open the display"));
    gdk_set_program_class(context.identity.identifier.c_str());

    // setup_ and handler_ are moved out here, so a second build() on the same Builder gets
    // neither.
    auto impl = std::make_unique<Application::Impl>(std::move(context), std::move(setup_));
    auto& ctx = impl->context;

    impl->web_context = webkit_web_context_new();
    // The policy is computed once, with the store's script digests, and sent with every served
    // asset.
    impl->scheme = std::make_unique<AssetScheme>(
        ctx.assets, served_policy(ctx.content_security_policy, ctx.assets.script_digests()));
    impl->scheme->attach(impl->web_context);
    impl->manager = webkit_user_content_manager_new();

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web_context,
                                              "user-content-manager", impl->manager, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, console_messages_);
    // A page of plain tables paints cheaply in software; compositing it through GL (a software
    // rasteriser where there is no GPU) costs the web process about half its time.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    impl->window = std::make_shared<WebWindow>(impl->main, ctx.window, ctx.window_icon, view);
    impl->events = std::make_unique<PageEvents>(
        impl->main, [window = impl->window, &permissions = ctx.permissions](const std::string& batch) {
            if (!window->open() || !permissions.check_page(window->label(), window->page_uri()) ||
                !g_utf8_validate(batch.data(), static_cast<gssize>(batch.size()), nullptr))
                return;
            // The batch travels as the argument named events_argument, so the function body stays
            // the fixed text from events_function_body().
            GVariantDict arguments;
            g_variant_dict_init(&arguments, nullptr);
            const std::string name(events_argument);
            g_variant_dict_insert_value(&arguments, name.c_str(), g_variant_new_string(batch.c_str()));
            // WebKit reads the arguments without taking the floating reference: owned here, or each
            // delivery's batch would stay in memory for good.
            GVariant* const argument = g_variant_ref_sink(g_variant_dict_end(&arguments));
            const std::string_view body = events_function_body();
            webkit_web_view_call_async_javascript_function(window->view(), body.data(),
                                                           static_cast<gssize>(body.size()), argument,
                                                           nullptr, nullptr, nullptr, nullptr, nullptr);
            g_variant_unref(argument);
        });

    // The App, router and bridge refer to the events, the window and one another, so they are
    // built in this order.
    impl->app = std::make_unique<App>(std::make_unique<WindowBackend>(*impl->events, impl->window));
    impl->router = std::make_unique<CallRouter>(*impl->app, ctx.permissions, std::move(handler_));
    impl->bridge =
        std::make_unique<PageBridge>(impl->main, *impl->router, ctx.permissions, *impl->events, impl->window);
    // The bridge script is added only when global_bridge is set; otherwise an empty string is
    // passed.
    impl->bridge->attach(impl->manager, ctx.global_bridge ? ctx.bridge_script : std::string());
    // The caret script is added ahead of the user scripts, which keep the order they were given
    // in. Every script is injected into the top frame at document start.
    std::vector<std::string> scripts{caret_blink_script(caret_blink_timeout())};
    scripts.insert(scripts.end(), user_scripts_.begin(), user_scripts_.end());
    for (const auto& source : scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(impl->manager, script);
        // The content manager holds its own reference, so this one is dropped at once.
        webkit_user_script_unref(script);
    }
    return Application(std::move(impl));
}

} // namespace vexmoor::shell::gtk
