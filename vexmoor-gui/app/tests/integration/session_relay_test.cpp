// The core against the relay simulator on loopback, driven through the headless shell the way the
// page drives it: commands in, events and the window title out.
#include "core_harness.hpp"
#include "log_capture.hpp"
#include "msgpack_writer.hpp"
#include "relay_clients.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace vexmoor;
using namespace vexmoor::gui;
using namespace vexmoor::gui::test;
using namespace std::chrono_literals;
using relay_sim::WsConnectionScript;
using relay_sim::WsStep;

namespace {

// Wraps a message in an envelope with its sequence number and encodes it as a binary frame for the
// relay to send.
template <class Message>
WsStep frame(std::uint64_t seq, Message message)
{
    return WsStep::send_binary(relay_sim::encode_envelope({seq, std::move(message)}));
}

// One snapshot row, with the fields in the order position, side, price, size, exchange.
SnapshotEntry entry(std::int32_t position, std::string side, double price, std::int64_t size,
                    std::string exchange)
{
    return {position, std::move(side), price, size, std::move(exchange)};
}

// A depth change for ABAT at a book position, with the arguments passed through in order.
DepthMessage depth(std::int32_t position, std::int32_t operation, std::string side, double price,
                   std::int64_t size, std::string exchange)
{
    return {"ABAT", position, operation, std::move(side), price, size, std::move(exchange)};
}

// Each WsConnectionScript scripts one connection. The hang-up test gives two, one for the first
// dial and one for the redial.
std::unique_ptr<relay_sim::WsServer> start_relay(std::vector<WsConnectionScript> connections)
{
    auto server = relay_sim::WsServer::start({}, relay_sim::WsScript{std::move(connections)});
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
}

CoreOptions relay_options(const relay_sim::WsServer& relay)
{
    CoreOptions options = offline_options();
    options.settings.remote = relay_url(relay);
    return options;
}

// Polls every 5 ms until done() holds or the limit passes. done() is always checked at least once,
// and a result that only arrives after the limit yields false.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

const std::string subscribe_abat = R"({"action":"subscribe","symbol":"ABAT"})";

} // namespace

