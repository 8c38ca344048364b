// UTF-8 well-formedness for relay texts: an inline ASCII fast path before the full check.
#pragma once

#include "vexmoor/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace vexmoor::wire {

// Relay texts are short and mostly ASCII: that case is a few overlapping word loads, inline.
inline bool is_ascii(const std::uint8_t* p, std::size_t n)
{
    const auto load = [p]<class Word>(Word, std::size_t at) {
        Word word;
        std::memcpy(&word, p + at, sizeof word);
        return word;
    };
    if (n >= 8) {
        std::uint64_t bits = load(std::uint64_t{}, n - 8);
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            bits |= load(std::uint64_t{}, i);
        }
        return (bits & 0x8080808080808080ULL) == 0;
    }
    if (n >= 4) {
        return ((load(std::uint32_t{}, 0) | load(std::uint32_t{}, n - 4)) & 0x80808080U) == 0;
    }
    if (n >= 2) {
        return ((load(std::uint16_t{}, 0) | load(std::uint16_t{}, n - 2)) & 0x8080U) == 0;
    }
    return n == 0 || p[0] < 0x80;
}

inline bool is_valid_utf8(std::span<const std::uint8_t> bytes)
{
    return is_ascii(bytes.data(), bytes.size()) ||
           vexmoor::is_valid_utf8(
               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace vexmoor::wire
