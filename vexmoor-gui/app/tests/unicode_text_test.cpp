#include "vexmoor/utf8.hpp"
#include "vexmoor_gui/unicode_text.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <vector>

using vexmoor::gui::normalize_symbol;
using vexmoor::gui::to_upper_full;
using vexmoor::gui::trim_white_space;

TEST(UnicodeText, SymbolsAreTrimmedOfWhiteSpaceThenFullyUpperCased)
{
    struct Case {
        const char* given;
        const char* expected;
    };
    const Case cases[] = {
        {"  abat ", "ABAT"},
        {"\tmsft\n", "MSFT"},
        {"brk b", "BRK B"},               // inner blanks stay
        {"stra\u00DFe", "STRASSE"},       // one character becomes two
        {"\uFB03x", "FFIX"},              // a ligature becomes three
        {"\u0390", "\u0399\u0308\u0301"}, // three code points from one
        {"\u0149", "\u02BCN"},
        {"\u0587", "\u0535\u0552"},
        {"i\u0131", "II"}, // no Turkish rule: the locale plays no part
        {"\u01C6\u01C5", "\u01C4\u01C4"},
        {"\U00010428", "\U00010400"}, // outside the BMP
        {"\u00E9t\u00E9", "\u00C9T\u00C9"},
        {"\u3000abat\u2029", "ABAT"}, // ideographic space, paragraph separator
        {"\u00A0\u0085\u1680\u2000\u200A\u2028\u202F\u205F\u000B\u000C\r", ""},
        {"\u200Babat", "\u200BABAT"}, // zero-width space has no White_Space
        {"\uFEFFabat", "\uFEFFABAT"},
        {"\034abat\037", "\034ABAT\037"}, // separators that are not White_Space
        {"", ""},
        {"   ", ""},
        {"123-x.y", "123-X.Y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_symbol(c.given), c.expected) << c.given;
}

TEST(UnicodeText, InvalidBytesAreKeptAndAreNeverWhiteSpace)
{
    EXPECT_EQ(to_upper_full("\xFF"
                            "ab\xC3"),
              "\xFF"
              "AB\xC3");
    EXPECT_EQ(to_upper_full("\xE0\x80\xA0z"), "\xE0\x80\xA0Z"); // an overlong form is not a character
    EXPECT_EQ(trim_white_space(" \xC2 "), "\xC2");
    EXPECT_EQ(trim_white_space("\xA0 a \xA0"), "\xA0 a \xA0");         // a lone continuation byte
    EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xE3\x80"), "x\xE3\x80"); // a cut-off U+3000 at the end
}

TEST(UnicodeText, UpperCaseAgreesWithIcusRootLocaleOnEveryCodePoint)
{
    std::size_t count = 0;
    std::vector<std::string> differing; // the first few
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        std::string character;
        vexmoor::append_utf8(character, c);
        std::string icu;
        icu::UnicodeString(static_cast<UChar32>(c)).toUpper(icu::Locale::getRoot()).toUTF8String(icu);
        if (to_upper_full(character) != icu && ++count <= 50)
            differing.push_back(fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)));
    }
    EXPECT_EQ(count, 0u) << testing::PrintToString(differing);
}
