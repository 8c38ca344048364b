/*
 * Checks parse_hex against a table. One to eight hexadecimal digits of either case give their
 * value. Empty input, more than eight digits, signs, prefixes, spaces, an embedded NUL, non-ASCII
 * bytes or any other character give nullopt.
 */
#include "vexmoor/hex.hpp"

#include <gtest/gtest.h>

using vexmoor::parse_hex;

TEST(Hex, TakesDigitsOfEitherCaseAndNothingElse)
{
    struct Case {
        std::string_view digits;
        std::optional<std::uint32_t> value;
    };
    const Case cases[] = {
        {"0", 0x0},
        {"9", 0x9},
        {"a", 0xA},
        {"F", 0xF},
        {"5f", 0x5F},
        {"5F", 0x5F},
        {"dEaD", 0xDEAD},
        {"00e9", 0xE9},
        {"ffffffff", 0xFFFFFFFF},
        {"", std::nullopt},
        {"123456789", std::nullopt}, // more than 32 bits
        // the characters on either side of each digit range
        {"/", std::nullopt},
        {":", std::nullopt},
        {"@", std::nullopt},
        {"G", std::nullopt},
        {"`", std::nullopt},
        {"g", std::nullopt},
        {"1g", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {"0x1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {std::string_view("1\0", 2), std::nullopt},
        {"\xef\xbc\x91", std::nullopt}, // a full-width digit one
    };
    // Quoting the input makes empty and space-bearing cases visible in failure output.
    for (const auto& c : cases)
        EXPECT_EQ(parse_hex(c.digits), c.value) << '"' << c.digits << '"';
}
