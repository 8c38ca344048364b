/*
 * Parses one to eight hexadecimal digits, in either case, into a 32-bit value, and returns nothing
 * for empty, over-long or non-hex input.
 */
#include "vexmoor/hex.hpp"

namespace vexmoor {

std::optional<std::uint32_t> parse_hex(std::string_view digits) noexcept
{
    // Eight digits fill exactly 32 bits, so this length check is what keeps the shift below from
    // losing high digits.
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
        // Each digit moves the earlier ones up four bits, e.g. "1aF" gives 0x1, then 0x1a, then
        // 0x1af.
        value = value << 4 | digit;
    }
    return value;
}

} // namespace vexmoor
