/*
 * Turns a text of hexadecimal digit pairs into bytes, one byte per pair in order.
 */
#include "hex.hpp"

#include "vexmoor/hex.hpp"

#include <fmt/format.h>

namespace relay_sim {

std::expected<std::vector<std::uint8_t>, std::string> from_hex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::unexpected("odd number of hexadecimal digits");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // Each pair goes to parse_hex. The error gives the pair's character offset, so "12zz"
        // reports 2.
        const auto byte = vexmoor::parse_hex(text.substr(i, 2));
        if (!byte)
            return std::unexpected(fmt::format("not a hexadecimal digit at {}", i));
        bytes.push_back(static_cast<std::uint8_t>(*byte));
    }
    return bytes;
}

} // namespace relay_sim
