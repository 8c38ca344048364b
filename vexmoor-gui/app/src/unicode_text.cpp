#include "vexmoor_gui/unicode_text.hpp"

#include "upper_case_table.hpp"
#include "vexmoor/utf8.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace vexmoor::gui {

namespace {

// The well-formed sequence that ends `text`, if there is one.
std::optional<Utf8Char> decode_last(std::string_view text) noexcept
{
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

} // namespace

bool is_white_space(char32_t c) noexcept
{
    // PropList.txt, White_Space.
    static constexpr std::array<char32_t, 25> white_space = {
        0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
        0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
    };
    return std::ranges::binary_search(white_space, c);
}

std::string_view trim_white_space(std::string_view text) noexcept
{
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
    const auto table = detail::upper_case_table();
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto decoded = decode_utf8(text);
        if (!decoded) {
            out += text.front();
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = decoded->code_point;
        auto found = std::ranges::lower_bound(table, c, {}, &detail::UpperCaseMapping::from);
        if (found != table.end() && found->from == c) {
            for (std::size_t i = 0; i < found->length; ++i)
                append_utf8(out, found->to[i]);
        } else {
            out.append(text.substr(0, decoded->length));
        }
        text.remove_prefix(decoded->length);
    }
    return out;
}

std::string normalize_symbol(std::string_view text)
{
    return to_upper_full(trim_white_space(text));
}

} // namespace vexmoor::gui
