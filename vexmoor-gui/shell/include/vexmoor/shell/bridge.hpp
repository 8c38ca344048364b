// The page's side of the shell: a script injected before the page's own scripts that defines
// the frozen global object
//
//   const { invoke, listen } = window.__VEXMOOR__;
//   const state = await invoke("get_state", {});        // rejects with the error text
//   listen("depth-update", (event) => draw(event.payload));
//
// `invoke(name, args)` returns a promise of the command's JSON result; `listen(name, handler)`
// calls the handler with {event, payload} for every event of that name and returns a promise of
// a function that removes the handler.
#pragma once

#include "vexmoor/shell/invocation.hpp"

#include <string>
#include <string_view>

namespace vexmoor::shell {

inline constexpr std::string_view bridge_global = "__VEXMOOR__";
// The script-message handler the bridge posts calls to.
inline constexpr std::string_view bridge_message_handler = "vexmoor";

// The user script (run at document start in the top frame) that defines the global.
std::string bridge_script();

// A script that hands one event to the page's listeners; `json` must already be valid JSON.
std::string event_script(std::string_view event, std::string_view json);

// What the bridge script receives as a call's answer: {"ok":true,"value":…} or
// {"ok":false,"error":"…"}.
std::string reply_json(const Settlement& settlement);

} // namespace vexmoor::shell
