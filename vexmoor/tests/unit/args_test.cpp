/*
 * Tests parse_args through a helper that builds argv from strings. Accepted cases apply their
 * expected changes to fallback_args() and compare the whole Args, so any field a case does not
 * mention must keep its default. Rejected cases need only yield a ParseError. Further tests check
 * that the first help request or error read left to right decides, the default values, the order
 * and text of the help, and that the usage line names the executable file.
 */
#include "vexmoor/args.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using vexmoor::Args;

namespace {

vexmoor::ParseResult parse(std::vector<std::string> args, std::string exe = "/opt/bin/vexmoor-gui")
{
    // argv[0] is the executable path. The c_str pointers stay valid because args and exe live
    // until parse_args returns.
    std::vector<const char*> argv{exe.c_str()};
    for (const auto& arg : args)
        argv.push_back(arg.c_str());
    return vexmoor::parse_args(static_cast<int>(argv.size()), argv.data());
}

std::string describe(const vexmoor::ParseResult& result)
{
    if (std::holds_alternative<Args>(result))
        return "Args";
    if (const auto* help = std::get_if<vexmoor::HelpRequest>(&result))
        return "help: " + help->text;
    return "error: " + std::get<vexmoor::ParseError>(result).message;
}

struct Accepted {
    std::vector<std::string> args;
    std::function<void(Args&)> expect; // applied to fallback_args()
};

// Without this, gtest would print each parameter as raw bytes; here it prints the argument list.
void PrintTo(const Accepted& accepted, std::ostream* out)
{
    *out << testing::PrintToString(accepted.args);
}

class ArgsAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(ArgsAccepted, GivesTheseValues)
{
    const auto result = parse(GetParam().args);
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << describe(result);
    Args expected = vexmoor::fallback_args();
    GetParam().expect(expected);
    EXPECT_EQ(std::get<Args>(result), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ArgsAccepted,
    testing::Values(Accepted{{}, [](Args&) {}},
                    Accepted{{"ABAT", "--depth", "20"},
                             [](Args& a) {
                                 a.symbol = "ABAT";
                                 a.depth = 20;
                             }},
                    Accepted{{" abat "}, [](Args& a) { a.symbol = " abat "; }},
                    Accepted{{"--depth", "0"}, [](Args& a) { a.depth = 0; }},
                    Accepted{{"--depth", "500"}, [](Args& a) { a.depth = 500; }},
                    Accepted{{"--depth=+18446744073709551615"},
                             [](Args& a) { a.depth = 18446744073709551615u; }},
                    Accepted{{"--depth", "010"}, [](Args& a) { a.depth = 10; }},
                    Accepted{{"--port", "65535"}, [](Args& a) { a.port = 65535; }},
                    Accepted{{"--port", "+80"}, [](Args& a) { a.port = 80; }},
                    Accepted{{"--port=-0"}, [](Args& a) { a.port = 0; }},
                    Accepted{{"--client-id=-5"}, [](Args& a) { a.client_id = -5; }},
                    Accepted{{"--client-id=-2147483648", "--ibkr-rows", "2147483647"},
                             [](Args& a) {
                                 a.client_id = -2147483648;
                                 a.ibkr_rows = 2147483647;
                             }},
                    Accepted{{"--luld-enabled", "--chart", "--direct"},
                             [](Args& a) { a.luld_enabled = a.chart = a.direct = true; }},
                    Accepted{{"--remote", ""}, [](Args& a) { a.remote = ""; }},
                    Accepted{{"--remote=", "ABAT"},
                             [](Args& a) {
                                 a.remote = "";
                                 a.symbol = "ABAT";
                             }},
                    Accepted{{"--remote=-x", "--api-key", "k=1"},
                             [](Args& a) {
                                 a.remote = "-x";
                                 a.api_key = "k=1";
                             }},
                    Accepted{{"--api-key", ""}, [](Args& a) { a.api_key = ""; }},
                    Accepted{{"--protocol", "direct"}, [](Args& a) { a.protocol = "direct"; }},
                    Accepted{{"--host", "10.0.0.2", "--quic-url", "quic://[::1]:9", "--log-level", "warn",
                              "--log-file", "-"},
                             [](Args& a) {
                                 a.host = "10.0.0.2";
                                 a.quic_url = "quic://[::1]:9";
                                 a.log_level = "warn";
                                 a.log_file = "-";
                             }},
                    Accepted{{"--remote", "[a,b]"}, [](Args& a) { a.remote = "[a,b]"; }},
                    Accepted{{"--", "--depth"}, [](Args& a) { a.symbol = "--depth"; }},
                    Accepted{{"--depth", "7", "--", "-5"},
                             [](Args& a) {
                                 a.depth = 7;
                                 a.symbol = "-5";
                             }},
                    Accepted{{"\xc3\xa9t\xc3\xa9"}, [](Args& a) { a.symbol = "\xc3\xa9t\xc3\xa9"; }}));

class ArgsRejected : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ArgsRejected, IsAParseError)
{
    const auto result = parse(GetParam());
    EXPECT_TRUE(std::holds_alternative<vexmoor::ParseError>(result)) << describe(result);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ArgsRejected,
    testing::Values(
        // numbers: decimal only, in range
        std::vector<std::string>{"--depth", "-3"}, std::vector<std::string>{"--depth=-3"},
        std::vector<std::string>{"--depth", "1.5"}, std::vector<std::string>{"--depth", "abc"},
        std::vector<std::string>{"--depth", "0x10"}, std::vector<std::string>{"--depth", " 5"},
        std::vector<std::string>{"--depth", "+"}, std::vector<std::string>{"--depth="},
        std::vector<std::string>{"--depth", "18446744073709551616"}, std::vector<std::string>{"--depth=-0"},
        std::vector<std::string>{"--port", "65536"}, std::vector<std::string>{"--port=-1"},
        std::vector<std::string>{"--port", "0x50"}, std::vector<std::string>{"--port", "+-1"},
        std::vector<std::string>{"--client-id=2147483648"},
        std::vector<std::string>{"--ibkr-rows=-2147483649"},
        // a separate value that starts with a dash is an option, not a value
        std::vector<std::string>{"--client-id", "-5"}, std::vector<std::string>{"--remote", "--chart"},
        std::vector<std::string>{"--remote"},
        // flags take no value
        std::vector<std::string>{"--luld-enabled=true"}, std::vector<std::string>{"--chart=false"},
        std::vector<std::string>{"--help=1"},
        // twice given
        std::vector<std::string>{"--depth", "1", "--depth", "2"},
        std::vector<std::string>{"--chart", "--chart"},
        std::vector<std::string>{"--remote=a", "--remote", "a"},
        // no such option
        std::vector<std::string>{"--version"}, std::vector<std::string>{"-V"}, std::vector<std::string>{"-5"},
        std::vector<std::string>{"--Depth", "3"}, std::vector<std::string>{"--dep", "3"},
        std::vector<std::string>{"---depth", "3"},
        // one positional only
        std::vector<std::string>{"ABAT", "MSFT"}, std::vector<std::string>{"ABAT", "--", "MSFT"},
        // not UTF-8: a bare continuation byte, an overlong slash, a surrogate
        std::vector<std::string>{"\x80"}, std::vector<std::string>{"--remote", "\xc0\xaf"},
        std::vector<std::string>{"--remote=\xed\xa0\x80"}));

// The first help option or error decides, read left to right.
TEST(Args, HelpAndErrorsInArgumentOrder)
{
    EXPECT_TRUE(std::holds_alternative<vexmoor::HelpRequest>(parse({"-h"})));
    EXPECT_TRUE(std::holds_alternative<vexmoor::HelpRequest>(parse({"ABAT", "--depth", "3", "--help"})));
    // Help comes first here, so the later bad port and the stray byte are never judged.
    EXPECT_TRUE(std::holds_alternative<vexmoor::HelpRequest>(parse({"--help", "--port", "99999", "\xff"})));
    EXPECT_TRUE(std::holds_alternative<vexmoor::ParseError>(parse({"--port", "99999", "--help"})));
    EXPECT_TRUE(std::holds_alternative<vexmoor::ParseError>(parse({"--bogus", "--help"})));
    // The second positional is an error reached before -h.
    EXPECT_TRUE(std::holds_alternative<vexmoor::ParseError>(parse({"A", "B", "-h"})));
    // After "--", even "--help" is taken as the symbol.
    const auto positional = parse({"--", "--help"});
    ASSERT_TRUE(std::holds_alternative<Args>(positional)) << describe(positional);
    EXPECT_EQ(std::get<Args>(positional).symbol, "--help");
}

TEST(Args, FallbackHoldsTheDefaults)
{
    const Args a = vexmoor::fallback_args();
    EXPECT_EQ(a.symbol, std::nullopt);
    EXPECT_EQ(a.api_key, std::nullopt);
    EXPECT_EQ(a.port, 30401);
    EXPECT_EQ(a.client_id, 1100);
    EXPECT_EQ(a.ibkr_rows, 10);
    EXPECT_EQ(a.depth, 15u);
    EXPECT_FALSE(a.luld_enabled || a.chart || a.direct);
    EXPECT_TRUE(a.remote.starts_with("wss://") && a.remote.ends_with("/api/ws/l2")) << a.remote;
    // Being longer than the bare scheme and path means the host part has at least one character.
    EXPECT_GT(a.remote.size(), std::string("wss:///api/ws/l2").size());
    EXPECT_TRUE(a.quic_url.starts_with("quic://") && a.quic_url.ends_with(":4433")) << a.quic_url;
    EXPECT_EQ(a.remote.substr(6, a.remote.size() - 16), a.quic_url.substr(7, a.quic_url.size() - 12));
    EXPECT_FALSE(a.host.empty());
    EXPECT_EQ(a.protocol, "ws");
    EXPECT_EQ(a.log_level, "info");
    EXPECT_EQ(a.log_file, "/tmp/vexmoor-tui.log");
}

std::string help_text()
{
    const auto result = parse({"--help"});
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. On failure the text is empty, and the finds that follow fail too.
    EXPECT_TRUE(std::holds_alternative<vexmoor::HelpRequest>(result)) << describe(result);
    const auto* help = std::get_if<vexmoor::HelpRequest>(&result);
    return help ? help->text : std::string();
}

// The line of the help that mentions `needle`, or "" when none does.
std::string line_with(const std::string& text, const std::string& needle)
{
    const auto at = text.find(needle);
    if (at == std::string::npos)
        return {};
    // When needle is on the first line, rfind gives npos and npos + 1 wraps to 0. When it is on
    // the last line, find gives npos and substr runs to the end.
    const auto begin = text.rfind('\n', at) + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

TEST(Args, HelpListsEverythingInOrder)
{
    const std::string text = help_text();
    const Args d = vexmoor::fallback_args();
    // Each entry must appear after the previous one.
    const std::vector<std::string> in_order = {
        "Level II market depth viewer",
        "Usage: vexmoor-gui [OPTIONS] [SYMBOL]",
        "SYMBOL",
        "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted",
        "--host HOST",
        "IBKR host [default: " + d.host + "]",
        "--port PORT",
        "IBKR port [default: 30401]",
        "--client-id CLIENT_ID",
        "IBKR client ID [default: 1100]",
        "--ibkr-rows IBKR_ROWS",
        "Number of depth rows to request from IBKR [default: 10]",
        "--depth DEPTH",
        "Initial display depth (runtime-adjustable with +/- keys) [default: 15]",
        "--luld-enabled",
        "Enable LULD price band display on startup",
        "--chart",
        "Enable price chart on startup",
        "--remote REMOTE",
        "Remote WebSocket URL for L2 relay [default: " + d.remote + "]",
        "--api-key API_KEY",
        "API key for brenvolt-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL as "
        "?api_key=<key>",
        "--direct",
        "Connect directly to IBKR TWS/Gateway instead of via the brenvolt-api relay. Use this when the relay "
        "is unavailable",
        "--quic-url QUIC_URL",
        "QUIC URL for L2 relay (quic://host:port) [default: " + d.quic_url + "]",
        "--protocol PROTOCOL",
        "Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR) [default: ws]",
        "--log-level LOG_LEVEL",
        "Log level (trace, debug, info, warn, error) [default: info]",
        "--log-file LOG_FILE",
        "Log file path [default: /tmp/vexmoor-tui.log]",
        "-h,--help",
        "Print help",
    };
    // Each search starts after the end of the previous piece, so the pieces must appear in this
    // order without overlapping.
    std::size_t from = 0;
    for (const auto& piece : in_order) {
        const auto at = text.find(piece, from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << piece << "\n" << text;
        from = at + piece.size();
    }
    // Flags, the positional and the key show no default; nothing else is offered.
    for (const char* bare :
         {"--luld-enabled", "--chart", "--direct", "?api_key=<key>", "omitted", "Print help"})
        EXPECT_EQ(line_with(text, bare).find("[default"), std::string::npos) << line_with(text, bare);
    // The parser offers no version option, and the help must not mention one.
    EXPECT_EQ(text.find("--version"), std::string::npos);
    EXPECT_EQ(text.find("-V"), std::string::npos);
}

TEST(Args, UsageNamesTheExecutableFile)
{
    // The usage line takes the file name after the last slash and keeps its blank: "relay viewer".
    const auto result = parse({"-h"}, "./build/relay viewer");
    ASSERT_TRUE(std::holds_alternative<vexmoor::HelpRequest>(result));
    EXPECT_NE(std::get<vexmoor::HelpRequest>(result).text.find("Usage: relay viewer [OPTIONS] [SYMBOL]"),
              std::string::npos);
}

} // namespace
