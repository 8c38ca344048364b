#include "vexmoor/quic_url.hpp"

#include <arpa/inet.h>
#include <boost/asio/ip/address_v6.hpp>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <netdb.h>
#include <optional>
#include <sys/socket.h>

namespace vexmoor {

namespace {

// Both prefixes are matched by is_name_failure, so their wording is part of that check.
constexpr std::string_view resolution_failed = "DNS resolution failed for ";
constexpr std::string_view no_addresses = "No addresses found for ";

namespace ip = boost::asio::ip;

constexpr std::string_view scheme = "quic://";

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Dotted IPv4 only: four decimal parts of 1 to 3 digits, at most 255, no leading zeros.
std::optional<ip::address_v4> parse_ipv4(std::string_view text)
{
    ip::address_v4::bytes_type bytes{};
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.')
                return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        // At most three digits per part: "1234.0.0.1" reads 123 and then fails on the missing dot.
        while (digits < text.size() && is_digit(text[digits]) && digits < 3) {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0'))
            return std::nullopt;
        bytes[part] = static_cast<unsigned char>(value);
        text.remove_prefix(digits);
    }
    if (!text.empty())
        return std::nullopt;
    return ip::address_v4(bytes);
}

std::optional<ip::address_v6> parse_ipv6(std::string_view text)
{
    // inet_pton takes a C string, so an embedded NUL would cut the text short; it is refused
    // instead, as is anything longer than the longest IPv6 text form.
    if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string copy(text);
    ip::address_v6::bytes_type bytes{};
    if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1)
        return std::nullopt;
    return ip::address_v6(bytes);
}

// The port of a literal socket address: decimal digits only, at most 65535.
std::optional<std::uint16_t> parse_literal_port(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (!is_digit(c))
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so "65536" fails on its last digit and value never grows past
        // 655359.
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<ip::udp::endpoint> parse_socket_address(std::string_view text)
{
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // The port must follow "]:" directly: "[::1]" alone or "[::1]x1" is not a literal.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        const auto address = parse_ipv6(text.substr(1, close - 1));
        const auto port = parse_literal_port(text.substr(close + 2));
        if (!address || !port)
            return std::nullopt;
        return ip::udp::endpoint(*address, *port);
    }
    // The last colon splits off the port: "::1:4433" gives "::1", which fails here as IPv4 and is
    // then read as IPv6 by parse_quic_url.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const auto address = parse_ipv4(text.substr(0, colon));
    const auto port = parse_literal_port(text.substr(colon + 1));
    if (!address || !port)
        return std::nullopt;
    return ip::udp::endpoint(*address, *port);
}

// Decimal, at most one leading "+", read left to right: the first fault met is the reason.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text)
{
    // "+443" gives 443, a lone "+" an invalid digit, "70000" a number too large; no leading or
    // trailing spaces are allowed.
    if (text.empty())
        return std::unexpected("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::unexpected("invalid digit found in string");
    unsigned value = 0;
    for (const char c : digits) {
        if (!is_digit(c))
            return std::unexpected("invalid digit found in string");
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535)
            return std::unexpected("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::expected<std::vector<ip::address>, std::string> resolve_host(const std::string& host, std::uint16_t port)
{
    // getaddrinfo reads the host as a C string, so a NUL would silently shorten the name.
    if (host.find('\0') != std::string::npos)
        return std::unexpected("host name contains a NUL byte");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // The service is always the decimal text from to_string, so no service lookup is needed;
    // SOCK_DGRAM keeps the list to datagram entries.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0)
        return std::unexpected(rc == EAI_SYSTEM ? std::string(std::strerror(errno))
                                                : std::string(gai_strerror(rc)));
    // Frees the result list on every return from here on.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    std::vector<ip::address> addresses;
    // Families other than IPv4 and IPv6 are skipped, so the vector may come back empty; IPv6
    // entries keep their scope id.
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            ip::address_v4::bytes_type bytes{};
            std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
            addresses.emplace_back(ip::address_v4(bytes));
        } else if (entry->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
            addresses.emplace_back(ip::address_v6(bytes, in6->sin6_scope_id));
        }
    }
    return addresses;
}

// Not a URL parser such as Boost.URL: these are socket addresses behind a scheme, and what they
// accept is no URI ("quic://::1:4433", port "+443", "[::1]" sent to the resolver as a name).
std::expected<QuicTarget, std::string> parse_quic_url(std::string_view url, const HostResolver& resolve)
{
    if (!url.starts_with(scheme))
        return std::unexpected("QUIC URL must start with quic://");
    const std::string_view rest = url.substr(scheme.size());

    if (const auto literal = parse_socket_address(rest))
        return QuicTarget{*literal, literal->address().to_string()};

    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos)
        return std::unexpected(fmt::format("QUIC URL must include port: {}", rest));
    const std::string host(rest.substr(0, colon));
    const std::string_view port_text = rest.substr(colon + 1);
    const auto port = parse_port(port_text);
    if (!port)
        return std::unexpected(fmt::format("Invalid port '{}': {}", port_text, port.error()));

    // Host literals keep the host text as written as the server name.
    if (const auto v4 = parse_ipv4(host))
        return QuicTarget{ip::udp::endpoint(*v4, *port), host};
    if (const auto v6 = parse_ipv6(host))
        return QuicTarget{ip::udp::endpoint(*v6, *port), host};

    auto addresses = resolve(host, *port);
    if (!addresses)
        return std::unexpected(fmt::format("{}'{}': {}", resolution_failed, host, addresses.error()));
    if (addresses->empty())
        return std::unexpected(fmt::format("{}'{}'", no_addresses, host));
    // Only the first address, in the resolver's order, is used; the rest are not tried.
    return QuicTarget{ip::udp::endpoint(addresses->front(), *port), host};
}

bool is_name_failure(std::string_view error)
{
    return error.starts_with(resolution_failed) || error.starts_with(no_addresses);
}

} // namespace vexmoor
