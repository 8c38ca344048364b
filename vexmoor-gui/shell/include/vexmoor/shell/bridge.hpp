// The page's side of the shell: a script injected before the page's own scripts that defines
// the frozen global object
//
//   const { invoke, listen } = window.__VEXMOOR__;
//   const state = await invoke("get_state", {});        // rejects with the error text
//   listen("depth-update", (event) => draw(event.payload));
//
// `invoke(name, args)` returns a promise of the command's JSON result; `listen(name, handler)`
// calls the handler with {event, payload} for every event of that name and returns a promise of
// a function that removes the handler. Once the document has loaded, and with it the page's own
// scripts that register their listeners, the bridge tells the shell that the page is ready for
// events; the shell holds the events sent before that and hands them over then.
#pragma once

#include "vexmoor/shell/invocation.hpp"
#include "vexmoor/shell/json_text.hpp"

#include <span>
#include <string>
#include <string_view>

namespace vexmoor::shell {

inline constexpr std::string_view bridge_global = "__VEXMOOR__";
// The script-message handler the bridge posts calls to.
inline constexpr std::string_view bridge_message_handler = "vexmoor";
// The script-message handler the bridge posts to once the page is ready for events.
inline constexpr std::string_view bridge_ready_handler = "vexmoor-ready";

// The user script (run at document start in the top frame) that defines the global.
std::string bridge_script();

struct PageEvent {
    std::string name;
    JsonText payload;
};

// A delivery of events: one fixed page function, called with its one argument `batch`, the events
// as JSON text (events_batch). The function's body never changes, so deliveries leave no script
// sources of their own behind in the page, however many a day brings.
std::string_view events_function_body();
inline constexpr std::string_view events_argument = "batch";

// These events as the argument of events_function_body: [[event, payload], ...], in order.
std::string events_batch(std::span<const PageEvent> events);

// What the bridge script receives as a call's answer: {"ok":true,"value":…} or
// {"ok":false,"error":"…"}.
std::string reply_json(const Settlement& settlement);

} // namespace vexmoor::shell
