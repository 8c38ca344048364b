#include "vexmoor/gui/unicode_text.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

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

namespace {

// Sets ICU's default locale, as a process started under that LANG would have it, until dropped.
class DefaultLocale {
public:
    explicit DefaultLocale(const char* name)
    {
        UErrorCode error = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), error);
    }
    ~DefaultLocale()
    {
        UErrorCode error = U_ZERO_ERROR;
        icu::Locale::setDefault(saved_, error);
    }
    DefaultLocale(const DefaultLocale&) = delete;
    DefaultLocale& operator=(const DefaultLocale&) = delete;

private:
    icu::Locale saved_ = icu::Locale::getDefault();
};

} // namespace

TEST(UnicodeText, UpperCaseIsTheDefaultMappingWhateverLocaleTheProcessRunsIn)
{
    struct Case {
        const char* given;
        const char* expected;
    };
    const Case cases[] = {
        {"i", "I"},                                           // not the Turkish dotted capital
        {"i\u0307", "I\u0307"},                               // the dot stays: no Lithuanian rule
        {"\u03AC\u03B9", "\u0386\u0399"},                     // the accent stays: no Greek rule
        {"\u0250", "\u2C6F"},                                 // two bytes become three
        {"\u0131\u017F", "IS"},                               // ... or one
        {"\u1FB3", "\u0391\u0399"},                           // full upper case, not title case
        {"\u0345", "\u0399"},                                 // a combining mark
        {"\U00010597", "\U00010570"},                         // Vithkuqi, new in Unicode 14
        {"\u0130\u01C4", "\u0130\u01C4"},                     // already upper case
        {"\u0378\uFFFF\U0010FFFF", "\u0378\uFFFF\U0010FFFF"}, // unassigned, noncharacters
    };
    for (const char* locale : {"tr", "lt", "el", "en_US"}) {
        const DefaultLocale in(locale);
        for (const auto& c : cases)
            EXPECT_EQ(to_upper_full(c.given), c.expected) << locale << " " << c.given;
    }
}
