#include "caret_blink.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtk/gtk.h>

namespace vexmoor::shell::gtk {

namespace {

// Listeners in the capture phase see input before the page's own handlers do, so a key typed
// into a field without a caret lands where the caret was.
constexpr const char* script_template = R"js((() => {{
  const timeout = {timeout};
  let timer = 0;
  let hidden = null;
  const stop = () => {{
    timer = 0;
    const field = document.activeElement;
    if (!field || typeof field.selectionStart !== "number" || getSelection().rangeCount === 0) return;
    hidden = {{ field, start: field.selectionStart, end: field.selectionEnd, direction: field.selectionDirection }};
    getSelection().removeAllRanges();
  }};
  const restart = (event) => {{
    if (hidden) {{
      const {{ field, start, end, direction }} = hidden;
      hidden = null;
      if (event.type === "keydown" && document.activeElement === field && getSelection().rangeCount === 0)
        field.setSelectionRange(start, end, direction);
    }}
    clearTimeout(timer);
    timer = setTimeout(stop, timeout);
  }};
  for (const type of ["keydown", "pointerdown", "focusin"]) addEventListener(type, restart, true);
}})();
)js";

} // namespace

std::chrono::seconds caret_blink_timeout()
{
    gint seconds = 10;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink-timeout", &seconds, nullptr);
    return std::chrono::seconds(std::max(seconds, 1));
}

std::string caret_blink_script(std::chrono::milliseconds timeout)
{
    // setTimeout takes at most 2^31 - 1 ms; GTK's "never" is INT_MAX seconds.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, 2147483647);
    return fmt::format(script_template, fmt::arg("timeout", ms));
}

} // namespace vexmoor::shell::gtk
