// The QUIC relay client: one detached task per connect session. It connects to the relay,
// authenticates and subscribes on a control stream, then takes relay messages from datagrams (one
// envelope each) and from the streams the relay opens (one length-prefixed envelope each), checks
// their sequence and dispatches them to the session's channels. A connection that ends for any
// reason but the stop signal is made again after quic_reconnect_delay. A stop ends it whatever it waits on:
// name resolution, the handshake, the auth reply and the control-stream writes are abandoned.
// Log target: vexmoor::quic_client. `report_link`, when set, hears of each change of the link to
// the relay (vexmoor/relay_link.hpp), after the log line that says the same; a move to a
// successor connection is no change.
//
//   rt::Task::detach(executor, run_quic_task(QuicTaskParams{
//       .symbol = "AAPL", .quic_url = "quic://relay.example:4433", .api_key = key,
//       .stop = session_stop.subscribe(), .senders = std::move(senders), .luld_enabled = luld}));
#pragma once

#include "vexmoor/dispatch.hpp"
#include "vexmoor/quic/config.hpp"
#include "vexmoor/quic/connection.hpp"
#include "vexmoor/relay_link.hpp"
#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/stop_signal.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vexmoor {

// How long the client waits between connections.
inline constexpr std::chrono::seconds quic_reconnect_delay{3};

// The longest stream frame payload accepted.
inline constexpr std::uint32_t max_quic_frame = 1'000'000;

struct QuicTaskParams {
    std::string symbol;
    std::string quic_url;               // parsed anew for every connection
    std::optional<std::string> api_key; // none and the empty key send the same auth line
    rt::StopReceiver stop;
    MessageSenders senders;
    bool luld_enabled = false;
    // Roots the relay's certificate must lead to: the platform's unless a test gives its own CA.
    quic::TrustStore trust = quic::TrustStore::system();
    // The transport's defaults unless a test narrows them (fewer streams per connection, a
    // shorter idle time-out).
    quic::TransportSettings transport{};
    LinkReporter report_link{};
    std::chrono::milliseconds reconnect_delay = quic_reconnect_delay;
};

// The task body: runs connections until the stop signal reads true, then releases the params
// (closing the session's channels on the sending side). Nobody awaits or aborts it.
Awaitable<void> run_quic_task(QuicTaskParams params);

// One connection from URL parsing to its end: success for an ordered end (the stop signal, or a
// consumer gone), otherwise the connection error's text.
Awaitable<std::expected<void, std::string>> quic_connect_and_stream(QuicTaskParams& params);

// The one frame of a relay stream: 4 bytes of big-endian length, then that many bytes of payload.
// Nothing when the stream ends early or fails, or when the length is above 1,000,000 (WARN line).
Awaitable<std::optional<quic::Bytes>> read_uni_frame(quic::RecvStream& stream);

} // namespace vexmoor
