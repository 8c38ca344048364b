/*
 * Checks that bytes are well-formed UTF-8. ASCII runs are skipped a word at a time. Each
 * multi-byte sequence is checked by its lead byte, which fixes its length and the range allowed
 * for its second byte, and then by its remaining continuation bytes. Empty input is valid.
 */
#include "wire/utf8.hpp"

#include <cstring>

namespace vexmoor::wire {

bool is_valid_utf8(std::span<const std::uint8_t> bytes)
{
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    while (p != end) {
        // Relay texts are mostly ASCII: skip it eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, sizeof word);
            // Any byte with its top bit set stops the fast skip; memcpy reads the word whatever
            // its alignment.
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            p += 8;
        }
        if (p == end) {
            break;
        }
        const std::uint8_t lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80;  // bounds of the second byte, which rule out overlong forms,
        std::uint8_t high = 0xBF; // surrogates and code points above U+10FFFF
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 80 80 is refused: a second byte below A0 would make an overlong form.
            if (lead == 0xE0) {
                low = 0xA0;
            } else if (lead == 0xED) {
                // ED A0 80 would be the surrogate U+D800.
                high = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                // F4 90 80 80 would lie above U+10FFFF.
                high = 0x8F;
            }
        } else {
            // C0 and C1, bare continuation bytes 80 to BF, and F5 upward are never valid leads.
            return false;
        }
        // A sequence cut off by the end of the input is refused.
        if (static_cast<std::size_t>(end - p) < length) {
            return false;
        }
        if (p[1] < low || p[1] > high) {
            return false;
        }
        for (std::size_t i = 2; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
        }
        p += length;
    }
    return true;
}

} // namespace vexmoor::wire
