/*
 * Tests that parse_saved_settings reads settings text and that format_settings_file writes it.
 * Text is accepted as one JSON object, or as a four-element array ordered remote, api_key,
 * protocol, quic_url. Anything else, including bad JSON, invalid UTF-8 or a known member given
 * twice, gives no settings. The writer emits a fixed layout, with the key added last only when
 * passed. The last test checks that what is written parses back to the same values.
 */
#include "vexmoor/gui/settings_format.hpp"

#include <gtest/gtest.h>
#include <string>

using vexmoor::gui::format_settings_file;
using vexmoor::gui::parse_saved_settings;
using vexmoor::gui::SavedSettings;

namespace {

// Gives "levels" opening brackets, then as many closing ones. For 2 that is "[[]]".
std::string nested_arrays(int levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

struct Readable {
    std::string text;
    SavedSettings expected;
};

// Gives each parameter a readable name in test output: the text being parsed.
void PrintTo(const Readable& readable, std::ostream* out)
{
    *out << testing::PrintToString(readable.text);
}

class SettingsText : public testing::TestWithParam<Readable> {};

TEST_P(SettingsText, Reads)
{
    const auto settings = parse_saved_settings(GetParam().text);
    ASSERT_TRUE(settings.has_value()) << GetParam().text;
    EXPECT_EQ(*settings, GetParam().expected);
}

// Each entry pairs the text with the settings it must yield. Members left out stay unset.
INSTANTIATE_TEST_SUITE_P(
    Valid, SettingsText,
    testing::Values(
        Readable{R"({"remote": ""})", {.remote = ""}},
        Readable{R"({"remote": null, "protocol": "quic"})", {.protocol = "quic"}}, Readable{"{}", {}},
        Readable{" \t\r\n{\"quic_url\":\"q\",\"api_key\":\"k\",\"protocol\":\"p\",\"remote\":\"r\"}\n\t ",
                 {"r", "k", "p", "q"}},
        Readable{R"(["r", null, "quic", "q"])", {.remote = "r", .protocol = "quic", .quic_url = "q"}},
        Readable{R"([null, null, null, null])", {}},
        // Unknown members are skipped whatever valid JSON they hold, repeated names included.
        Readable{
            R"({"x": {"a": [1, -2.5e+3, 0, 1E9, true, false, null, "s\u00e9\ud800\"\\"]}, "remote": "r",)"
            R"( "y": [], "x": {}, "REMOTE": 5})",
            {.remote = "r"}},
        Readable{"{\"deep\": " + nested_arrays(126) + ", \"api_key\": \"k\"}", {.api_key = "k"}},
        // Escapes are decoded, in member names too.
        Readable{R"({"\u0072emote": "a\"b\\c\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00\u0000"})",
                 {.remote = std::string("a\"b\\c/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80\0", 19)}},
        Readable{R"({"remote": "\u00C9\uD83D\uDe00\u004a"})", {.remote = "\xc3\x89\xf0\x9f\x98\x80J"}},
        Readable{"{\"remote\": \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"}",
                 {.remote = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f"}}));

// Each string must give no settings at all, not a partial result.
class BrokenSettingsText : public testing::TestWithParam<std::string> {};

TEST_P(BrokenSettingsText, IsNoSettings)
{
    EXPECT_EQ(parse_saved_settings(GetParam()), std::nullopt) << GetParam();
}

// Text that JSON allows but the format does not is rejected too, such as a leading BOM or a
// trailing form feed.
INSTANTIATE_TEST_SUITE_P(
    Invalid, BrokenSettingsText,
    testing::Values(
        // not one object or four-element array
        "", "  \n", "null", R"("remote")", "42", "true", "[]", R"(["a", "b", "c"])",
        R"(["a", "b", "c", "d", "e"])", R"(["a", 1, "c", "d"])", R"(["a", ["b"], "c", "d"])",
        // known member neither string nor null, or given twice
        R"({"remote": 1})", R"({"remote": true})", R"({"remote": {}})", R"({"protocol": ["ws"]})",
        R"({"remote": "a", "remote": "b"})", R"({"api_key": null, "api_key": null})",
        R"({"remote": "a", "\u0072emote": "b"})",
        // text around the value
        "\xef\xbb\xbf{}", R"({"remote": "a"} x)", R"({"remote": "a"}{})", "{} // note", "{}\f",
        // not UTF-8, also where the member would be skipped
        "{\"remote\": \"\xff\"}", "{\"x\": \"\xc0\xaf\"}", "{\"x\": \"\xed\xa0\x80\"}",
        // JSON syntax
        R"({"remote": "a",})", R"({"remote" "a"})", R"({'remote': 'a'})", R"({remote: "a"})", R"({"x": 01})",
        R"({"x": 1.})", R"({"x": .5})", R"({"x": +1})", R"({"x": -})", R"({"x": 1e})", R"({"x": tru})",
        R"({"x": NaN})", R"({"x": [1,]})", R"({"x": [1 2]})", R"({"remote": "a)", R"({"remote": "a")",
        "{\"remote\": \"a\nb\"}", "{\"x\": \"\t\"}", R"({"x": "\x"})", R"({"x": "\u12"})",
        R"({"x": "\u12g4"})",
        // a member's text must be real text
        R"({"remote": "\ud800"})", R"({"remote": "\udc00"})", R"({"remote": "\ud800\u0041"})",
        R"({"\ud800": 1})",
        // nesting: the top-level object is level one
        "{\"deep\": " + nested_arrays(127) + "}", "{\"deep\": " + nested_arrays(100000) + "}"));

// Members are written in the order remote, protocol, quic_url, with two-space indent and no
// trailing newline.
TEST(SettingsFileText, HasTheFixedLayout)
{
    EXPECT_EQ(format_settings_file("wss://relay/api/ws/l2", "ws", "quic://relay:4433"),
              "{\n  \"remote\": \"wss://relay/api/ws/l2\",\n  \"protocol\": \"ws\",\n"
              "  \"quic_url\": \"quic://relay:4433\"\n}");
    EXPECT_EQ(format_settings_file("", "", ""),
              "{\n  \"remote\": \"\",\n  \"protocol\": \"\",\n  \"quic_url\": \"\"\n}");
    // The key goes only when passed as the fourth argument, and it is added last.
    const std::string kept = format_settings_file("r", "ws", "q", "k\"ey");
    EXPECT_EQ(kept, "{\n  \"remote\": \"r\",\n  \"protocol\": \"ws\",\n  \"quic_url\": \"q\",\n"
                    "  \"api_key\": \"k\\\"ey\"\n}");
    EXPECT_EQ(parse_saved_settings(kept),
              (SavedSettings{.remote = "r", .api_key = "k\"ey", .protocol = "ws", .quic_url = "q"}));
}

TEST(SettingsFileText, EscapesOnlyWhatJsonRequires)
{
    struct Case {
        std::string raw;
        std::string written;
    };
    const Case cases[] = {
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"/\x7f\xc3\xa9\xf0\x9f\x98\x80", "\"/\x7f\xc3\xa9\xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        const std::string text = format_settings_file(c.raw, "ws", "q");
        // The text up to the first ",\n" is the remote line, so only that value is compared.
        EXPECT_EQ(text.substr(0, text.find(",\n")), "{\n  \"remote\": " + c.written) << c.written;
    }
}

TEST(SettingsFileText, ReadsBackWhatWasWritten)
{
    std::string every_control;
    // Every control character from 0x00 to 0x1F goes into one value.
    for (char c = 0; c < 0x20; ++c)
        every_control += c;
    const std::string values[] = {"", "wss://h/x?api_key=\"q\"&p=C:\\dir", every_control,
                                  "\xc3\xa9\xf0\x9f\x98\x80\x7f/", "\\u0041"};
    for (const auto& value : values) {
        const auto read = parse_saved_settings(format_settings_file(value, value + "p", "q" + value));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, (SavedSettings{.remote = value, .protocol = value + "p", .quic_url = "q" + value}));
    }
}

} // namespace
