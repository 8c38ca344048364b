// The floor for the program benchmark: a bare WebKitGTK window of the program's size and web
// view settings whose page is one table of figures, of which it changes `cells` every `interval`
// milliseconds through one fixed page function, as the program delivers its events. What this
// costs is what WebKit itself needs to repaint as much as often.
//
//   bare_page <cells> <interval ms>
#include <cstdlib>
#include <gtk/gtk.h>
#include <string>
#include <webkit2/webkit2.h>

namespace {

constexpr int width = 760;
constexpr int height = 450;

// Rows of eight figures down the window, in the program's palette and size of type.
constexpr const char* page = R"html(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><style>
html, body { margin: 0; height: 100%; overflow: hidden; background: #0e0e0e; color: #ececec;
             font: 13px monospace; }
table { width: 100%; border-collapse: collapse; }
td { padding: 1px 4px; text-align: right; white-space: nowrap; }
</style></head><body><table id="t"></table><script>
const table = document.getElementById("t");
for (let r = 0; r < 30; ++r) {
  const row = table.insertRow();
  for (let c = 0; c < 8; ++c) row.insertCell().textContent = (r * 8 + c).toFixed(2);
}
</script></body></html>)html";

// Spread over the table, as a depth change and a trade touch both sides of the window.
constexpr const char* change = R"js(
const cells = document.getElementsByTagName("td");
globalThis.tick = (globalThis.tick || 0) + 1;
for (let i = 0; i < count; ++i)
  cells[(tick * count + i) * 37 % cells.length].textContent = ((tick * 7919 + i * 31) % 100000 / 100).toFixed(2);
)js";

struct Changer {
    WebKitWebView* view;
    int cells;
};

int deliver(void* data)
{
    auto& changer = *static_cast<Changer*>(data);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "count", g_variant_new_int32(changer.cells));
    // As the program does: WebKit does not take the floating reference.
    GVariant* const argument = g_variant_ref_sink(g_variant_dict_end(&arguments));
    webkit_web_view_call_async_javascript_function(changer.view, change, -1, argument, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
    g_variant_unref(argument);
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || !gtk_init_check(nullptr, nullptr))
        return 2;
    Changer changer{nullptr, std::atoi(argv[1])};
    const int interval = std::atoi(argv[2]);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    changer.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(changer.view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(changer.view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(changer.view, page, "about:blank");
    if (changer.cells > 0 && interval > 0)
        g_timeout_add(static_cast<unsigned>(interval), deliver, &changer);
    gtk_main();
    return 0;
}
