#include "vexmoor/quic/connection.hpp"
#include "vexmoor/quic_url.hpp"

#include <gtest/gtest.h>
#include <optional>

using namespace vexmoor;
namespace ip = boost::asio::ip;

namespace {

// Answers every host with the given addresses (or error) and remembers what it was asked.
struct FakeResolver {
    // Either the address list or an error text, returned on every call.
    std::expected<std::vector<ip::address>, std::string> answer;
    // Set on each call, so has_value shows whether parse_quic_url resolved at all.
    std::optional<std::string> asked;

    // The lambda captures this, so the FakeResolver must outlive every use of the returned
    // resolver.
    HostResolver get()
    {
        return [this](const std::string& host, std::uint16_t) {
            asked = host;
            return answer;
        };
    }
};

struct Case {
    std::string url;
    std::string remote;      // ADDRESS:PORT, or empty for an error
    std::string server_name; // or the error text
    bool resolved = false;   // whether the resolver was asked
};

} // namespace

TEST(ParseQuicUrl, FollowsTheUrlRules)
{
    const std::vector<Case> cases{
        // Literal socket addresses: used as they are, named by the address's text.
        {"quic://127.0.0.1:4433", "127.0.0.1:4433", "127.0.0.1"},
        {"quic://[::1]:4433", "[::1]:4433", "::1"},
        {"quic://[2001:db8:0:0:0:0:0:1]:443", "[2001:db8::1]:443", "2001:db8::1"},
        {"quic://[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1", "::ffff:1.2.3.4"},
        {"quic://1.2.3.4:0", "1.2.3.4:0", "1.2.3.4"},
        // Address hosts that are not literal socket addresses: the host as written is the name.
        {"quic://1.2.3.4:+443", "1.2.3.4:443", "1.2.3.4"},
        {"quic://::1:4433", "[::1]:4433", "::1"},
        {"quic://0:0:0:0:0:0:0:1:80", "[::1]:80", "0:0:0:0:0:0:0:1"},
        // Names go to the resolver; its first answer is kept, whatever its family.
        {"quic://relay.example:4433", "10.0.0.7:4433", "relay.example", true},
        {"quic://relay.example:+4433", "10.0.0.7:4433", "relay.example", true},
        {"quic://01.2.3.4:4433", "10.0.0.7:4433", "01.2.3.4", true},
        {"quic://[::1]:+1", "10.0.0.7:1", "[::1]", true},
        {"quic://:4433", "10.0.0.7:4433", "", true},
        // Scheme.
        {"QUIC://relay.example:4433", "", "QUIC URL must start with quic://"},
        {" quic://relay.example:4433", "", "QUIC URL must start with quic://"},
        {"https://relay.example:4433", "", "QUIC URL must start with quic://"},
        {"", "", "QUIC URL must start with quic://"},
        // Port: split at the last colon, reasons told apart.
        {"quic://relay.example", "", "QUIC URL must include port: relay.example"},
        {"quic://", "", "QUIC URL must include port: "},
        {"quic://relay.example:", "", "Invalid port '': cannot parse integer from empty string"},
        {"quic://relay.example:65536", "", "Invalid port '65536': number too large to fit in target type"},
        {"quic://relay.example:99999999999999999999", "",
         "Invalid port '99999999999999999999': number too large to fit in target type"},
        {"quic://relay.example:-1", "", "Invalid port '-1': invalid digit found in string"},
        {"quic://relay.example:+", "", "Invalid port '+': invalid digit found in string"},
        {"quic://relay.example:-", "", "Invalid port '-': invalid digit found in string"},
        {"quic://relay.example:++1", "", "Invalid port '++1': invalid digit found in string"},
        {"quic://relay.example:4433/", "", "Invalid port '4433/': invalid digit found in string"},
        {"quic://relay.example:4433/path", "", "Invalid port '4433/path': invalid digit found in string"},
        {"quic://relay.example: 4433", "", "Invalid port ' 4433': invalid digit found in string"},
        {"quic://[::1]:4433:", "", "Invalid port '': cannot parse integer from empty string"},
    };
    for (const auto& c : cases) {
        // A new resolver for each case keeps asked from leaking between cases. Its first answer is
        // IPv4, so resolved cases give 10.0.0.7.
        FakeResolver resolver{
            .answer = std::vector<ip::address>{ip::make_address("10.0.0.7"), ip::make_address("::1")}};
        const auto target = parse_quic_url(c.url, resolver.get());
        if (c.remote.empty()) {
            ASSERT_FALSE(target) << c.url;
            // For error cases, server_name holds the expected error text.
            EXPECT_EQ(target.error(), c.server_name) << c.url;
        } else {
            // gtest builds the message after << only when the assertion fails, so error() is read
            // only when target holds one.
            ASSERT_TRUE(target) << c.url << ": " << target.error();
            EXPECT_EQ(quic::format_endpoint(target->remote), c.remote) << c.url;
            EXPECT_EQ(target->server_name, c.server_name) << c.url;
        }
        // The resolver must be called exactly for the cases marked resolved.
        EXPECT_EQ(resolver.asked.has_value(), c.resolved) << c.url;
    }
}

TEST(ParseQuicUrl, ReportsResolverFailuresAndEmptyAnswers)
{
    FakeResolver failing{.answer = std::unexpected(std::string("Name or service not known"))};
    // A resolver error is wrapped with the host's name.
    EXPECT_EQ(parse_quic_url("quic://nowhere.invalid:4433", failing.get()).error(),
              "DNS resolution failed for 'nowhere.invalid': Name or service not known");

    FakeResolver empty{.answer = std::vector<ip::address>{}};
    // An empty address list is an error of its own.
    EXPECT_EQ(parse_quic_url("quic://empty.example:4433", empty.get()).error(),
              "No addresses found for 'empty.example'");

    FakeResolver v6_first{
        .answer = std::vector<ip::address>{ip::make_address("2001:db8::5"), ip::make_address("10.0.0.7")}};
    const auto target = parse_quic_url("quic://dual.example:4433", v6_first.get());
    ASSERT_TRUE(target);
    // The first answer is kept even when it is IPv6 and an IPv4 address follows.
    EXPECT_EQ(quic::format_endpoint(target->remote), "[2001:db8::5]:4433");
}

TEST(ParseQuicUrl, UsesTheSystemResolverByDefault)
{
    // Relies on the system resolving localhost to a loopback address.
    const auto target = parse_quic_url("quic://localhost:4433");
    ASSERT_TRUE(target) << target.error();
    EXPECT_TRUE(target->remote.address().is_loopback());
    EXPECT_EQ(target->remote.port(), 4433);
    EXPECT_EQ(target->server_name, "localhost");

    using namespace std::string_literals;
    // The s literal keeps the embedded NUL; a plain string literal would end at it.
    const auto nul = parse_quic_url("quic://local\0host:4433"s);
    // The host is reported with its NUL intact.
    EXPECT_EQ(nul.error(), "DNS resolution failed for 'local\0host': host name contains a NUL byte"s);
}
