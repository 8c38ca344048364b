// Hexadecimal payloads in script files, so a test can hand over exact bytes as text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace relay_sim {

// Bytes from pairs of hexadecimal digits, either case; an error for an odd count or a non-digit.
std::expected<std::vector<std::uint8_t>, std::string> from_hex(std::string_view text);

} // namespace relay_sim
