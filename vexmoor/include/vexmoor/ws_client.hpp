// The WebSocket relay client: one background task per session that connects to the relay,
// subscribes to the session's symbol (and its LULD band when asked), decodes and dispatches every
// binary message onto the session's channels, answers the relay's keep-alives, and reconnects 5
// seconds after a connection ends. It ends for good on the session's stop signal or when the
// depth, trade or volume consumer is gone; everything it has to say goes to the log target
// `vexmoor::ws_client`. A stop ends it whatever it waits on, a send that a relay no longer reads
// included; an open connection is closed with a Close frame first, waited for ws_close_wait at most.
//
//   rt::Task::detach(executor, run_ws_task({symbol, url, stop.subscribe(), std::move(senders), luld}));
//
// It runs on its task's rt::Strand (every task does), and so does its socket.
//
// "wss://" URLs are verified against the system trust store (chain and host name); SSL_CERT_FILE
// and SSL_CERT_DIR point it elsewhere. Verification cannot be switched off.
#pragma once

#include "vexmoor/dispatch.hpp"
#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/stop_signal.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace vexmoor {

struct WsTaskParams {
    std::string symbol;
    std::string url; // ws:// or wss://, already carrying the key as `api_key`
    rt::StopReceiver stop_rx;
    MessageSenders senders;
    bool luld_enabled = false;
};

// The largest relay message the client reads; a longer one (text or binary, however fragmented)
// is a read error that ends the connection.
inline constexpr std::size_t ws_max_message_bytes = 4 * 1024 * 1024;

// How long the client waits between connections.
inline constexpr std::chrono::seconds ws_reconnect_delay{5};

// How long a closing task waits for the relay to answer its Close frame before it drops the
// connection.
inline constexpr std::chrono::seconds ws_close_wait{2};

Awaitable<void> run_ws_task(WsTaskParams params);

} // namespace vexmoor
