// The QUIC relay URL: "quic://" followed by a literal socket address (1.2.3.4:4433,
// [::1]:4433) or HOST:PORT. A host that is not an address goes to the resolver, anew for every
// connection, and its first answer is kept whatever its family.
//
//   auto target = parse_quic_url("quic://relay.example:4433");
//   if (!target) log->warn("...: {}", target.error());
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor {

struct QuicTarget {
    boost::asio::ip::udp::endpoint remote;
    std::string server_name; // the TLS server name: a DNS name or an IP address's text
};

// Turns a host name into addresses, in the order to try them; an error text when it cannot.
using HostResolver = std::function<std::expected<std::vector<boost::asio::ip::address>, std::string>(
    const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo); blocks the calling thread until it answers.
std::expected<std::vector<boost::asio::ip::address>, std::string> resolve_host(const std::string& host,
                                                                               std::uint16_t port);

// Parses the URL and resolves its host. Errors: "QUIC URL must start with quic://", "QUIC URL must
// include port: {}", "Invalid port '{}': {}", "DNS resolution failed for '{}': {}", "No addresses
// found for '{}'".
std::expected<QuicTarget, std::string> parse_quic_url(std::string_view url,
                                                      const HostResolver& resolve = resolve_host);

// True for the two errors of parse_quic_url that say the host name does not resolve.
[[nodiscard]] bool is_name_failure(std::string_view error);

} // namespace vexmoor
