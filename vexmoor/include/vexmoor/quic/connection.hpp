// A QUIC client connection over ngtcp2 and GnuTLS, driven by an Asio UDP socket and timer.
//
//   auto endpoint = quic::Endpoint::bind(executor, {asio::ip::address_v4::any(), 0});
//   auto conn = std::move(*endpoint).connect(remote, "relay.example", config);
//   co_await conn->established();
//   auto control = co_await conn->open_bidi();
//   co_await control->send.write_all(bytes);
//
// Every operation is an awaitable that honours asio cancellation. A task that waits on several
// things at once watches the connection with its WakeUp and polls the sources (datagram(),
// uni_stream(), establishment()) with rt::first_ready; each source is ready when the matching
// call would return at once.
//
// Handles share the connection: it lives while the Connection or any of its streams does. When the
// last handle goes, an open connection is closed with application code 0 and an empty reason.
// Handles may be used from any thread, one operation per handle at a time.
#pragma once

#include "vexmoor/quic/config.hpp"
#include "vexmoor/quic/error.hpp"
#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/wake_up.hpp"

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::quic {

namespace detail {
class Core;
class StreamState;
class Socket;
} // namespace detail

using Bytes = std::vector<std::uint8_t>;

// ADDRESS:PORT, an IPv6 address in square brackets.
std::string format_endpoint(const asio::ip::udp::endpoint& endpoint);

// Something rt::first_ready can poll: ready() is true when the matching operation would not wait.
class Source {
public:
    enum class Kind { establishment, datagram, uni_stream };
    [[nodiscard]] bool ready() const;

private:
    friend class Connection;
    Source(std::shared_ptr<detail::Core> core, Kind kind) : core_(std::move(core)), kind_(kind) {}
    std::shared_ptr<detail::Core> core_;
    Kind kind_;
};

// The sending half of a stream.
class SendStream {
public:
    SendStream(SendStream&&) noexcept = default;
    SendStream& operator=(SendStream&&) noexcept = default;

    // Completes once every byte has been handed to the transport (it keeps them until acknowledged).
    Awaitable<std::expected<void, Error>> write_all(std::span<const std::uint8_t> bytes);
    Awaitable<std::expected<void, Error>> write_all(std::string_view text);

    [[nodiscard]] std::int64_t id() const;

private:
    friend class Connection;
    SendStream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::StreamState> stream);
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::StreamState> stream_;
};

// The receiving half of a stream. Released before the peer finished it, it asks the peer to stop
// sending (STOP_SENDING, application code 0) and drops whatever was buffered.
class RecvStream {
public:
    RecvStream(RecvStream&&) noexcept = default;
    RecvStream& operator=(RecvStream&& other) noexcept;
    ~RecvStream();

    // Fills `out` exactly. Fails with ErrorKind::finished_early, naming the count read, when the
    // stream ends first (the bytes read stay in `out`).
    Awaitable<std::expected<void, Error>> read_exact(std::span<std::uint8_t> out);

    [[nodiscard]] std::int64_t id() const;

private:
    friend class Connection;
    RecvStream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::StreamState> stream);
    void release();
    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::StreamState> stream_;
};

struct BidiStream {
    SendStream send;
    RecvStream recv;
};

class Connection {
public:
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    ~Connection();

    // Routes this connection's notifications (handshake done, datagram, new stream, failure) to a
    // task's WakeUp, in addition to the connection's own waits.
    void watch(const rt::WakeUp& wake);

    [[nodiscard]] Source establishment() const { return {core_, Source::Kind::establishment}; }
    [[nodiscard]] Source datagram() const { return {core_, Source::Kind::datagram}; }
    [[nodiscard]] Source uni_stream() const { return {core_, Source::Kind::uni_stream}; }

    // The handshake finished: the server's chain and name verified and the ALPN selected.
    Awaitable<std::expected<void, Error>> established();

    Awaitable<std::expected<BidiStream, Error>> open_bidi();

    // The next datagram. Datagrams already received are delivered before a failure is reported.
    Awaitable<std::expected<Bytes, Error>> recv_datagram();
    // The same without waiting: nothing while no datagram and no failure is there. One reader of
    // datagrams at a time, through either call.
    std::optional<std::expected<Bytes, Error>> try_recv_datagram();

    // The next stream the peer opened, in the order they were opened. Fails with
    // ErrorKind::streams_used_up once the peer opened all the connection allows and each was
    // accepted; the connection stays up.
    Awaitable<std::expected<RecvStream, Error>> accept_uni();

    // How many more streams the peer may open over this connection's life.
    [[nodiscard]] std::uint64_t uni_streams_left() const;

    // Sends a CONNECTION_CLOSE with this application code and reason, once; waits for nothing.
    void close(std::uint64_t code, std::string_view reason);

private:
    friend class Endpoint;
    explicit Connection(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::Core> core_;
};

// A UDP socket bound to a local address, from which one connection is started.
class Endpoint {
public:
    Endpoint(Endpoint&&) noexcept;
    Endpoint& operator=(Endpoint&&) noexcept;
    ~Endpoint();

    static std::expected<Endpoint, Error> bind(const Executor& executor,
                                               const asio::ip::udp::endpoint& local);

    [[nodiscard]] asio::ip::udp::endpoint local_endpoint() const;

    // Starts the handshake. Refuses at once a remote address of another family than the socket's
    // and a server name that is neither a DNS name nor an IP address's text.
    std::expected<Connection, Error> connect(const asio::ip::udp::endpoint& remote,
                                             std::string_view server_name, const ClientConfig& config) &&;

private:
    explicit Endpoint(std::unique_ptr<detail::Socket> socket);
    std::unique_ptr<detail::Socket> socket_;
};

} // namespace vexmoor::quic
