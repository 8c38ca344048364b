/*
 * Builds the page-side JavaScript that links a page to the shell, and the JSON texts exchanged
 * with it. bridge_script() fills the template with the origin, the handler names and the global
 * names. The page's invoke() posts {cmd, args} and parses the text made by reply_json(). Events
 * for the page are joined by events_batch() and passed as an argument to the fixed function body
 * from events_function_body(), which hands them to the dispatch global.
 */
#include "vexmoor/shell/bridge.hpp"

#include "vexmoor/shell/assets.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vexmoor::shell {

namespace {

// The page-side hand-over point for events; reachable by the shell's evaluated scripts.
constexpr std::string_view dispatch_global = "__VEXMOOR_DISPATCH__";

// Everything the bridge needs is taken before the page's own scripts run, so a page that
// replaces JSON or the message handlers later does not change what the bridge does.
constexpr std::string_view script_template = R"js((() => {{
  "use strict";
  if (!String(window.location.href).startsWith("{origin}/")) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers["{handler}"];
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const ready = handlers["{ready}"];
  const postReady = ready ? ready.postMessage.bind(ready) : () => {{}};
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Map();

  const invoke = (cmd, args) => {{
    let message;
    try {{
      message = stringify({{ cmd, args: args === undefined ? {{}} : args }});
    }} catch (error) {{
      return Promise.reject(String(error));
    }}
    // The answer comes as JSON text, so the page sees the core's values in the core's key order.
    return post(message).then((answer) => {{
      const reply = typeof answer === "string" ? parse(answer) : undefined;
      if (reply && reply.ok === true) return reply.value;
      throw reply && typeof reply.error === "string" ? reply.error : "the shell gave no answer";
    }});
  }};

  const listen = (event, handler) => {{
    if (typeof handler !== "function") return Promise.reject("listen: the handler is not a function");
    let entries = listeners.get(event);
    if (!entries) {{
      entries = new Set();
      listeners.set(event, entries);
    }}
    const entry = {{ handler }};
    entries.add(entry);
    return Promise.resolve(() => {{ entries.delete(entry); }});
  }};

  // The JSON text of [[event, payload], ...]: every event of one delivery, in the order sent.
  const dispatch = (text) => {{
    let batch;
    try {{
      batch = parse(text);
    }} catch (error) {{
      return;
    }}
    for (const [event, payload] of batch) {{
      const entries = listeners.get(event);
      if (!entries) continue;
      for (const entry of Array.from(entries)) {{
        try {{
          entry.handler({{ event, payload }});
        }} catch (error) {{
          setTimeout(() => {{ throw error; }}, 0);
        }}
      }}
    }}
  }};

  Object.defineProperty(window, "{dispatch}", {{ value: dispatch }});
  Object.defineProperty(window, "{global}", {{ value: Object.freeze({{ invoke, listen }}), enumerable: true }});
  // The page's scripts have run by now, and with them the listen() calls of their start.
  document.addEventListener("DOMContentLoaded", () => postReady(null), {{ once: true }});
}})();
)js";

} // namespace

std::string bridge_script()
{
    // The named fields are filled by fmt, which is why the template doubles every literal brace.
    // The script installs nothing unless the page URL starts with the origin plus '/' and the
    // named message handler exists.
    return fmt::format(script_template, fmt::arg("origin", asset_origin),
                       fmt::arg("handler", bridge_message_handler), fmt::arg("ready", bridge_ready_handler),
                       fmt::arg("dispatch", dispatch_global), fmt::arg("global", bridge_global));
}

std::string_view events_function_body()
{
    // Built once on first use and kept in a static, so the returned view stays valid for the rest
    // of the program. The batch is never spliced into this source; it arrives as the function
    // argument named events_argument.
    static const std::string body = fmt::format("const dispatch = window.{}; if (dispatch) dispatch({});",
                                                dispatch_global, events_argument);
    return body;
}

std::string events_batch(std::span<const PageEvent> events)
{
    std::string batch = "[";
    for (const auto& event : events) {
        // Comparing addresses rather than keeping an index puts a comma before every element but
        // the first.
        if (&event != events.data())
            batch += ',';
        batch += '[';
        // JsonText::from encodes the name, while the payload is already JSON text and goes in as
        // it stands. Two events therefore give [[name1,payload1],[name2,payload2]], and no events
        // give "[]".
        batch += JsonText::from(event.name).text();
        batch += ',';
        batch += event.payload.text();
        batch += ']';
    }
    batch += ']';
    return batch;
}

std::string reply_json(const Settlement& settlement)
{
    // The value is spliced in as raw text, so it must already be valid JSON. Its keys keep the
    // core's order, which the page's invoke() passes on to the page unchanged.
    if (settlement)
        return fmt::format(R"({{"ok":true,"value":{}}})", *settlement);
    // ordered_json keeps "ok" before "error". error_handler_t::replace substitutes invalid UTF-8
    // bytes in the message instead of throwing.
    nlohmann::ordered_json reply{{"ok", false}, {"error", settlement.error()}};
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace vexmoor::shell
