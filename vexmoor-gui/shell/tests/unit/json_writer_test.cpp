/*
 * Checks the text JsonWriter produces and what JsonText::check accepts: float formatting, string
 * escaping, member order, failure on invalid UTF-8, and the rule that checked text holds exactly
 * one JSON value. number_text writes a single number and returns the text taken from the writer,
 * so each float case compares that one value.
 */
#include "vexmoor/shell/json_writer.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

using vexmoor::shell::JsonText;
using vexmoor::shell::JsonWriter;

namespace {

std::string number_text(double value)
{
    JsonWriter json;
    json.number(value);
    return std::move(json).take()->text();
}

} // namespace

TEST(JsonWriter, FloatsTakeTheShortestFormThatReadsBackAndNonFiniteOnesAreNull)
{
    EXPECT_EQ(number_text(0.1), "0.1");
    EXPECT_EQ(number_text(12.5), "12.5");
    EXPECT_EQ(number_text(100.0), "100");
    EXPECT_EQ(number_text(-0.0), "-0");
    EXPECT_EQ(number_text(1e21), "1e+21");
    EXPECT_EQ(number_text(5e-324), "5e-324");
    EXPECT_EQ(number_text(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(number_text(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(number_text(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(number_text(-std::numeric_limits<double>::infinity()), "null");

    // A fixed seed keeps the 2000 random bit patterns the same on every run. NaN and infinities
    // are skipped because they are written as null. Every other value must read back through
    // strtod as the identical double.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        double value;
        const std::uint64_t bits = rng();
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value))
            continue;
        const std::string text = number_text(value);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    }
}

TEST(JsonWriter, TextsUseTheStandardEscapingAndMembersKeepTheirOrder)
{
    JsonWriter json;
    json.begin_object()
        .key("z")
        .string("a\"b\\c\b\f\n\r\t\x01\x1f\x7f/")
        .key("a")
        .string("\u00E9\u2028\U0001F600")
        .key("list")
        .begin_array()
        .integer(std::int64_t{-3})
        .begin_array()
        .end_array()
        .begin_object()
        .end_object()
        .boolean(true)
        .null()
        .integer(std::uint64_t{18446744073709551615u})
        .end_array()
        .key("empty")
        .string_or_null(std::nullopt)
        .key("n")
        .number_or_null(2.0)
        .end_object();
    EXPECT_EQ(std::move(json).take()->text(),
              "{\"z\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\",\"a\":\"\u00E9\u2028\U0001F600\","
              "\"list\":[-3,[],{},true,null,18446744073709551615],\"empty\":null,\"n\":2}");
}

TEST(JsonWriter, TextThatIsNotUtf8FailsTheWholeText)
{
    JsonWriter json;
    json.begin_object()
        .key("exchange")
        .string("NS\xFF"
                "DQ")
        .key("ok")
        .string("fine")
        .end_object();
    // The later key is still accepted, but the writer is already failed.
    EXPECT_FALSE(json.ok());
    auto text = std::move(json).take();
    ASSERT_FALSE(text);
    // Byte 2 is the zero-based offset of 0xFF within the string "NS\xFFDQ", after 'N' and 'S'.
    EXPECT_EQ(text.error(), "text is not valid UTF-8 at byte 2");
}

TEST(JsonText, ACheckedTextIsExactlyOneJsonValue)
{
    for (const std::string good : {"null", "\"\"", "1.5", R"({"a":[1,{"b":null}]})"})
        EXPECT_EQ(JsonText::check(good).value().text(), good);
    for (const std::string bad : {"", "{\"a\":", "alert(1)", "1 2", "{} x", "\"\xff\""})
        EXPECT_FALSE(JsonText::check(bad).has_value()) << bad;
    // Unlike check, from replaces the invalid byte with U+FFFD (EF BF BD) instead of failing.
    EXPECT_EQ(JsonText::from(nlohmann::json{{"s", "\xff"}}).text(), "{\"s\":\"\xEF\xBF\xBD\"}");
}
