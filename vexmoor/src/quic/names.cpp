/*
 * Checks a server name, either as IP address text that inet_pton accepts or as a DNS name checked
 * label by label. Formats UDP endpoints with IPv6 addresses in brackets, so that the port's colon
 * stays apart.
 */
#include "quic/names.hpp"

#include "vexmoor/quic/connection.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <string>

namespace vexmoor::quic {

namespace detail {

bool is_ip_address_text(std::string_view text)
{
    // inet_pton needs a NUL-terminated string, which a string_view need not be.
    const std::string copy(text);
    // Sized for the larger of the two address forms, so either parse fits.
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, copy.c_str(), buffer) == 1 || inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

bool is_valid_server_name(std::string_view name)
{
    if (is_ip_address_text(name))
        return true;
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t label = 0;
    // Starting as '.' lets a leading dot fail through label == 0. That check also catches an empty
    // label, as in "a..b".
    char previous = '.';
    for (const char c : name) {
        if (c == '.') {
            if (label == 0 || previous == '-')
                return false;
            label = 0;
        } else {
            const bool letter_or_digit =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!letter_or_digit && c != '-' && c != '_')
                return false;
            if (c == '-' && label == 0)
                return false;
            if (++label > 63)
                return false;
        }
        previous = c;
    }
    // Catches a last label that ends with a hyphen, such as "a-"; a trailing dot was removed
    // above.
    return previous != '-';
}

} // namespace detail

std::string format_endpoint(const asio::ip::udp::endpoint& endpoint)
{
    // Gives "[::1]:443" rather than the ambiguous "::1:443".
    if (endpoint.address().is_v6())
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

} // namespace vexmoor::quic