TEST(SessionWithRelay, ConnectStreamsTheRelaysBookAndRecordsToThePage)
{
    // Bids: two at 10.0 (300 NSDQ and 200 ARCA) and one at 9.99. Asks: 10.02 and 10.03, the latter
    // with no exchange.
    SnapshotMessage snapshot{"ABAT",
                             {entry(0, "bid", 10.0, 300, "NSDQ"), entry(1, "bid", 10.0, 200, "ARCA"),
                              entry(2, "bid", 9.99, 100, "EDGX")},
                             {entry(0, "ask", 10.02, 150, "NSDQ"), entry(1, "ask", 10.03, 50, "")}};
    auto relay =
        start_relay({{.steps = {
                          WsStep::expect_text(subscribe_abat),
                          frame(1, ContractInfoMessage{"ABAT", "American Battery", "Energy", "Cells"}),
                          frame(2, snapshot),
                          frame(3, depth(1, 2, "ask", 10.03, 0, "")),
                          frame(4, TradeMessage{"ABAT", "09:30:01.5", 10.01, 25, "IEX"}),
                          frame(5, RtVolumeMessage{"ABAT", 125000.0, 10.005}),
                          frame(6, DepthStatusMessage{"ABAT", "Delayed"}),
                      }}});
    ASSERT_TRUE(relay);
    CoreHarness core(relay_options(*relay));

    EXPECT_EQ(core.call("connect", {{"symbol", "abat"}, {"depth", 10}}), "null");
    // The symbol is reported upper-cased, along with the rows and the protocol.
    EXPECT_EQ(core.wait_payload("connection-status", 1),
              Json::parse(R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"ws"})"));
    EXPECT_EQ(core.shell().main_window_state().title, "ABAT \u2014 Kestrune");

    EXPECT_EQ(core.wait_payload("company-info", 1),
              Json::parse(R"({"long_name":"American Battery","industry":"Energy","category":"Cells"})"));
    EXPECT_EQ(core.wait_payload("trade-update", 1),
              Json::parse(R"({"time":"09:30:01.5","price":10.01,"size":25,"exchange":"IEX"})"));
    EXPECT_EQ(core.wait_payload("depth-status", 1), "Delayed");
    // vwap is read on the runtime, because it changes as frame 5 is processed.
    ASSERT_TRUE(eventually([&] { return core.run(load(core.state().vwap)) == 10.005; }));

    // All six rows are in the book; ask for a picture of it with the volume values.
    ASSERT_TRUE(eventually([&] {
        auto updates = core.payloads("depth-update");
        return !updates.empty() && updates.back()["update_count"] == 6;
    }));
    // set_depth must cause exactly one new depth-update. The 300 ms pause gives a second one the
    // time to show up if it were sent.
    const std::size_t before = core.payloads("depth-update").size();
    EXPECT_EQ(core.call("set_depth", {{"depth", 1}}), "null");
    const Json update = core.wait_payload("depth-update", before + 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(core.payloads("depth-update").size(), before + 1) << "one refresh, one update";

    EXPECT_EQ(keys_of(update), depth_update_keys);
    // Depth 1 became 10, which shows everything here.
    EXPECT_EQ(update["bids"],
              Json::parse(R"([{"price":10.0,"total_size":500,"exchanges":[["NSDQ",300],["ARCA",200]]},
                                              {"price":9.99,"total_size":100,"exchanges":[["EDGX",100]]}])"));
    EXPECT_EQ(update["asks"],
              Json::parse(R"([{"price":10.02,"total_size":150,"exchanges":[["NSDQ",150]]}])"));
    EXPECT_EQ(update["best_bid"], 10.0);
    EXPECT_EQ(update["best_ask"], 10.02);
    EXPECT_EQ(update["spread"], 10.02 - 10.0);
    EXPECT_EQ(update["update_count"], 6);
    // Pressure is total bid size over total ask size: (300 + 200 + 100) / 150 = 4.
    EXPECT_EQ(update["pressure"], 600.0 / 150.0);
    EXPECT_EQ(update["total_volume"], 125000.0);
    EXPECT_EQ(update["vwap"], 10.005);
    // Only the type of the tick counts is checked, not their values.
    EXPECT_TRUE(update["upticks"].is_number_unsigned() && update["downticks"].is_number_unsigned());

    const std::string live =
        R"({"state":"live","url":")" + relay_url(*relay) + R"(","cause":null,"error":null,"retry_in":null})";
    // get_state embeds the relay link as an object, with the same fields as the relay-link events.
    EXPECT_EQ(core.call("get_state"),
              R"({"symbol":"ABAT","connected":true,"depth":10,"ibkr_rows":10,"company_info":)"
              R"({"long_name":"American Battery","industry":"Energy","category":"Cells"},)"
              R"("stats_visible":true,"always_on_top":false,"relay_link":)" +
                  live + "}");

    EXPECT_EQ(core.call("disconnect"), "null");
    // After a disconnect, the status keeps the symbol and rows, and protocol becomes null.
    EXPECT_EQ(core.payloads("connection-status").back(),
              Json::parse(R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})"));
    EXPECT_EQ(core.shell().main_window_state().title, "Kestrune");
    wait_for_clients_to_leave(*relay);
    // The relay saw a close frame, not just a dropped socket.
    EXPECT_TRUE(relay->connections().at(0).saw(relay_sim::WsEvent::Kind::close))
        << "the client closes politely";
}

TEST(SessionWithRelay, ARelayThatHangsUpIsRedialledWhileTheSessionStaysConnected)
{
    // Captures the vexmoor_gui log, so the test can check that no stream-ended message was
    // written.
    vexmoor::test::LogCapture log({"vexmoor_gui"});
    // The first connection inserts a bid and then closes after 200 ms. The second connection, the
    // redial, updates that same position to 10.01 × 200.
    auto relay = start_relay({
        {.steps = {WsStep::expect_text(subscribe_abat), frame(1, depth(0, 0, "bid", 10.0, 100, "NSDQ")),
                   WsStep::sleep(200ms), WsStep::close()}},
        {.steps = {WsStep::expect_text(subscribe_abat), frame(1, depth(0, 1, "bid", 10.01, 200, "NSDQ"))}},
    });
    ASSERT_TRUE(relay);
    CoreHarness core(relay_options(*relay));
    EXPECT_EQ(core.call("connect", {{"symbol", "ABAT"}, {"depth", 10}}), "null");

    // The client dials again after its pause; the session goes on with the same book.
    ASSERT_TRUE(eventually(
        [&] {
            auto updates = core.payloads("depth-update");
            return !updates.empty() && updates.back()["update_count"] == 2;
        },
        20s));
    EXPECT_EQ(core.payloads("depth-update").back()["best_bid"], 10.01);
    EXPECT_EQ(core.payloads("connection-status").size(), 1u) << "no {false} for a dropped connection";
    EXPECT_TRUE(core.run(load(core.state().connected)));
    EXPECT_FALSE(log.contains("WS depth stream ended"));
    // The link, though, went down and came back; the page heard each change.
    const auto links = core.payloads("relay-link");
    std::vector<std::string> states;
    for (const auto& link : links)
        states.push_back(link["state"]);
    // The page saw the link go down and come back, while the session stayed connected.
    EXPECT_EQ(states, (std::vector<std::string>{"connecting", "live", "down", "connecting", "live"}));
    ASSERT_EQ(links.size(), 5u);
    // The dropped link reports cause "lost", an empty error, and the retry delay in seconds.
    EXPECT_EQ(links[2], Json::parse(R"({"state":"down","url":")" + relay_url(*relay) +
                                    R"(","cause":"lost","error":"","retry_in":5})"));

    EXPECT_EQ(core.call("disconnect"), "null");
    wait_for_clients_to_leave(*relay);
    // No relay-link event follows the disconnect.
    EXPECT_EQ(core.payloads("relay-link").size(), 5u) << "a stopped session's client says nothing more";
}

