/*
 * Decodes, checks and encodes UTF-8. decode_utf8 reads one character from the start of a text.
 * first_invalid_utf8 walks a text with it to find the first offset that starts no valid sequence.
 * append_utf8 writes a code point back as one to four bytes.
 */
#include "vexmoor/utf8.hpp"

#include <cstdint>

namespace vexmoor {

std::optional<Utf8Char> decode_utf8(std::string_view text) noexcept
{
    if (text.empty())
        return std::nullopt;
    const auto byte = [text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80)
        return Utf8Char{lead, 1};
    std::size_t length = 0;
    char32_t code_point = 0;
    // The second byte's range is what rules out the overlong forms, the surrogates and what lies
    // above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // Leads 0x80 to 0xC1 and 0xF5 upward fall to the final branch and fail. Example: 0xC3 0xA9
    // gives (0x03 << 6) | 0x29 = 0xE9.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return std::nullopt;
    }
    // The size test comes first, so byte(1) and the loop's later bytes are never read past the end
    // of a short text.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if (byte(k) < 0x80 || byte(k) > 0xBF)
            return std::nullopt;
        code_point = code_point << 6 | (byte(k) & 0x3F);
    }
    return Utf8Char{code_point, length};
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text)
{
    // Advances by each decoded character's length, so a returned offset always falls on a
    // character boundary of the valid prefix.
    for (std::size_t i = 0; i < text.size();) {
        const auto c = decode_utf8(text.substr(i));
        if (!c)
            return i;
        i += c->length;
    }
    return std::nullopt;
}

// Picks the length by magnitude alone; every value from 0x10000 upward takes the four-byte form.
void append_utf8(std::string& out, char32_t code_point)
{
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

} // namespace vexmoor
