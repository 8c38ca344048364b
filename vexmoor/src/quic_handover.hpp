// Moving the QUIC client to a new connection before the relay runs out of streams on the old one.
//
// The transport gives the relay a bounded number of streams per connection (ngtcp2 0.12 keeps
// every stream a peer opened until the connection ends). When a quarter of them are left, a
// successor is dialled, authenticated and subscribed in a task of its own while the old
// connection goes on serving, until the old one can bring nothing more (its streams are used up,
// or it failed); then the client moves over. From the successor's subscription on, the relay
// sends each message on both connections; the successor's copies of messages already handed on
// from the old connection are recognised by their bytes and skipped.
#pragma once

#include "vexmoor/quic/connection.hpp"
#include "vexmoor/quic_client.hpp"
#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/channel.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/rt/wake_up.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace vexmoor {

// An established, subscribed connection with its control stream.
struct QuicSession {
    quic::Connection connection;
    quic::BidiStream control;
};

// What setting up a connection needs of the task's params, copied: a successor's set-up may
// outlive the turn that started it.
struct QuicDialParams {
    std::string symbol;
    std::string quic_url;
    std::optional<std::string> api_key;
    bool luld_enabled = false;
    quic::TrustStore trust;
    quic::TransportSettings transport;
};

// Payloads handed on during an overlap, so that their second copies can be told apart. Streams
// and datagrams are kept apart: each kind keeps its own order on both connections.
class OverlapFilter {
public:
    enum class Kind { stream, datagram };

    // While a successor is under way: a payload from the old connection, handed on.
    void handed_on(Kind kind, std::span<const std::uint8_t> payload);
    // At the move: the successor's first payloads are now compared with those handed on.
    void start_comparing();
    // A payload from the current connection: true when it repeats one handed on before the move.
    bool is_repeat(Kind kind, std::span<const std::uint8_t> payload);

private:
    struct Payloads {
        std::deque<std::size_t> order; // hashes handed on, oldest first, to bound what is kept
        std::unordered_map<std::size_t, std::uint32_t> handed_on;
        std::unordered_map<std::size_t, std::uint32_t> compared;
        std::uint64_t compare_left = 0; // payloads of the successor still compared
    };
    std::array<Payloads, 2> kinds_;
};

class QuicHandover {
public:
    // Sources for rt::first_ready: notifies `wake` when its state may have changed.
    QuicHandover(const QuicTaskParams& params, Executor executor, const rt::WakeUp& wake);
    QuicHandover(const QuicHandover&) = delete;
    QuicHandover& operator=(const QuicHandover&) = delete;
    ~QuicHandover();

    // After each relay stream of the current connection: dials a successor once a quarter of the
    // connection's streams are left.
    void after_stream(const quic::Connection& current);

    // A successor is under way or ready, so the current connection may end without ending the
    // client.
    [[nodiscard]] bool under_way() const { return dialling_.has_value() || next_.has_value(); }

    // The current connection can bring nothing more (its streams are used up, or it failed):
    // the successor takes over once it is ready.
    void current_spent() { current_spent_ = true; }

    // Ready when the successor's set-up ended, or when the successor takes over.
    [[nodiscard]] bool ready() const;

    struct Outcome {
        std::optional<QuicSession> take_over;  // move to this connection now
        std::optional<std::string> dial_error; // the successor could not be set up
    };
    // Call when ready(): what happened.
    Outcome take();

    // The skip decision for every payload of the current connection, before it is decoded.
    bool is_repeat(OverlapFilter::Kind kind, std::span<const std::uint8_t> payload);

    // Closes a successor that is ready but not yet taken over.
    void close(std::uint64_t code, std::string_view reason);

    // Ends a successor's set-up that is still under way and resumes once it has ended. Call it
    // before the client ends: otherwise the set-up, aborted without a wait, may still log or
    // connect after the client's end.
    Awaitable<void> end_dial();

private:
    using DialResult = std::expected<QuicSession, std::string>;

    QuicDialParams target_;
    Executor executor_;
    rt::WakeUp wake_;

    std::optional<rt::Task> dialling_;
    std::optional<rt::Receiver<DialResult>> dialled_;
    std::optional<QuicSession> next_;
    bool dial_failed_ = false; // one successor per connection
    bool current_spent_ = false;
    OverlapFilter filter_;
};

} // namespace vexmoor
