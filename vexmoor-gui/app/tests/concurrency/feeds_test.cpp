// The five feed tasks between channels that the test fills and the headless shell's events.
#include "vexmoor/gui/feeds.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/shell/headless.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <thread>

using namespace vexmoor;
using namespace vexmoor::gui;
using namespace std::chrono_literals;

namespace {

// Each test builds its own channel and hands its receiver to one forward_* task spawned on the
// shell's executor.
class Feeds : public ::testing::Test {
protected:
    template <class T>
    T run(Awaitable<T> body)
    {
        // Blocks the test thread until the awaitable finishes on the app's executor.
        return rt::block_on(shell.app().executor(), std::move(body));
    }

    // Starts a task, lets the test end its channel (or not), and waits for the task to end.
    void finish(rt::Task task) { run(task.join()); }

    // Returns raw payload strings so tests compare the exact JSON text, escapes included.
    std::vector<std::string> payloads(std::string_view name) const
    {
        std::vector<std::string> out;
        for (const auto& event : shell.events(name))
            out.push_back(event.json);
        return out;
    }

    shell::Headless shell;
    std::shared_ptr<AppState> state = std::make_shared<AppState>(
        ConnectionSettings{"ws://x", std::nullopt, "ws", "quic://x"}, 10, 15, true);
    // Stopped through an rvalue, which uses the signal up.
    rt::StopSignal stop;
    rt::StopReceiver stop_rx = stop.subscribe();
};

// A refused row fails the test but returns only from this helper.
template <class T>
void send(const rt::Sender<T>& tx, T value)
{
    ASSERT_TRUE(tx.try_send(std::move(value)));
}

} // namespace

TEST_F(Feeds, TradesGoOutFieldForFieldInChannelOrder)
{
    auto [tx, rx] = rt::make_channel<TradeRow>(8);
    send(tx, TradeRow{"09:30:00.000001", 10.5, 200, "NSDQ"});
    // A NaN price goes out as null, while the odd time text, size −1 and empty exchange pass
    // through as given.
    send(tx, TradeRow{"not a time", std::numeric_limits<double>::quiet_NaN(), -1, ""});
    {
        // Destroying the moved sender at the end of this block closes the channel; the trade feed
        // still forwards both queued rows before it ends.
        auto closing = std::move(tx);
    }
    finish(rt::Task::spawn(shell.app().executor(),
                           forward_trades(shell.app(), std::move(rx), std::move(stop_rx))));
    EXPECT_EQ(
        payloads("trade-update"),
        (std::vector<std::string>{R"({"time":"09:30:00.000001","price":10.5,"size":200,"exchange":"NSDQ"})",
                                  R"({"time":"not a time","price":null,"size":-1,"exchange":""})"}));
}

TEST_F(Feeds, VolumeStoresOnlyPositiveValuesAndSendsNothing)
{
    auto [tx, rx] = rt::make_channel<VolumeRow>(8);
    // Only positive values are stored: the first row sets both fields, the second sets only vwap
    // to 12.5, and the third, with −1 and NaN, sets neither.
    send(tx, VolumeRow{1000.0, 10.0});
    send(tx, VolumeRow{0.0, 12.5});
    send(tx, VolumeRow{-1.0, std::numeric_limits<double>::quiet_NaN()});
    {
        auto closing = std::move(tx);
    }
    finish(rt::Task::spawn(shell.app().executor(), forward_volume(state, std::move(rx), std::move(stop_rx))));
    EXPECT_EQ(run(load(state->total_volume)), 1000.0);
    EXPECT_EQ(run(load(state->vwap)), 12.5);
    // The volume feed updates state only and emits no event.
    EXPECT_TRUE(shell.events().empty());
}

