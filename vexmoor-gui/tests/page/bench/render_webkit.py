#!/usr/bin/python3
"""The render benchmark in the real web view: WebKitGTK 4.1 at 760 x 450 loads the built page with a
stand-in for the shell's bridge and runs render-measure.js, the measurement the Chromium runner
uses. Needs a display (`make bench` runs it under xvfb-run).

    render_webkit.py PAGE_DIR MEASURE_JS
"""
import os
import sys
import tempfile

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

# The page's listeners register with this bridge; the benchmark calls them directly.
BRIDGE = """
(() => {
  const handlers = new Map();
  const state = { symbol: null, connected: false, depth: 15, ibkr_rows: 10, company_info: null,
                  stats_visible: true, always_on_top: false };
  const invoke = (cmd) => Promise.resolve(cmd === 'get_state' ? state : null);
  const listen = (event, handler) => {
    if (!handlers.has(event)) handlers.set(event, []);
    handlers.get(event).push(handler);
    return Promise.resolve(() => {});
  };
  Object.defineProperty(window, '__VEXMOOR__', { value: Object.freeze({ invoke, listen }) });
  window.__test = { handlers: (event) => handlers.get(event) ?? [] };
})();
"""


def main():
    page_dir, measure_js = sys.argv[1], sys.argv[2]
    with open(measure_js, encoding="utf-8") as f:
        measurement = f.read()
    # WebKit's child processes may still write their caches while this one ends.
    home = tempfile.TemporaryDirectory(ignore_cleanup_errors=True)
    for name, sub in (("HOME", ""), ("XDG_CACHE_HOME", ".cache"), ("XDG_DATA_HOME", ".local/share"),
                      ("XDG_CONFIG_HOME", ".config")):
        os.environ[name] = os.path.join(home.name, sub)

    content = WebKit2.UserContentManager()
    content.add_script(WebKit2.UserScript(BRIDGE, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                          WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView.new_with_user_content_manager(content)
    # As the program sets up its view.
    view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    window = Gtk.Window()
    window.set_default_size(760, 450)
    window.add(view)
    window.show_all()
    outcome = {"status": 1}

    def finish(report, status):
        print(report)
        outcome["status"] = status
        Gtk.main_quit()

    def reported(webview, result):
        try:
            value = webview.evaluate_javascript_finish(result)
            finish(value.to_string(), 0)
        except GLib.Error as err:
            finish(f"render_webkit: the measurement failed: {err.message}", 1)

    def measure():
        version = f"WebKitGTK {WebKit2.get_major_version()}.{WebKit2.get_minor_version()}." \
                  f"{WebKit2.get_micro_version()}"
        script = measurement + f"\nwindow.__renderReport(window.__measureRender(), {version!r});"
        view.evaluate_javascript(script, -1, None, None, None, reported)
        return GLib.SOURCE_REMOVE

    def loaded(webview, event):
        if event == WebKit2.LoadEvent.FINISHED:
            # Let the page run its start-up (get_state) and draw once before measuring.
            GLib.timeout_add(500, measure)

    def timed_out():
        finish("render_webkit: no result within 180 s", 1)
        return GLib.SOURCE_REMOVE

    view.connect("load-changed", loaded)
    GLib.timeout_add_seconds(180, timed_out)
    view.load_uri("file://" + os.path.abspath(os.path.join(page_dir, "index.html")))
    Gtk.main()
    home.cleanup()
    return outcome["status"]


if __name__ == "__main__":
    sys.exit(main())
