// Setting up one QUIC relay connection: the client configuration (TLS 1.3, ALPN "brenvolt-l2",
// the server's chain and name always verified), and the control stream on which the client
// authenticates and subscribes. Each failure is one text, the connection's error.
#pragma once

#include "vexmoor/quic/config.hpp"
#include "vexmoor/quic/connection.hpp"
#include "vexmoor/quic_url.hpp"
#include "vexmoor/rt/asio.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor {

inline constexpr std::string_view quic_alpn = "brenvolt-l2";

// The longest reply line accepted, line feed not counted.
inline constexpr std::size_t max_reply_line = 4096;

// The client configuration, built anew for every connection. `trust` is the platform's store
// unless a test passes its own CA; the transport settings are the defaults unless a test narrows
// them.
std::expected<quic::ClientConfig, std::string>
quic_client_config(const quic::TrustStore& trust = quic::TrustStore::system(),
                   const quic::TransportSettings& transport = {});

// A connection to `target` from a new endpoint on any local port, with a new client configuration;
// its handshake has begun but not ended.
std::expected<quic::Connection, std::string> quic_connect(const Executor& executor, const QuicTarget& target,
                                                          const quic::TrustStore& trust,
                                                          const quic::TransportSettings& transport);

// The control lines, each a compact JSON object and a line feed; an absent key is sent empty.
std::string quic_auth_line(const std::optional<std::string>& api_key);
std::string quic_subscribe_line(std::string_view symbol);
std::string quic_subscribe_luld_line(std::string_view symbol);

// Opens the control stream, sends the auth line, accepts a reply holding "ok" (quotes included)
// and sends the subscribe lines. Both halves stay open, unused, for the connection's life.
Awaitable<std::expected<quic::BidiStream, std::string>>
quic_auth_and_subscribe(quic::Connection& connection, const std::optional<std::string>& api_key,
                        std::string_view symbol, bool luld_enabled);

// True for the error of quic_auth_and_subscribe that says the relay refused the key
// ("QUIC auth failed: {}").
[[nodiscard]] bool is_auth_refusal(std::string_view error);

// One line, read a byte at a time: at most 4096 bytes before the line feed, UTF-8. Errors:
// "read_line failed: {}", "Response too large", or the UTF-8 check's text.
Awaitable<std::expected<std::string, std::string>> read_reply_line(quic::RecvStream& recv);

} // namespace vexmoor
