#include "vexmoor/utf8.hpp"

#include <gtest/gtest.h>

using vexmoor::decode_utf8;

TEST(Utf8Decode, TakesOnlyTheWellFormedCharacterAtTheStart)
{
    struct Case {
        std::string_view text;
        std::optional<std::pair<char32_t, std::size_t>> decoded; // code point, length
    };
    const auto none = std::nullopt;
    const Case cases[] = {
        {"", none},
        {"A", {{U'A', 1}}},
        {std::string_view("\0", 1), {{0, 1}}},
        {"\x7f", {{0x7F, 1}}},
        // the first and last code point of each length, and either side of the surrogates
        {"\xc2\x80", {{0x80, 2}}},
        {"\xdf\xbf", {{0x7FF, 2}}},
        {"\xe0\xa0\x80", {{0x800, 3}}},
        {"\xed\x9f\xbf", {{0xD7FF, 3}}},
        {"\xee\x80\x80", {{0xE000, 3}}},
        {"\xef\xbf\xbf", {{0xFFFF, 3}}},
        {"\xf0\x90\x80\x80", {{0x10000, 4}}},
        {"\xf4\x8f\xbf\xbf", {{0x10FFFF, 4}}},
        {"\xc3\xa9t\xff", {{0xE9, 2}}}, // what follows plays no part
        // overlong forms
        {"\xc0\xaf", none},
        {"\xc1\xbf", none},
        {"\xe0\x9f\xbf", none},
        {"\xf0\x8f\xbf\xbf", none},
        // surrogates
        {"\xed\xa0\x80", none},
        {"\xed\xbf\xbf", none},
        // above U+10FFFF
        {"\xf4\x90\x80\x80", none},
        {"\xf5\x80\x80\x80", none},
        {"\xf8\x88\x80\x80\x80", none},
        // cut short
        {"\xc3", none},
        {"\xe2\x82", none},
        {"\xf0\x9f\x98", none},
        // a continuation byte where none belongs, or none where one must be
        {"\x80", none},
        {"\xbf", none},
        {"\xc3\x28", none},
        {"\xc3\xc3\xa9", none},
        {"\xe2\x28\xa1", none},
        {"\xe2\x82\x28", none},
        {"\xf0\x9f\x98\x28", none},
        {"\xfe", none},
        {"\xff", none},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_utf8(c.text).transform([](vexmoor::Utf8Char d) {
            return std::pair{d.code_point, d.length};
        });
        EXPECT_EQ(decoded, c.decoded) << testing::PrintToString(c.text);
    }
}
