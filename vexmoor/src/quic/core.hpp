// The machinery behind a client Connection: one ngtcp2 connection with its GnuTLS session, its
// UDP socket and its timer, and the state of its streams and datagrams. Everything here is
// guarded by one mutex; the socket and timer handlers and the awaiting operations take it in turn.
// Whoever changes what a waiter may be waiting for sets `changed_`; the lock's holder notifies
// the watching WakeUps once it has let go of the mutex. Readiness and received datagrams can be
// read without that mutex, so that a reader polling them never waits for packet processing.
#pragma once

#include "quic/credentials.hpp"
#include "quic/datagram_queue.hpp"
#include "vexmoor/quic/config.hpp"
#include "vexmoor/quic/connection.hpp"
#include "vexmoor/quic/error.hpp"

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <gnutls/gnutls.h>
#include <map>
#include <memory>
#include <mutex>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexmoor::quic::detail {

class Socket {
public:
    Socket(const Executor& executor, asio::ip::udp::socket socket)
        : executor(executor), socket(std::move(socket))
    {}
    Executor executor;
    asio::ip::udp::socket socket;
};

// One stream as both this side and ngtcp2 see it. Held by the handles while they exist, and by
// the Core's map until ngtcp2 closes the stream or, for a peer's stream, until it is released.
class StreamState {
public:
    StreamState(std::int64_t id, std::uint64_t window) : id(id), rx_limit(window) {}

    const std::int64_t id;

    // Receiving: data delivered by ngtcp2 in order, not yet read.
    std::deque<Bytes> rx_chunks;
    std::size_t rx_front = 0; // bytes of rx_chunks.front() already read
    std::uint64_t rx_buffered = 0;
    std::uint64_t rx_consumed = 0;
    std::uint64_t rx_limit;                // the stream offset the peer may send up to
    bool rx_fin = false;                   // every byte up to the final size has been delivered
    std::optional<std::uint64_t> rx_reset; // the peer's RESET_STREAM code
    bool rx_released = false;

    // Sending: chunks stay put until acknowledged, since ngtcp2 does not copy stream data.
    std::deque<Bytes> tx_chunks;
    std::uint64_t tx_base = 0;    // stream offset of tx_chunks.front()
    std::uint64_t tx_queued = 0;  // stream offset just past the last queued byte
    std::uint64_t tx_written = 0; // bytes handed to ngtcp2
    bool tx_stopped = false;      // the peer sent STOP_SENDING

    bool closed = false;          // ngtcp2 has closed the stream
    bool credit_returned = false; // given back to the peer's stream limit
    bool remote_uni = false;
};

class Core : public std::enable_shared_from_this<Core> {
    struct Token {};

public:
    Core(Token, std::unique_ptr<Socket> socket, asio::ip::udp::endpoint local, asio::ip::udp::endpoint remote,
         const ClientConfig& config);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core();

    static std::expected<std::shared_ptr<Core>, Error> start(std::unique_ptr<Socket> socket,
                                                             const asio::ip::udp::endpoint& remote,
                                                             std::string_view server_name,
                                                             const ClientConfig& config);

    void watch(const std::shared_ptr<rt::detail::WakeState>& wake);
    void unwatch(const std::shared_ptr<rt::detail::WakeState>& wake);

    bool ready(Source::Kind kind) const;

    // Each try_ step returns nullopt when the caller has to wait for a change.
    std::optional<std::expected<void, Error>> try_established();
    std::optional<std::expected<std::shared_ptr<StreamState>, Error>> try_open_bidi();
    std::optional<std::expected<Bytes, Error>> try_recv_datagram();
    std::optional<std::expected<std::shared_ptr<StreamState>, Error>> try_accept_uni();

    // Queues the bytes and returns the stream offset that write_done must reach.
    std::expected<std::uint64_t, Error> queue_write(StreamState& stream, std::span<const std::uint8_t> bytes);
    std::optional<std::expected<void, Error>> write_done(StreamState& stream, std::uint64_t offset);
    // Moves what is available into out[done...]; done advances.
    std::optional<std::expected<void, Error>> try_read(StreamState& stream, std::span<std::uint8_t> out,
                                                       std::size_t& done);

    std::uint64_t uni_streams_left();

    void release_recv(StreamState& stream);
    void close(std::uint64_t code, std::string_view reason);

private:
    class Lock;
    friend struct Callbacks;

    std::expected<void, Error> init(std::string_view server_name);
    std::expected<void, Error> init_tls(std::string_view server_name);

    // Packet I/O (lock held).
    void wait_readable();
    void on_readable();
    void on_timer();
    void flush();
    void arm_timer();
    void send_packet(std::span<const std::uint8_t> packet);
    void send_close(const ngtcp2_connection_close_error& error);

    // Failures (lock held). The first one ends the connection; later ones are ignored.
    void handle_read_error(int rv);
    void handle_expiry_error(int rv);
    void fail_with_liberr(int rv);
    void finish(Error error);
    Error peer_close_error();
    Error tls_error(std::uint8_t alert, std::string detail);
    [[nodiscard]] Error stream_error(const Error& connection_error) const;

    void publish_readiness();
    void return_credit(StreamState& stream);
    [[nodiscard]] bool streams_used_up() const;
    void discard_rx(StreamState& stream);

    // ngtcp2 callbacks land here (lock held: they run inside read, write and expiry calls).
    int on_handshake_completed();
    int on_recv_stream_data(StreamState* stream, std::uint32_t flags, std::int64_t id,
                            const std::uint8_t* data, std::size_t length);
    int on_stream_open(std::int64_t id);
    int on_stream_close(StreamState* stream, std::int64_t id);
    void on_acked(StreamState* stream, std::uint64_t offset, std::uint64_t length);
    void on_datagram(const std::uint8_t* data, std::size_t length);

    std::mutex mutex_;
    bool changed_ = false;
    std::vector<std::weak_ptr<rt::detail::WakeState>> watchers_;

    std::unique_ptr<Socket> socket_;
    asio::steady_timer timer_;
    ngtcp2_tstamp armed_expiry_ = 0;
    asio::ip::udp::endpoint local_;
    asio::ip::udp::endpoint remote_;

    std::string server_name_;
    std::vector<std::string> alpn_;
    std::string priority_;
    TransportSettings transport_;
    std::shared_ptr<const Credentials> credentials_;

    ngtcp2_crypto_conn_ref conn_ref_{};
    gnutls_session_t session_ = nullptr;
    ngtcp2_conn* conn_ = nullptr;

    bool established_ = false;
    bool stateless_reset_ = false;
    std::optional<Error> finished_; // why the connection ended
    std::optional<Error> callback_failure_;
    ngtcp2_connection_close_error callback_close_{};

    std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::shared_ptr<StreamState>> incoming_uni_;
    std::uint64_t uni_opened_ = 0;  // streams the peer opened
    std::uint64_t uni_allowed_ = 0; // streams the peer has been allowed to open
    DatagramQueue datagrams_;

    // What ready() reports, refreshed from the state above each time the mutex is let go.
    std::atomic<bool> establishment_ready_{false};
    std::atomic<bool> uni_stream_ready_{false};
};

} // namespace vexmoor::quic::detail
