// The depth feed between a channel that the test fills and the headless shell's recorded events.
#include "core_harness.hpp"
#include "log_capture.hpp"
#include "vexmoor/gui/depth_feed.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/session_channels.hpp"
#include "vexmoor/shell/headless.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

using namespace vexmoor;
using namespace vexmoor::gui;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Builds one depth row from its fields; op defaults to Insert, so only the deletes in these tests
// need to name an op.
DepthRow row(Side side, std::int32_t position, double price, std::int64_t size, std::string exchange,
             DepthOp op = DepthOp::Insert)
{
    DepthRow r;
    r.exchange = std::move(exchange);
    r.price = price;
    r.size = size;
    r.position = position;
    r.side = side;
    r.op = op;
    return r;
}

// Each test owns a channel, a headless shell, an AppState and a stop signal, and starts the depth
// feed task at most once, through start().
class DepthFeed : public ::testing::Test {
protected:
    DepthFeed()
    {
        // The sender and receiver sit in optionals so a test can queue rows before start(), drop
        // the sender to close the channel, and hand the receiver to the task exactly once.
        auto [tx, rx] = rt::make_channel<DepthRow>(ChannelCapacities{}.depth);
        rows.emplace(std::move(tx));
        receiver.emplace(std::move(rx));
    }

    ~DepthFeed() override
    {
        // feed is empty when start() was never called; otherwise the task is aborted and joined
        // while shell and state still exist, because members are destroyed only after this body
        // runs.
        if (feed) {
            feed->abort();
            rt::block_on(shell.app().executor(), feed->join());
        }
    }

    // ASSERT_TRUE returns only from this helper, so a refused row makes the test fail but does not
    // end the test body.
    void send(DepthRow r) { ASSERT_TRUE(rows->try_send(std::move(r))); }

    void start()
    {
        // The receiver and stop_rx are moved into the task here, so start() can be called only
        // once per test.
        feed = rt::Task::spawn(shell.app().executor(),
                               run_depth_feed(shell.app(), state, std::move(*receiver), std::move(stop_rx)));
        // Clears the moved-from receiver so nothing else in the fixture can use it.
        receiver.reset();
    }

    void join() { rt::block_on(shell.app().executor(), feed->join()); }

    // Parses every recorded depth-update payload in order, so tests can check both each field and
    // how many updates went out.
    std::vector<Json> updates() const
    {
        std::vector<Json> out;
        for (const auto& event : shell.events("depth-update"))
            out.push_back(Json::parse(event.json));
        return out;
    }

    Json wait_update(std::size_t count)
    {
        // Waits up to five seconds for at least count updates and returns a null Json on timeout,
        // which makes the checks after it fail rather than throw.
        if (!shell.wait_for_event("depth-update", count, 5s))
            return nullptr;
        // Returns the count-th update (1-based), not the newest one, so a test can check exactly
        // the emission it waited for.
        return updates().at(count - 1);
    }

    // Declared first, so it captures log lines for the whole life of the shell, the state and the
    // task.
    vexmoor::test::LogCapture log{{"vexmoor_gui"}};
    shell::Headless shell;
    std::shared_ptr<AppState> state =
        std::make_shared<AppState>(ConnectionSettings{"ws://x", std::nullopt, "ws", "quic://x"}, 7, 3, false);
    std::optional<rt::Sender<DepthRow>> rows;
    std::optional<rt::Receiver<DepthRow>> receiver;
    // Kept in an optional because stop() is called on an rvalue and so consumes the signal.
    std::optional<rt::StopSignal> stop{std::in_place};
    rt::StopReceiver stop_rx = stop->subscribe();
    std::optional<rt::Task> feed;
};

} // namespace

