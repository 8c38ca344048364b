// The ten commands as the page calls them, through the headless shell, against a relay that is
// nowhere: sessions start (their clients retry a refused port), events and titles come out.
#include "core_harness.hpp"
#include "home_variable.hpp"
#include "vexmoor/gui/app_state.hpp"
#include "vexmoor/rt/runtime.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

using namespace vexmoor;
using namespace vexmoor::gui;
using namespace vexmoor::gui::test;
using namespace std::chrono_literals;
using vexmoor::test::HomeVariable;

namespace {

// Builds the failure side of a call result, so expected errors compare directly with what call and
// post return.
std::unexpected<std::string> error(std::string text)
{
    return std::unexpected(std::move(text));
}

// The get_state reply of a default harness, compared byte for byte, so field order and spacing
// must match exactly.
constexpr const char* initial_state =
    R"({"symbol":null,"connected":false,"depth":15,"ibkr_rows":10,)"
    R"("company_info":null,"stats_visible":true,"always_on_top":false,"relay_link":null})";

// Awaits the lock and moves the guard onto the heap, so it outlives the coroutine and can be
// handed back to the test thread.
template <class T>
Awaitable<std::unique_ptr<typename rt::Mutex<T>::Guard>> lock_field(rt::Mutex<T>& field)
{
    co_return std::make_unique<typename rt::Mutex<T>::Guard>(co_await field.lock());
}

// Holds one of the state's locks from the test thread, as a slow task would.
template <class T>
std::unique_ptr<typename rt::Mutex<T>::Guard> hold(CoreHarness& core, rt::Mutex<T>& field)
{
    // core.run drives the coroutine to completion; the lock stays held until the returned guard is
    // destroyed.
    return core.run(lock_field(field));
}

template <class T>
bool empty_slot(CoreHarness& core, rt::Mutex<std::optional<T>>& slot)
{
    // The guard is a temporary, so the slot is locked only for this one check.
    return !(*hold(core, slot))->has_value();
}

} // namespace

