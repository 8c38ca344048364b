#include "hex.hpp"

#include <fmt/format.h>

namespace relay_sim {

std::expected<std::vector<std::uint8_t>, std::string> from_hex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::unexpected("odd number of hexadecimal digits");
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::unexpected(fmt::format("not a hexadecimal digit at {}", i));
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

} // namespace relay_sim
