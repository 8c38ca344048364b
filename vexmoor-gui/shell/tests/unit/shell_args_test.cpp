/*
 * Table-tests shell::arg, which reads one typed value by key from a call's arguments, together
 * with the errors it gives. Each Case carries the wanted type as the active alternative of a
 * variant. read visits that variant, so the alternative's type decides which arg<T> runs. A
 * non-empty error field means the read must fail with the shell's prefix followed by that text.
 */
#include "vexmoor/shell/args.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <variant>

using namespace vexmoor;

namespace {

shell::Invocation call_with(std::string command, std::string_view args)
{
    // The resolver discards its settlement, since these tests only read arguments.
    return {std::move(command), nlohmann::json::parse(args), nullptr,
            shell::Resolver("x", [](shell::Settlement) {})};
}

using Value = std::variant<std::string, bool, std::uint64_t>;

struct Case {
    const char* args;
    const char* key;
    Value want;        // the type to read; the value when ok
    const char* error; // empty when the read succeeds
};

std::expected<Value, std::string> read(const shell::Invocation& call, const Case& c)
{
    return std::visit(
        [&]<class T>(const T&) -> std::expected<Value, std::string> {
            auto got = shell::arg<T>(call, c.key);
            if (!got)
                return std::unexpected(got.error());
            return Value(*got);
        },
        c.want);
}

} // namespace

TEST(ShellArgs, ReadsByKeyWithTheShellsErrors)
{
    const std::string prefix = "invalid arguments for command `connect`: ";
    // Lookup is case-sensitive, null is not a string, booleans must be JSON true or false, and
    // integers are accepted from 0 to 2^64-1, while 2^64, negatives, strings and any float, even
    // 10.0 or 1e3, are refused.
    const Case cases[] = {
        {R"({"symbol": "abat"})", "symbol", std::string("abat"), ""},
        {R"({"apiKey": ""})", "apiKey", std::string(""), ""},
        {R"({"symbol": 5})", "symbol", std::string(), "key `symbol` must be a string"},
        {R"({"symbol": null})", "symbol", std::string(), "key `symbol` must be a string"},
        {R"({})", "symbol", std::string(), "missing key `symbol`"},
        {R"({"Symbol": "x"})", "symbol", std::string(), "missing key `symbol`"},
        {R"({"visible": true})", "visible", true, ""},
        {R"({"enabled": false})", "enabled", false, ""},
        {R"({"enabled": "true"})", "enabled", false, "key `enabled` must be true or false"},
        {R"({"enabled": 1})", "enabled", false, "key `enabled` must be true or false"},
        {R"({"depth": 0})", "depth", std::uint64_t{0}, ""},
        {R"({"depth": 25})", "depth", std::uint64_t{25}, ""},
        {R"({"depth": 18446744073709551615})", "depth", std::uint64_t{18446744073709551615u}, ""},
        {R"({"depth": 18446744073709551616})", "depth", std::uint64_t{},
         "key `depth` must be a non-negative integer"},
        {R"({"depth": -1})", "depth", std::uint64_t{}, "key `depth` must be a non-negative integer"},
        {R"({"depth": 1.5})", "depth", std::uint64_t{}, "key `depth` must be a non-negative integer"},
        {R"({"depth": 10.0})", "depth", std::uint64_t{}, "key `depth` must be a non-negative integer"},
        {R"({"depth": 1e3})", "depth", std::uint64_t{}, "key `depth` must be a non-negative integer"},
        {R"({"depth": "10"})", "depth", std::uint64_t{}, "key `depth` must be a non-negative integer"},
        {R"({"depth": null})", "depth", std::uint64_t{}, "key `depth` must be a non-negative integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " " + c.key);
        auto got = read(call_with("connect", c.args), c);
        // Tests the first character, so an empty error string means the read must succeed.
        if (*c.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), prefix + c.error);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(ShellArgs, AcceptsNonNegativeSignedValuesBuiltInCode)
{
    // Arguments built in tests hold signed numbers; only their sign matters.
    shell::Invocation call{
        "set_depth", {{"depth", 20}, {"bad", -2}}, nullptr, shell::Resolver("x", [](auto) {})};
    // Values built in code are stored as signed integers; 20 is still read as uint64, and -2 is
    // refused because of its sign.
    EXPECT_EQ(shell::arg<std::uint64_t>(call, "depth"), 20u);
    EXPECT_FALSE(shell::arg<std::uint64_t>(call, "bad").has_value());
}