TEST_F(Feeds, CompanyInformationIsStoredBeforeItsEvent)
{
    auto [tx, rx] = rt::make_channel<ContractInfoRow>(4);
    // Spawned before any row is sent, so each row reaches the task while it is already running.
    auto task = rt::Task::spawn(shell.app().executor(),
                                forward_company_info(shell.app(), state, std::move(rx), std::move(stop_rx)));
    send(tx, ContractInfoRow{"First Corp", "Batteries", "Cells"});
    // Waits for the first event before sending the second row, so the state check below sees only
    // the first row.
    ASSERT_TRUE(shell.wait_for_event("company-info", 1, 5s));
    // The event has gone out, so the state already holds what it carried.
    EXPECT_EQ(run(load(state->company_info)), (CompanyInfoPayload{"First Corp", "Batteries", "Cells"}));
    // A quote in the name must come out JSON-escaped, and empty fields are still sent.
    send(tx, ContractInfoRow{"Second \"B\"", "", ""});
    {
        auto closing = std::move(tx);
    }
    finish(std::move(task));
    EXPECT_EQ(
        payloads("company-info"),
        (std::vector<std::string>{R"({"long_name":"First Corp","industry":"Batteries","category":"Cells"})",
                                  R"({"long_name":"Second \"B\"","industry":"","category":""})"}));
    // The later row replaces the stored one.
    EXPECT_EQ(run(load(state->company_info)), (CompanyInfoPayload{"Second \"B\"", "", ""}));
}

TEST_F(Feeds, DepthStatusTextsGoOutAsJsonStringsEmptyOnesIncluded)
{
    auto [tx, rx] = rt::make_channel<std::string>(16);
    send(tx, std::string("Delayed \"data\"\n"));
    // Repeated texts are not merged, and the empty text is sent as "".
    send(tx, std::string("Delayed \"data\"\n"));
    send(tx, std::string());
    {
        auto closing = std::move(tx);
    }
    finish(rt::Task::spawn(shell.app().executor(),
                           forward_depth_status(shell.app(), std::move(rx), std::move(stop_rx))));
    EXPECT_EQ(payloads("depth-status"),
              (std::vector<std::string>{R"("Delayed \"data\"\n")", R"("Delayed \"data\"\n")", R"("")"}));
}

TEST_F(Feeds, LuldSaysConnectedAtOnceCarriesTheSessionSymbolAndSaysDisconnectedAtItsEnd)
{
    auto [tx, rx] = rt::make_channel<LuldRow>(50);
    auto task = rt::Task::spawn(shell.app().executor(),
                                forward_luld(shell.app(), state, "ABAT", std::move(rx), std::move(stop_rx)));
    // connected:true goes out as soon as the task starts, before any row arrives.
    ASSERT_TRUE(shell.wait_for_event("luld-connection-status", 1, 5s));
    EXPECT_TRUE(shell.events("luld-update").empty());
    send(tx, LuldRow{5.25, 4.75});
    ASSERT_TRUE(shell.wait_for_event("luld-update", 1, 5s));
    // The stop ends the task while the sender is still open, and the task still sends
    // connected:false.
    std::move(stop).stop();
    finish(std::move(task));
    // The events are compared in full, so their order and count must both match.
    EXPECT_EQ(shell.events(),
              (std::vector<shell::RecordedEvent>{
                  {"luld-connection-status", R"({"connected":true})"},
                  {"luld-update", R"({"symbol":"ABAT","limit_up":5.25,"limit_down":4.75,"indicator":null})"},
                  {"luld-connection-status", R"({"connected":false})"},
              }));
}

TEST_F(Feeds, LuldSwitchedOffSendsNoStartButStillItsEnd)
{
    // With LULD switched off, the task skips the opening connected:true.
    run(store(state->luld_enabled, false));
    auto [tx, rx] = rt::make_channel<LuldRow>(50);
    {
        auto closing = std::move(tx);
    }
    finish(rt::Task::spawn(shell.app().executor(),
                           forward_luld(shell.app(), state, "ABAT", std::move(rx), std::move(stop_rx))));
    // Even then, ending on the closed channel sends connected:false.
    EXPECT_EQ(shell.events(),
              (std::vector<shell::RecordedEvent>{{"luld-connection-status", R"({"connected":false})"}}));
}

TEST_F(Feeds, AStopGoesBeforeQueuedRecords)
{
    auto [tx, rx] = rt::make_channel<TradeRow>(8);
    send(tx, TradeRow{"t", 1.0, 1, "X"});
    // The stop comes before the spawn, so the queued trade is never forwarded, although the
    // channel is still open.
    std::move(stop).stop();
    finish(rt::Task::spawn(shell.app().executor(),
                           forward_trades(shell.app(), std::move(rx), std::move(stop_rx))));
    EXPECT_TRUE(shell.events().empty());
}