// Each malformed call must fail with its exact message; the checks afterwards prove none of them
// changed state, settings, events, window operations or the depth refresh flag.
TEST(Commands, BadArgumentsAreRefusedNamingCommandAndKeyAndChangeNothing)
{
    CoreHarness core;
    struct Case {
        const char* call; // as the bridge posts it
        const char* error;
    };
    // A missing symbol is reported before a bad depth, keys are case-sensitive, save_settings
    // wants camelCase keys, and command names must match exactly, trailing space included.
    const Case cases[] = {
        {R"({"cmd":"connect","args":{}})", "invalid arguments for command `connect`: missing key `symbol`"},
        {R"({"cmd":"connect","args":{"depth":"x"}})",
         "invalid arguments for command `connect`: missing key `symbol`"},
        {R"({"cmd":"connect","args":{"symbol":5,"depth":20}})",
         "invalid arguments for command `connect`: key `symbol` must be a string"},
        {R"({"cmd":"connect","args":{"symbol":"abat"}})",
         "invalid arguments for command `connect`: missing key `depth`"},
        {R"({"cmd":"connect","args":{"symbol":"abat","depth":-1}})",
         "invalid arguments for command `connect`: key `depth` must be a non-negative integer"},
        {R"({"cmd":"connect","args":{"symbol":"abat","depth":20.0}})",
         "invalid arguments for command `connect`: key `depth` must be a non-negative integer"},
        {R"({"cmd":"connect","args":{"symbol":"abat","depth":2e1}})",
         "invalid arguments for command `connect`: key `depth` must be a non-negative integer"},
        {R"({"cmd":"connect","args":{"symbol":"abat","depth":18446744073709551616}})",
         "invalid arguments for command `connect`: key `depth` must be a non-negative integer"},
        {R"({"cmd":"connect","args":{"symbol":"abat","depth":"20"}})",
         "invalid arguments for command `connect`: key `depth` must be a non-negative integer"},
        {R"({"cmd":"set_depth","args":{"depth":null}})",
         "invalid arguments for command `set_depth`: key `depth` must be a non-negative integer"},
        {R"({"cmd":"set_stats_visible","args":{"visible":1}})",
         "invalid arguments for command `set_stats_visible`: key `visible` must be true or false"},
        {R"({"cmd":"set_always_on_top","args":{"enabled":"true"}})",
         "invalid arguments for command `set_always_on_top`: key `enabled` must be true or false"},
        {R"({"cmd":"set_luld_enabled","args":{"on":true}})",
         "invalid arguments for command `set_luld_enabled`: missing key `enabled`"},
        {R"({"cmd":"save_settings","args":{"remote":"ws://a","apiKey":null,"protocol":"ws","quicUrl":"q"}})",
         "invalid arguments for command `save_settings`: key `apiKey` must be a string"},
        {R"({"cmd":"save_settings","args":{"remote":"ws://a","api_key":"k","protocol":"ws","quicUrl":"q"}})",
         "invalid arguments for command `save_settings`: missing key `apiKey`"},
        {R"({"cmd":"save_settings","args":{"remote":"ws://a","apiKey":"k","protocol":"ws"}})",
         "invalid arguments for command `save_settings`: missing key `quicUrl`"},
        {R"({"cmd":"Connect","args":{"symbol":"abat","depth":20}})", "command `Connect` not found"},
        {R"({"cmd":"get-state"})", "command `get-state` not found"},
        {R"({"cmd":"connect "})", "command `connect ` not found"},
    };
    for (const auto& c : cases) {
        auto settled = core.shell().post(c.call);
        // A bounded wait turns a hung command into a failure naming the call instead of a stuck
        // test.
        ASSERT_EQ(settled.wait_for(10s), std::future_status::ready) << c.call;
        EXPECT_EQ(settled.get(), error(c.error)) << c.call;
    }
    EXPECT_EQ(core.call("get_state"), initial_state);
    EXPECT_EQ(
        core.call("get_settings"),
        R"({"remote":"ws://127.0.0.1:1/api/ws/l2","api_key":"","protocol":"ws","quic_url":"quic://127.0.0.1:1"})");
    EXPECT_TRUE(core.shell().events().empty());
    EXPECT_TRUE(core.shell().window_operations().empty());
    EXPECT_FALSE(core.state().depth_refresh.load());
}

// Starting values are reported as given, even a negative ibkr_rows, while set_depth raises
// anything below 10 to 10.
TEST(Commands, StateStartsAsGivenAndTheSettersStoreWhatTheyAreGiven)
{
    CoreOptions options = offline_options();
    options.depth = 3;
    options.ibkr_rows = -2;
    options.settings.api_key = "k";
    CoreHarness core(options);
    EXPECT_EQ(core.call("get_state"), R"({"symbol":null,"connected":false,"depth":3,"ibkr_rows":-2,)"
                                      R"("company_info":null,"stats_visible":true,"always_on_top":false,)"
                                      R"("relay_link":null})");
    EXPECT_EQ(
        core.call("get_settings"),
        R"({"remote":"ws://127.0.0.1:1/api/ws/l2","api_key":"k","protocol":"ws","quic_url":"quic://127.0.0.1:1"})");

    const std::pair<std::uint64_t, std::uint64_t> depths[] = {
        {0, 10}, {9, 10}, {10, 10}, {11, 11}, {500, 500}};
    for (auto [given, stored] : depths) {
        // The flag is cleared before each call, so every set_depth is shown to raise it on its
        // own.
        core.state().depth_refresh.store(false);
        EXPECT_EQ(core.call("set_depth", {{"depth", given}}), "null");
        EXPECT_EQ(core.run(load(core.state().depth)), stored);
        EXPECT_TRUE(core.state().depth_refresh.load());
    }
    EXPECT_EQ(core.call("set_stats_visible", {{"visible", false}}), "null");
    EXPECT_EQ(core.call("set_always_on_top", {{"enabled", true}}), "null");
    EXPECT_TRUE(core.shell().main_window_state().always_on_top);

    // The failure is returned to the caller, yet get_state below reports always_on_top false, so
    // the stored flag follows the request even when the window call fails.
    core.shell().fail_window_operations("the window is busy");
    EXPECT_EQ(core.call("set_always_on_top", {{"enabled", false}}), error("the window is busy"));
    core.shell().fail_window_operations("");
    EXPECT_EQ(core.call("get_state"), R"({"symbol":null,"connected":false,"depth":500,"ibkr_rows":-2,)"
                                      R"("company_info":null,"stats_visible":false,"always_on_top":false,)"
                                      R"("relay_link":null})");

    EXPECT_EQ(core.call("set_luld_enabled", {{"enabled", true}}), "null");
    // With no session, switching LULD on emits nothing, but switching it off still reports a
    // disconnected status.
    EXPECT_TRUE(core.shell().events().empty()) << "switching LULD on without a session sends nothing";
    EXPECT_EQ(core.call("set_luld_enabled", {{"enabled", false}}), "null");
    EXPECT_EQ(core.shell().events(),
              (std::vector<shell::RecordedEvent>{{"luld-connection-status", R"({"connected":false})"}}));
    EXPECT_FALSE(core.run(load(core.state().luld_enabled)));

    EXPECT_EQ(core.call("close_window"), "null");
    EXPECT_FALSE(core.shell().main_window_state().open);
    // A second close finds no main window and fails with its name.
    EXPECT_EQ(core.call("close_window"), error("window `main` no longer exists"));
}

TEST(Commands, ConnectTrimsAndUpperCasesTheSymbolRaisesTheDepthAndTitlesTheWindow)
{
    CoreHarness core;
    // U+3000 and the tab are trimmed, ß upper-cases to SS, and depth 9 is raised to 10.
    EXPECT_EQ(core.call("connect", {{"symbol", " \u3000stra\u00DFe b\t"}, {"depth", 9}}), "null");
    EXPECT_EQ(core.payloads("connection-status"),
              (std::vector<Json>{
                  Json::parse(R"({"connected":true,"symbol":"STRASSE B","ibkr_rows":10,"protocol":"ws"})")}));
    EXPECT_EQ(core.shell().main_window_state().title, "STRASSE B \u2014 Kestrune");
    // The session runs; its link is connecting or down, whichever the unreachable relay got to.
    Json state = Json::parse(*core.call("get_state"));
    EXPECT_EQ(state["relay_link"]["url"], "ws://127.0.0.1:1/api/ws/l2");
    // The link's status depends on how far the client got with the unreachable relay, so only its
    // URL is compared.
    state.erase("relay_link");
    EXPECT_EQ(state, Json::parse(R"({"symbol":"STRASSE B","connected":true,"depth":10,"ibkr_rows":10,)"
                                 R"("company_info":null,"stats_visible":true,"always_on_top":false})"));

    // A blank symbol changes nothing, and the running session goes on.
    EXPECT_EQ(core.call("connect", {{"symbol", " \u2003\n"}, {"depth", 500}}),
              error("Symbol cannot be empty"));
    // Blank and empty symbols fail the same way, and the depth, connection and status count stay
    // as the first connect left them.
    EXPECT_EQ(core.call("connect", {{"symbol", ""}, {"depth", 500}}), error("Symbol cannot be empty"));
    EXPECT_EQ(core.run(load(core.state().depth)), 10u);
    EXPECT_TRUE(core.run(load(core.state().connected)));
    EXPECT_EQ(core.payloads("connection-status").size(), 1u);
}

TEST(Commands, DisconnectReportsTheLastSymbolAndResetsTheTitleAlsoWithoutASession)
{
    CoreHarness core;
    // Disconnecting with no session still emits a status with a null symbol each time and resets
    // the title.
    EXPECT_EQ(core.call("disconnect"), "null");
    EXPECT_EQ(core.call("disconnect"), "null");
    const Json never = Json::parse(R"({"connected":false,"symbol":null,"ibkr_rows":10,"protocol":null})");
    EXPECT_EQ(core.payloads("connection-status"), (std::vector<Json>{never, never}));
    EXPECT_EQ(core.shell().main_window_state().title, "Kestrune");

    EXPECT_EQ(core.call("connect", {{"symbol", "abat"}, {"depth", 20}}), "null");
    // A nonzero volume is set so the reset to 0 below proves disconnect clears it; the symbol is
    // kept in state.
    core.run(store(core.state().total_volume, 5.0));
    EXPECT_EQ(core.call("disconnect"), "null");
    EXPECT_EQ(core.payloads("connection-status").back(),
              Json::parse(R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})"));
    EXPECT_EQ(core.shell().main_window_state().title, "Kestrune");
    EXPECT_EQ(core.call("get_state"), R"({"symbol":"ABAT","connected":false,"depth":20,"ibkr_rows":10,)"
                                      R"("company_info":null,"stats_visible":true,"always_on_top":false,)"
                                      R"("relay_link":null})");
    EXPECT_EQ(core.run(load(core.state().total_volume)), 0.0);
    EXPECT_TRUE(empty_slot(core, core.state().depth_task));
}

TEST(Commands, TwoConnectsAtOnceRunOneAfterTheOtherAndTheSecondSurvives)
{
    CoreHarness core;
    // Holding connect_lock stalls both connects; the sleeps order their requests for the lock, so
    // AAA runs before BBB.
    auto session = hold(core, core.state().connect_lock); // a connect in progress
    auto first = core.shell().call("connect", {{"symbol", "aaa"}, {"depth", 10}});
    std::this_thread::sleep_for(200ms); // the first asks for the lock before the second
    auto second = core.shell().call("connect", {{"symbol", "bbb"}, {"depth", 10}});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    {
        auto released = std::move(session);
    }
    EXPECT_EQ(first.get(), "null");
    EXPECT_EQ(second.get(), "null");

    std::vector<Json> statuses = core.payloads("connection-status");
    // The second connect replaces the first session without emitting a disconnected status between
    // them.
    ASSERT_EQ(statuses.size(), 2u) << "no {false} in between";
    EXPECT_EQ(statuses[0]["symbol"], "AAA");
    EXPECT_EQ(statuses[1]["symbol"], "BBB");
    EXPECT_EQ(core.shell().main_window_state().title, "BBB \u2014 Kestrune");
    EXPECT_EQ(core.run(load(core.state().symbol)), "BBB");
    EXPECT_TRUE(core.run(load(core.state().connected)));
}

TEST(Commands, DisconnectWaitsForAConnectInProgressAndThenEndsItsSession)
{
    CoreHarness core;
    // The disconnect queues behind the held connect_lock and may only end the session once the
    // connect has finished.
    auto session = hold(core, core.state().connect_lock);
    auto connect = core.shell().call("connect", {{"symbol", "abat"}, {"depth", 10}});
    std::this_thread::sleep_for(200ms);
    auto disconnect = core.shell().call("disconnect");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(disconnect.wait_for(0s), std::future_status::timeout);
    {
        auto released = std::move(session);
    }
    EXPECT_EQ(connect.get(), "null");
    EXPECT_EQ(disconnect.get(), "null");

    const std::vector<Json> statuses = core.payloads("connection-status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0]["connected"], true);
    EXPECT_EQ(statuses[1],
              Json::parse(R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})"));
    EXPECT_FALSE(core.run(load(core.state().connected)));
    // Disconnect empties the session_stop slot as well as clearing connected.
    EXPECT_TRUE(empty_slot(core, core.state().session_stop));
    EXPECT_EQ(core.shell().main_window_state().title, "Kestrune");
}

TEST(Commands, GetStateHoldsItsSevenFieldsTogether)
{
    CoreHarness core;
    // get_state locks its fields in turn and always_on_top last, so holding it leaves get_state
    // already holding stats_visible.
    auto on_top = hold(core, core.state().always_on_top); // get_state's last field
    auto state = core.shell().call("get_state");
    std::this_thread::sleep_for(200ms);
    auto hide = core.shell().call("set_stats_visible", {{"visible", false}});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(hide.wait_for(0s), std::future_status::timeout) << "stats_visible was not held by get_state";
    **on_top = true;
    {
        auto released = std::move(on_top);
    }
    EXPECT_EQ(state.get(),
              R"({"symbol":null,"connected":false,"depth":15,"ibkr_rows":10,)"
              R"("company_info":null,"stats_visible":true,"always_on_top":true,"relay_link":null})");
    EXPECT_EQ(hide.get(), "null");
    EXPECT_EQ(core.call("get_state"), R"({"symbol":null,"connected":false,"depth":15,"ibkr_rows":10,)"
                                      R"("company_info":null,"stats_visible":false,"always_on_top":true,)"
                                      R"("relay_link":null})");
}

TEST(Commands, RestartsKeepTheSymbolAndUseTheNewSettingsOnlyWhileConnected)
{
    HomeVariable home;
    home.unset(); // no settings location: the settings live in memory only
    CoreHarness core;
    EXPECT_EQ(core.call("connect", {{"symbol", "abat"}, {"depth", 10}}), "null");
    core.run(store(core.state().vwap, 3.5));

    // Changing LULD while connected restarts the session: one more connection status and vwap back
    // to 0.
    EXPECT_EQ(core.call("set_luld_enabled", {{"enabled", false}}), "null");
    // The restarted session's relay client may already have reported its link.
    EXPECT_EQ(core.payloads("luld-connection-status").back(), Json::parse(R"({"connected":false})"));
    EXPECT_EQ(core.payloads("connection-status").size(), 2u);
    EXPECT_EQ(core.run(load(core.state().vwap)), 0.0) << "the restart begins with a full stop";

    // Saving while connected restarts with the new protocol, and the empty key is stored verbatim.
    EXPECT_EQ(core.call("save_settings", {{"remote", "ws://127.0.0.1:1/other"},
                                          {"apiKey", ""},
                                          {"protocol", "direct"},
                                          {"quicUrl", "quic://127.0.0.1:2"}}),
              "null");
    EXPECT_EQ(core.payloads("connection-status").back(),
              Json::parse(R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"direct"})"));
    EXPECT_EQ(
        core.call("get_settings"),
        R"({"remote":"ws://127.0.0.1:1/other","api_key":"","protocol":"direct","quic_url":"quic://127.0.0.1:2"})");

    EXPECT_EQ(core.call("disconnect"), "null");
    const auto statuses = core.payloads("connection-status").size();
    // After a disconnect neither the LULD switch nor a save restarts anything, and the key " " is
    // stored untrimmed.
    EXPECT_EQ(core.call("set_luld_enabled", {{"enabled", true}}), "null");
    EXPECT_EQ(
        core.call("save_settings", {{"remote", "r"}, {"apiKey", " "}, {"protocol", "ws"}, {"quicUrl", ""}}),
        "null");
    EXPECT_EQ(core.payloads("connection-status").size(), statuses) << "nothing restarts after a disconnect";
    EXPECT_EQ(core.call("get_settings"), R"({"remote":"r","api_key":" ","protocol":"ws","quic_url":""})");
}
