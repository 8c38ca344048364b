/*
 * Tests the bridge gate, semantic version parsing and the JSON texts handed to the page.
 * Permissions checks both the window name and the page URI before allowing the bridge, and allows
 * only listed shell operations. Version::parse must reject malformed input with one message that
 * quotes it. Replies and event batches must come out as well-formed JSON.
 */
#include "vexmoor/shell/bridge.hpp"
#include "vexmoor/shell/context.hpp"
#include "vexmoor/shell/permissions.hpp"

#include <gtest/gtest.h>

using namespace vexmoor;

TEST(ShellPermissions, OnlyTheLocalPageInTheGrantedWindowMayUseTheBridge)
{
    // Arguments are the granted window, the local origin and the allowed operations.
    const shell::Permissions permissions{"main", "vexmoor://localhost", {"window.close"}};
    struct Case {
        const char* window;
        const char* uri;
        bool allowed;
    };
    // A query or fragment is allowed, but the URI needs a path after the exact origin. A longer
    // host, another scheme, the bare origin or an empty string is refused.
    const Case cases[] = {
        {"main", "vexmoor://localhost/index.html", true},
        {"main", "vexmoor://localhost/sub/page.html?x=1#y", true},
        {"other", "vexmoor://localhost/index.html", false},
        {"main", "vexmoor://localhost.example.com/index.html", false},
        {"main", "vexmoor://localhost", false},
        {"main", "https://localhost/index.html", false},
        {"main", "about:blank", false},
        {"main", "", false},
    };
    for (const auto& c : cases) {
        auto got = permissions.check_page(c.window, c.uri);
        EXPECT_EQ(got.has_value(), c.allowed) << c.window << " " << c.uri;
        // Every refusal gives the same text, whatever the reason.
        if (!got) {
            EXPECT_EQ(got.error(), "the script bridge is not available to this page");
        }
    }
}

TEST(ShellPermissions, ShellOperationsOutsideTheGrantAreRefused)
{
    const shell::Permissions permissions{"main", "vexmoor://localhost", {"window.close", "window.set_title"}};
    EXPECT_TRUE(permissions.check_operation("window.close").has_value());
    EXPECT_TRUE(permissions.check_operation("window.set_title").has_value());
    // Matching is case-sensitive, so "window.Close" is refused, and an empty name is refused too.
    for (const char* refused : {"window.minimize", "window.set_size", "window.Close", ""}) {
        auto got = permissions.check_operation(refused);
        ASSERT_FALSE(got.has_value()) << refused;
        EXPECT_EQ(got.error(), std::string("shell operation `") + refused + "` is not permitted");
    }
}

TEST(ShellVersion, ParsesSemanticVersions)
{
    // A missing pre-release or build part parses as an empty string.
    EXPECT_EQ(shell::Version::parse("0.1.0"), (shell::Version{0, 1, 0, "", ""}));
    EXPECT_EQ(shell::Version::parse("10.20.30-rc.1+build.7"),
              (shell::Version{10, 20, 30, "rc.1", "build.7"}));
    EXPECT_EQ(shell::Version::parse("1.0.0+exp-sha.5"), (shell::Version{1, 0, 0, "", "exp-sha.5"}));
    // Refused input covers missing or extra parts, a leading zero, a non-digit, an empty trailing
    // or inner identifier, a sign, trailing space and a number too large to fit.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1..3",
                            "1.2.3-a..b", "-1.2.3", "1.2.3 ", "99999999999999999999.0.0"}) {
        auto got = shell::Version::parse(bad);
        ASSERT_FALSE(got.has_value()) << bad;
        EXPECT_EQ(got.error(), std::string("invalid version `") + bad + "`");
    }
}

TEST(ShellBridge, TextsHandedToThePageAreWellFormed)
{
    // A successful value is inserted as raw JSON, while an error string is escaped as a JSON
    // string.
    EXPECT_EQ(shell::reply_json(shell::Settlement("{\"a\":1}")), R"({"ok":true,"value":{"a":1}})");
    EXPECT_EQ(shell::reply_json(std::unexpected("say \"no\"")), R"({"ok":false,"error":"say \"no\""})");
    // Event names are JSON strings inside the batch, never script text of their own; one batch
    // carries the events in order, as the one argument of a function whose body never changes.
    const shell::PageEvent batch[] = {{"a\"b", *shell::JsonText::check("[1]")},
                                      {"depth-status", *shell::JsonText::check(R"("x")")}};
    // Each event becomes a [name, payload] pair: the name is escaped, and the checked payload goes
    // in unchanged.
    EXPECT_EQ(shell::events_batch(batch), R"([["a\"b",[1]],["depth-status","x"]])");
    // The body looks up the dispatcher when it runs and does nothing if the page has not set one.
    EXPECT_EQ(shell::events_function_body(),
              "const dispatch = window.__VEXMOOR_DISPATCH__; if (dispatch) dispatch(batch);");
    const auto script = shell::bridge_script();
    // The bridge exposes a frozen object holding only invoke and listen.
    EXPECT_NE(script.find("Object.freeze({ invoke, listen })"), std::string::npos);
    EXPECT_NE(script.find("\"__VEXMOOR__\""), std::string::npos);
}
