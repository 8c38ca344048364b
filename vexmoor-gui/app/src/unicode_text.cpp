/*
 * Gives the GUI Unicode-aware text helpers. Leading and trailing White_Space characters are
 * stripped by decoding UTF-8 from either end, and text is upper-cased one character at a time
 * through ICU. Symbols are normalized by doing both, so " straße " becomes "STRASSE". Malformed
 * bytes are never dropped: trimming stops at them and upper-casing copies them unchanged.
 */
#include "vexmoor/gui/unicode_text.hpp"

#include "vexmoor/utf8.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unicode/casemap.h>

namespace vexmoor::gui {

namespace {

// The well-formed sequence that ends `text`, if there is one.
std::optional<Utf8Char> decode_last(std::string_view text) noexcept
{
    // Tries suffixes of 1 to 4 bytes and keeps the first whose decoding uses exactly that many
    // bytes, so a suffix that decodes to a shorter character is passed over.
    for (std::size_t length = 1; length <= std::min<std::size_t>(4, text.size()); ++length) {
        auto last = decode_utf8(text.substr(text.size() - length));
        if (last && last->length == length)
            return last;
    }
    return std::nullopt;
}

bool white_space_at(std::optional<Utf8Char> decoded) noexcept
{
    return decoded && is_white_space(decoded->code_point);
}

// ICU's root locale ("") gives the default mapping whatever locale the process runs in.
void append_upper_case(std::string& out, std::string_view character)
{
    // A full mapping is at most three characters, well inside the buffer.
    std::array<char, 32> upper;
    UErrorCode error = U_ZERO_ERROR;
    const std::int32_t length =
        icu::CaseMap::utf8ToUpper("", 0, character.data(), static_cast<std::int32_t>(character.size()),
                                  upper.data(), static_cast<std::int32_t>(upper.size()), nullptr, error);
    // If ICU reports an error, for example a result too large for the buffer, the original
    // character is appended unchanged; length is only read on success.
    out.append(U_SUCCESS(error) ? std::string_view(upper.data(), static_cast<std::size_t>(length))
                                : character);
}

} // namespace

bool is_white_space(char32_t c) noexcept
{
    // PropList.txt, White_Space.
    static constexpr std::array<char32_t, 25> white_space = {
        0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
        0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
    };
    // binary_search requires the table to stay in ascending order.
    return std::ranges::binary_search(white_space, c);
}

std::string_view trim_white_space(std::string_view text) noexcept
{
    // A malformed sequence at either end counts as non-white-space and stops that side's trimming.
    while (!text.empty()) {
        auto first = decode_utf8(text);
        if (!white_space_at(first))
            break;
        text.remove_prefix(first->length);
    }
    while (!text.empty()) {
        auto last = decode_last(text);
        if (!white_space_at(last))
            break;
        text.remove_suffix(last->length);
    }
    return text;
}

std::string to_upper_full(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // The output may grow past the reserved size, since one character can map to several, as ß to
    // SS.
    while (!text.empty()) {
        auto decoded = decode_utf8(text);
        // A byte that starts no well-formed sequence is copied as is, and decoding resumes at the
        // next byte.
        if (!decoded) {
            out += text.front();
            text.remove_prefix(1);
            continue;
        }
        append_upper_case(out, text.substr(0, decoded->length));
        text.remove_prefix(decoded->length);
    }
    return out;
}

std::string normalize_symbol(std::string_view text)
{
    return to_upper_full(trim_white_space(text));
}

} // namespace vexmoor::gui