TEST(SessionWithRelay, ARestartReplacesTheOldClientAndTheNewSessionSubscribesAgain)
{
    auto relay = start_relay({{.steps = {WsStep::expect_text(subscribe_abat)}}});
    ASSERT_TRUE(relay);
    CoreOptions options = relay_options(*relay);
    // LULD starts off, so the first session's client subscribes only to depth.
    options.luld_enabled = false;
    CoreHarness core(options);
    EXPECT_EQ(core.call("connect", {{"symbol", "abat"}, {"depth", 10}}), "null");
    ASSERT_TRUE(relay->wait_until([](const auto& c) { return c.size() == 1 && !c[0].texts().empty(); }, 10s));

    // Turning LULD on restarts the session. The new client dials again and sends both
    // subscriptions, depth first.
    EXPECT_EQ(core.call("set_luld_enabled", {{"enabled", true}}), "null");
    ASSERT_TRUE(
        relay->wait_until([](const auto& c) { return c.size() == 2 && c[1].texts().size() == 2; }, 10s));
    EXPECT_EQ(relay->connections()[1].texts(),
              (std::vector<std::string>{subscribe_abat, R"({"action":"subscribe_luld","symbol":"ABAT"})"}));
    // The first client's connection ended, so the restart replaced it rather than adding a second
    // live client.
    EXPECT_TRUE(relay->wait_until([](const auto& c) { return c[0].saw(relay_sim::WsEvent::Kind::end); }, 10s))
        << "the first session's client left";
    // The old LULD feed may have said {false} if it saw its stop before its abort; the new one says {true}.
    EXPECT_TRUE(eventually([&] {
        auto statuses = core.payloads("luld-connection-status");
        return !statuses.empty() && statuses.back() == Json::parse(R"({"connected":true})");
    }));

    EXPECT_EQ(core.call("disconnect"), "null");
    wait_for_clients_to_leave(*relay);
}
