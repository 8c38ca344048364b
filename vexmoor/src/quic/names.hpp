// What the transport accepts as a server name, and how it writes socket addresses.
#pragma once

#include <string_view>

namespace vexmoor::quic::detail {

// The text of an IPv4 address in dotted form or of an IPv6 address.
bool is_ip_address_text(std::string_view text);

// An IP address's text, or a DNS name: at most 253 bytes (a trailing dot aside), labels of 1 to 63
// letters, digits, hyphens and underscores that neither begin nor end with a hyphen.
bool is_valid_server_name(std::string_view name);

} // namespace vexmoor::quic::detail