TEST_F(DepthFeed, AThousandRowsBeforeATickGiveOneUpdateWithEveryKeyInOrder)
{
    // Five positions a side, each written again and again; the last write of each wins.
    for (int i = 0; i < 1000; ++i) {
        // Each pair of rows shares one position, cycling 0..4; the last bid on position p comes
        // from i = 990 + 2p and the last ask from i = 991 + 2p.
        const int position = (i / 2) % 5;
        if (i % 2 == 0)
            send(row(Side::Bid, position, 10.00 - 0.01 * position, i, position % 2 ? "ARCA" : "NSDQ"));
        else
            send(row(Side::Ask, position, 10.05 + 0.01 * position, i, "EDGX"));
    }
    // Stored before start() so the first update already carries these values.
    rt::block_on(shell.app().executor(), store(state->total_volume, 1500.0));
    rt::block_on(shell.app().executor(), store(state->vwap, 10.02));
    start();

    const Json update = wait_update(1);
    // No rows arrive after the first emission, so later ticks must not emit again.
    std::this_thread::sleep_for(350ms); // three more ticks with nothing new
    ASSERT_EQ(updates().size(), 1u);

    EXPECT_EQ(gui::test::keys_of(update), gui::test::depth_update_keys);
    // Cut to the state's depth of 3, best prices over the whole book.
    EXPECT_EQ(update["bids"], Json::parse(R"([{"price":10.0,"total_size":990,"exchanges":[["NSDQ",990]]},
        {"price":9.99,"total_size":992,"exchanges":[["ARCA",992]]},
        {"price":9.98,"total_size":994,"exchanges":[["NSDQ",994]]}])"));
    EXPECT_EQ(update["asks"], Json::parse(R"([{"price":10.05,"total_size":991,"exchanges":[["EDGX",991]]},
        {"price":10.06,"total_size":993,"exchanges":[["EDGX",993]]},
        {"price":10.07,"total_size":995,"exchanges":[["EDGX",995]]}])"));
    EXPECT_EQ(update["best_bid"], 10.0);
    EXPECT_EQ(update["best_ask"], 10.05);
    EXPECT_EQ(update["spread"], 10.05 - 10.0);
    // Every row counts, even one that only overwrites a level, so this is 1000 and not 10.
    EXPECT_EQ(update["update_count"], 1000);
    // Top-three bid sizes over top-three ask sizes: 2976 / 2979.
    EXPECT_EQ(update["pressure"], (990.0 + 992 + 994) / (991.0 + 993 + 995));
    // There has been only one pressure value so far, and a z-score needs five.
    EXPECT_EQ(update["pressure_z"], nullptr);
    EXPECT_EQ(update["cumulative_delta"], (2976.0 - 2979) / (2976 + 2979));
    EXPECT_EQ(update["upticks"], 0);
    EXPECT_EQ(update["downticks"], 0);
    EXPECT_EQ(update["total_volume"], 1500.0);
    EXPECT_EQ(update["vwap"], 10.02);

    std::move(*stop).stop();
    join();
    EXPECT_TRUE(log.contains("WS depth background task shutting down"));
    // Stopping the task sends no connection-status; only a closed channel does.
    EXPECT_TRUE(shell.events("connection-status").empty());
}

TEST_F(DepthFeed, ARefreshRequestEmitsOnceOnAnUnchangedBookWithOneStatisticsStepEach)
{
    send(row(Side::Bid, 0, 10.0, 200, "NSDQ"));
    send(row(Side::Bid, 1, 9.9, 100, "ARCA"));
    send(row(Side::Ask, 0, 10.1, 100, "NSDQ"));
    start();
    // (300 − 100) / (300 + 100) = 0.5 with both bids and the one ask inside depth 3.
    EXPECT_EQ(wait_update(1)["cumulative_delta"], 0.5);

    // Cuts the book to one level a side, so each refresh now gives (200 − 100) / 300 = 1/3.
    rt::block_on(shell.app().executor(), store(state->depth, std::uint64_t{1}));
    for (std::size_t n = 2; n <= 5; ++n) {
        // The flag is cleared when it is handled, so it is set again for each loop pass.
        state->depth_refresh.store(true);
        const Json update = wait_update(n);
        std::this_thread::sleep_for(250ms);
        ASSERT_EQ(updates().size(), n) << "a refresh request emitted more than once";
        EXPECT_EQ(update["update_count"], 3);
        EXPECT_EQ(update["bids"].size(), 1u);
        // One statistics step per emission: one more imbalance value (now 100 / 300 with one bid
        // level), one more pressure (a z-score needs five).
        EXPECT_DOUBLE_EQ(update["cumulative_delta"].get<double>(), 0.5 + static_cast<double>(n - 1) / 3);
        EXPECT_EQ(update["pressure_z"].is_null(), n < 5);
    }
    // After the last refresh has been handled, the flag stays false.
    EXPECT_FALSE(state->depth_refresh.load());
}

