// Session start and stop around the relay clients, with a relay that is nowhere.
#include "core_harness.hpp"
#include "log_capture.hpp"
#include "vexmoor/gui/session.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace vexmoor;
using namespace vexmoor::gui;
using namespace vexmoor::gui::test;
using namespace std::chrono_literals;

namespace {

// Takes the book's lock and applies a row directly, without any feed task.
Awaitable<void> apply(AppState& state, DepthRow row)
{
    auto book = co_await state.book.lock();
    book->apply_row(row);
}

// Reads the book's row count under the same lock.
Awaitable<std::uint64_t> update_count(AppState& state)
{
    auto book = co_await state.book.lock();
    co_return book->update_count();
}

} // namespace

TEST(Session, OnlyTheExactProtocolQuicChoosesTheQuicClient)
{
    // Case matters: "QUIC" is treated like any other non-quic value.
    for (const char* protocol : {"quic", "QUIC", "ws", "direct", ""}) {
        vexmoor::test::LogCapture log({"vexmoor_gui"});
        CoreOptions options = offline_options();
        options.settings.protocol = protocol;
        // The port is unreachable and the api_key query value must never reach a log line.
        options.settings.quic_url = "quic://127.0.0.1:1/?api_key=secret";
        CoreHarness core(options);
        EXPECT_EQ(core.call("connect", {{"symbol", "abat"}, {"depth", 10}}), "null");
        EXPECT_EQ(core.wait_payload("connection-status", 1)["protocol"], protocol);
        // Only this exact text should select the QUIC client and its log line, where the key shows
        // as ***.
        const bool quic = std::string_view(protocol) == "quic";
        // The symbol is upper-cased and the api_key value is masked in the logged URL.
        EXPECT_EQ(log.contains("L2 GUI: connecting via QUIC to quic://127.0.0.1:1/?api_key=*** for ABAT"),
                  quic)
            << protocol;
        // The masking must also cover every other line, for every protocol value tried.
        for (const auto& line : log.texts())
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST(Session, StartUpConnectsOnceToATrimmedUpperCasedSymbolAndOnlyToANonBlankOne)
{
    {
        CoreOptions options = offline_options();
        // Surrounding spaces are trimmed and the symbol is upper-cased to ABAT.
        options.symbol = " abat ";
        options.depth = 3;
        CoreHarness core(options);
        EXPECT_EQ(core.wait_payload("connection-status", 1),
                  Json::parse(R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"ws"})"));
        std::this_thread::sleep_for(200ms);
        // After 200 ms there is still one connection-status, so start-up connects once.
        EXPECT_EQ(core.payloads("connection-status").size(), 1u);
        // The window title starts with the cleaned-up symbol.
        EXPECT_EQ(core.shell().main_window_state().title, "ABAT \u2014 Kestrune");
        // The relay cannot be reached, and the session still counts as connected; depth stays 3.
        // Its link says so, and why.
        const std::string down =
            R"({"state":"down","url":"ws://127.0.0.1:1/api/ws/l2","cause":"unreachable",)"
            R"("error":"Connection refused","retry_in":5})";
        // The relay link first reports connecting, with no cause, error or retry time.
        EXPECT_EQ(core.wait_payload("relay-link", 1),
                  Json::parse(R"({"state":"connecting","url":"ws://127.0.0.1:1/api/ws/l2","cause":null,)"
                              R"("error":null,"retry_in":null})"));
        // It then goes down as unreachable, with a five-second retry.
        EXPECT_EQ(core.wait_payload("relay-link", 2), Json::parse(down));
        // get_state reports the session as connected at depth 3 and embeds the last relay-link
        // payload as it was sent.
        EXPECT_EQ(core.call("get_state"),
                  R"({"symbol":"ABAT","connected":true,"depth":3,"ibkr_rows":10,)"
                  R"("company_info":null,"stats_visible":true,"always_on_top":false,"relay_link":)" +
                      down + "}");
    }
    // An empty symbol and one made only of a tab and an ideographic space both count as blank.
    for (const char* blank : {"", " \t\u3000"}) {
        vexmoor::test::LogCapture log({"vexmoor_gui"});
        CoreOptions options = offline_options();
        options.symbol = blank;
        CoreHarness core(options);
        std::this_thread::sleep_for(200ms);
        // A blank symbol starts nothing: no events and no log lines.
        EXPECT_TRUE(core.shell().events().empty());
        EXPECT_TRUE(log.texts().empty());
    }
}

TEST(Session, StopWithNothingRunningOnlyLogsAndResets)
{
    vexmoor::test::LogCapture log({"vexmoor_gui"});
    CoreHarness core;
    core.run(store(core.state().connected, true));
    core.run(store(core.state().total_volume, 2.0));
    core.run(store(core.state().vwap, 3.0));
    // With no session running, stopping logs only the LULD line and resets connected, volume and
    // vwap.
    core.run(stop_session(core.state()));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"LULD WS disconnected"}));
    EXPECT_FALSE(core.run(load(core.state().connected)));
    EXPECT_EQ(core.run(load(core.state().total_volume)), 0.0);
    EXPECT_EQ(core.run(load(core.state().vwap)), 0.0);
    EXPECT_TRUE(core.shell().events().empty());
}

TEST(Session, ANewSessionStartsOnAFreshBookAndForgetsAnEarlierRefreshRequest)
{
    vexmoor::test::LogCapture log({"vexmoor_gui"});
    CoreHarness core;
    EXPECT_EQ(core.call("connect", {{"symbol", "abat"}, {"depth", 10}}), "null");
    EXPECT_EQ(core.call("disconnect"), "null");
    // Applied straight to the book after the disconnect, so only the next connect can clear it.
    DepthRow row;
    row.side = Side::Bid;
    row.price = 10.0;
    row.size = 100;
    core.run(apply(core.state(), row));
    // A depth change made between sessions should not lead to an emission in the next session.
    EXPECT_EQ(core.call("set_depth", {{"depth", 12}}), "null");

    EXPECT_EQ(core.call("connect", {{"symbol", "msft"}, {"depth", 10}}), "null");
    // At about 100 ms a tick, three ticks pass with no depth update, so the earlier refresh
    // request was dropped.
    std::this_thread::sleep_for(300ms); // three ticks
    EXPECT_TRUE(core.shell().events("depth-update").empty());
    // The row applied above is gone, so the new session started on a fresh book.
    EXPECT_EQ(core.run(update_count(core.state())), 0u);
    EXPECT_EQ(core.payloads("connection-status").back()["symbol"], "MSFT");
    // The test expects one LULD disconnect line for each connect and disconnect call above, three
    // in all.
    EXPECT_EQ(std::ranges::count(log.texts(), std::string("LULD WS disconnected")), 3);
}

TEST(Session, AMissingMainWindowSkipsTheTitleOnly)
{
    CoreHarness core;
    // Closes the main window before connecting, so there is no window for the title.
    EXPECT_EQ(core.call("close_window"), "null");
    EXPECT_EQ(core.call("connect", {{"symbol", "abat"}, {"depth", 10}}), "null");
    EXPECT_TRUE(core.run(load(core.state().connected)));
    EXPECT_EQ(core.run(load(core.state().symbol)), "ABAT");
    // The close is the only window operation recorded; connect skips the title but the session
    // still starts.
    EXPECT_EQ(core.shell().window_operations(), (std::vector<shell::WindowOperation>{{"main", "close", ""}}));
}
