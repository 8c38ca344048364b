// The WebSocket relay client: one background task per session that connects to the relay,
// subscribes to the session's symbol (and its LULD band when asked), decodes and dispatches every
// binary message onto the session's channels, answers the relay's keep-alives, and reconnects
// reconnect_delay after a connection ends. It ends for good on the session's stop signal or when the
// depth, trade or volume consumer is gone; everything it has to say goes to the log target
// `vexmoor::ws_client`. A stop ends it whatever it waits on, a send that a relay no longer reads
// included; an open connection is closed with a Close frame first, waited for its close wait at most.
//
//   rt::Task::detach(executor, run_ws_task({symbol, url, stop.subscribe(), std::move(senders), luld}));
//
// It runs on its task's rt::Strand (every task does), and so does its socket. `report_link`, when
// set, hears of each change of the link to the relay (vexmoor/relay_link.hpp); it is called after
// the log line that says the same.
//
// "wss://" URLs are verified against the system trust store (chain and host name); SSL_CERT_FILE
// and SSL_CERT_DIR point it elsewhere. Verification cannot be switched off.
#pragma once

#include "vexmoor/dispatch.hpp"
#include "vexmoor/relay_link.hpp"
#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/stop_signal.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace vexmoor {

// A path that stops carrying packets (Wi-Fi gone, a NAT that forgot the connection) raises no
// error by itself. Keep-alive probes start after ws_keepalive_idle without a packet, and a
// connection whose probes or data stay unanswered for ws_dead_path_timeout ends with a read error
// ("Connection timed out"); the same bound ends a connection attempt that gets no answer.
inline constexpr std::chrono::seconds ws_keepalive_idle{10};
inline constexpr std::chrono::seconds ws_keepalive_interval{5};
inline constexpr std::chrono::seconds ws_dead_path_timeout{20};

// How long the client waits between connections.
inline constexpr std::chrono::seconds ws_reconnect_delay{5};

// How long a closing task waits for the relay to answer its Close frame before it drops the
// connection.
inline constexpr std::chrono::seconds ws_close_wait{2};

struct WsTaskParams {
    std::string symbol;
    std::string url; // ws:// or wss://, already carrying the key as `api_key`
    rt::StopReceiver stop_rx;
    MessageSenders senders;
    bool luld_enabled = false;
    LinkReporter report_link{};
    // How long a connection's probes or data may go unanswered (ws_dead_path_timeout above).
    std::chrono::milliseconds dead_path_timeout = ws_dead_path_timeout;
    // The wait between connections, and the bound on an unanswered Close (the constants below).
    std::chrono::milliseconds reconnect_delay = ws_reconnect_delay;
    std::chrono::milliseconds close_wait = ws_close_wait;
};

// The largest relay message the client reads; a longer one (text or binary, however fragmented)
// is a read error that ends the connection.
inline constexpr std::size_t ws_max_message_bytes = 4 * 1024 * 1024;

Awaitable<void> run_ws_task(WsTaskParams params);

} // namespace vexmoor