TEST_F(DepthFeed, AnEmptyBookAndDepthZeroStillEmitOnRequest)
{
    // Set before start(), so the very first tick emits even though no row has arrived.
    state->depth_refresh.store(true);
    start();
    // An empty book gives null prices and spread, a pressure of 1 and zeros elsewhere.
    EXPECT_EQ(wait_update(1),
              Json::parse(R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,
        "update_count":0,"pressure":1,"pressure_z":null,"cumulative_delta":0,"upticks":0,"downticks":0,
        "total_volume":0,"vwap":0})"));

    // Depth 0 cuts both lists to nothing but still counts rows and still reports the best bid.
    rt::block_on(shell.app().executor(), store(state->depth, std::uint64_t{0}));
    send(row(Side::Bid, 4, 10.0, 100, "NSDQ"));
    send(row(Side::Ask, 9, 10.0, 5, "", DepthOp::Delete)); // a delete of nothing still counts
    const Json update = wait_update(2);
    EXPECT_EQ(update["bids"], Json::array());
    EXPECT_EQ(update["asks"], Json::array());
    EXPECT_EQ(update["best_bid"], 10.0);
    EXPECT_EQ(update["best_ask"], nullptr);
    EXPECT_EQ(update["spread"], nullptr);
    EXPECT_EQ(update["update_count"], 2);
}

TEST_F(DepthFeed, AClosedChannelReportsTheLostConnectionAndDropsPendingChanges)
{
    rt::block_on(shell.app().executor(), store(state->symbol, std::optional<std::string>("ABAT")));
    rt::block_on(shell.app().executor(), store(state->connected, true));
    send(row(Side::Bid, 0, 10.0, 100, "NSDQ"));
    // Closes the channel while one row is still queued.
    rows.reset();
    start();
    // No stop is sent; the task ends because the channel is closed.
    join();

    EXPECT_TRUE(log.contains("WS depth stream ended"));
    // The queued row never reaches an update.
    EXPECT_TRUE(shell.events("depth-update").empty());
    ASSERT_EQ(shell.events("connection-status").size(), 1u);
    // Carries the stored symbol and the ibkr_rows value from the AppState constructor, with a null
    // protocol.
    EXPECT_EQ(shell.events("connection-status")[0].json,
              R"({"connected":false,"symbol":"ABAT","ibkr_rows":7,"protocol":null})");
    EXPECT_FALSE(rt::block_on(shell.app().executor(), load(state->connected)));
}

TEST_F(DepthFeed, AStopGoesBeforeAClosedChannel)
{
    rt::block_on(shell.app().executor(), store(state->connected, true));
    send(row(Side::Bid, 0, 10.0, 100, "NSDQ"));
    rows.reset();
    // Both end conditions hold before the task starts, and the stop wins: no connection-status is
    // sent and connected stays true.
    std::move(*stop).stop();
    start();
    join();

    EXPECT_TRUE(log.contains("WS depth background task shutting down"));
    EXPECT_FALSE(log.contains("WS depth stream ended"));
    EXPECT_TRUE(shell.events().empty());
    EXPECT_TRUE(rt::block_on(shell.app().executor(), load(state->connected)));
}
