// Client configuration of the QUIC transport: the TLS side (trust anchors, ALPN, priorities) and
// the transport settings that other code relies on. Build one per connection attempt: nothing in
// it carries over (no session tickets, no address-validation tokens).
#pragma once

#include "vexmoor/quic/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vexmoor::quic {

// Where the root certificates that a server chain must lead to come from.
class TrustStore {
public:
    // The platform's trusted roots (GnuTLS's compiled-in system bundle).
    static TrustStore system() { return TrustStore({}); }
    // Only the certificates in this PEM text (tests pass their own CA this way).
    static TrustStore from_pem(std::string pem) { return TrustStore(std::move(pem)); }

    [[nodiscard]] bool is_system() const { return pem_.empty(); }
    [[nodiscard]] const std::string& pem() const { return pem_; }

private:
    explicit TrustStore(std::string pem) : pem_(std::move(pem)) {}
    std::string pem_;
};

struct TransportSettings {
    // A connection, or an attempt, that receives nothing for this long ends. No keep-alives are sent.
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
    // Bytes of received datagrams held until read; the oldest go when a new one does not fit.
    std::size_t datagram_receive_buffer = 1'250'000;
    // Streams the peer may have open towards us at once.
    std::uint64_t max_concurrent_uni_streams = 100;
    // Streams the peer may open over one connection's life. ngtcp2 0.12 keeps about 230 bytes of
    // every stream a peer opened until the connection ends (it never closes a peer's
    // unidirectional stream), so this bounds a connection's memory; a client that needs more
    // moves to a new connection before they are used up.
    std::uint64_t max_uni_streams_per_connection = 5'000;
    // Bytes a peer may send on a stream beyond what has been read; a read asking for more widens
    // the window to cover it, so one stream holds at most this plus what a reader asked for.
    std::uint64_t stream_receive_window = 64 * 1024;
    // Connection-wide bytes received but not yet read; must exceed every stream window together.
    std::uint64_t connection_receive_window = 16 * 1024 * 1024;
};

namespace detail {
class Credentials;
} // namespace detail

class ClientConfig {
public:
    // Loads the trust anchors. `alpn` is offered in order and one of them must be selected by the
    // server; `priority` is a GnuTLS priority string. The server's chain and name are always verified.
    static std::expected<ClientConfig, Error> make(const TrustStore& trust, std::vector<std::string> alpn,
                                                   std::string priority, TransportSettings transport = {});

    [[nodiscard]] const std::vector<std::string>& alpn() const { return alpn_; }
    [[nodiscard]] const std::string& priority() const { return priority_; }
    [[nodiscard]] const TransportSettings& transport() const { return transport_; }
    [[nodiscard]] const std::shared_ptr<const detail::Credentials>& credentials() const
    {
        return credentials_;
    }

private:
    ClientConfig() = default;

    std::shared_ptr<const detail::Credentials> credentials_;
    std::vector<std::string> alpn_;
    std::string priority_;
    TransportSettings transport_;
};

} // namespace vexmoor::quic
