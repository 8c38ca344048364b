// The simulated relay's QUIC side: an ngtcp2 server on a loopback UDP socket, one thread of its
// own, any number of client connections, each running the same Script. What clients did (their
// control lines, how they closed, which streams they stopped) is recorded for tests to read.
//
//   QuicRelayServer server({.cert_file = certs.server_cert, .key_file = certs.server_key}, script);
//   ... connect to server.endpoint() ...
//   server.wait_for([](const auto& seen) { return seen.connections >= 2; }, 10s);
#pragma once

#include "quic/script.hpp"

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace relay_sim {

struct QuicServerOptions {
    std::string cert_file; // PEM chain, leaf first
    std::string key_file;
    // Protocols the server accepts, one of which the client must offer; empty: no ALPN at all.
    std::vector<std::string> alpn = {"brenvolt-l2"};
    boost::asio::ip::udp::endpoint listen{boost::asio::ip::address_v4::loopback(), 0};
    // Longer than the client's, so that a silent server shows the client's own time-out.
    std::chrono::seconds idle_timeout{120};
};

struct SeenConnection {
    std::vector<std::string> lines; // control-stream lines, line feeds removed
    bool handshake_done = false;
    std::optional<std::uint64_t> closed_by_client_code; // application close from the client
    std::string closed_by_client_reason;
    bool closed = false; // over, for whatever reason
    // Every step of the script done, and every packet sent for it acknowledged by the client.
    bool script_delivered = false;
    std::vector<std::uint64_t> stop_sending_codes;
};

struct Seen {
    int connections = 0;
    std::vector<SeenConnection> each;
};

class QuicRelayServer {
public:
    // Binds and starts serving; throws std::runtime_error when the socket or TLS set-up fails.
    QuicRelayServer(QuicServerOptions options, Script script);
    QuicRelayServer(const QuicRelayServer&) = delete;
    QuicRelayServer& operator=(const QuicRelayServer&) = delete;
    ~QuicRelayServer();

    [[nodiscard]] boost::asio::ip::udp::endpoint endpoint() const;

    [[nodiscard]] Seen seen() const;
    // Waits until `done` holds for what was seen, or the time is up; returns whether it held.
    bool wait_for(const std::function<bool(const Seen&)>& done, std::chrono::milliseconds timeout) const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace relay_sim
