// A peer's text in an error text: only well-formed UTF-8 and printable ASCII stay as they are.
#include "quic/text.hpp"

#include <gtest/gtest.h>
#include <string>

using vexmoor::quic::detail::printable;

TEST(QuicText, WritesControlsAndBadBytesAsEscapes)
{
    struct Case {
        std::string peer, shown;
    };
    const Case cases[] = {
        {"", ""},
        {"maintenance window", "maintenance window"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x88"},
        {"a\nb\x7f", "a\\x0ab\\x7f"},
        {std::string("\0", 1), "\\x00"},
        {"\xc2\x85", "\xc2\x85"}, // a C1 control is a well-formed character
        {"\xff", "\\xff"},
        {"\xc0\xaf", "\\xc0\\xaf"},                         // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},       // above U+10FFFF
        {"ok\xe2\x82", "ok\\xe2\\x82"},                     // cut short
        {"\xe2\x82\xe2\x82\xac", "\\xe2\\x82\xe2\x82\xac"}, // the next character starts again
    };
    for (const auto& c : cases)
        EXPECT_EQ(printable(c.peer), c.shown) << c.peer;
}
