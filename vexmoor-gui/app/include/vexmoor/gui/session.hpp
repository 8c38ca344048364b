// Sessions: everything that serves one symbol from one relay connection. connect_session ends any
// running session and starts a new one: a relay client task (WebSocket, or QUIC when the
// protocol is exactly "quic") that runs detached, six bounded channels from it, six feed tasks
// that consume them, two stop signals, a fresh book and fresh statistics. stop_session ends the
// feed tasks; the relay client reads the stop itself and ends on its own.
//
//   auto started = co_await connect_session(app, state, "ABAT");   // symbol already normalised
//   co_await stop_session(*state);
//
// Sessions never overlap: connect_session holds the state's `connect_lock` from start to end, so
// later connects queue and the last one's session survives. Starting a session never waits for
// the network. Log lines have the target vexmoor_gui.
#pragma once

#include "vexmoor/dispatch.hpp"
#include "vexmoor/gui/app_state.hpp"
#include "vexmoor/rt/asio.hpp"
#include "vexmoor/shell/app.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::gui {

// The relay URL with the key appended as `api_key` ("?api_key=" or, when the URL already holds a
// '?', "&api_key="), every byte of the key but A-Z a-z 0-9 - . _ ~ percent-encoded. Without a
// key the URL is returned unchanged; an empty key still adds the parameter.
[[nodiscard]] std::string build_ws_url(std::string_view remote, const std::optional<std::string>& key);

// Stops the running session (if any) and starts one for `symbol`, which must already be trimmed,
// upper-cased and not empty. Sends `relay-link` {connecting} (the relay client's reports follow),
// then `connection-status` {true}, and sets the main window's title to "{symbol} — Kestrune"
// before the first feed task starts. No step fails today; the error text is there for the callers,
// which pass it on.
Awaitable<std::expected<void, std::string>> connect_session(shell::App& app, std::shared_ptr<AppState> state,
                                                            std::string symbol);

// Silences the session's relay-link reports, sends the session stop, aborts and awaits the five
// session feed tasks, then does the same for the LULD part, logs "LULD WS disconnected" (always)
// and resets `connected`, `total_volume` and `vwap`. Sends no event; keeps the last symbol, book,
// statistics and company information.
Awaitable<void> stop_session(AppState& state);

// Start-up's one connect: runs connect_session and logs "Auto-connect failed: {}" on an error.
Awaitable<void> auto_connect(shell::App& app, std::shared_ptr<AppState> state, std::string symbol);

} // namespace vexmoor::gui
