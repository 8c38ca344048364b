/*
 * Tests dispatch_l2_message, which turns each L2 message kind into rows on its own channel of a
 * session's MessageSenders, and check_seq_gap, which warns about forward sequence gaps. The
 * Channels helper builds the six channels with make_session_channels and keeps each receiver in an
 * optional, so a test can drop one with reset. The fixture's dispatch runs the coroutine to
 * completion with block_on and returns its bool, which the tests expect to be true only when a
 * depth, trade or volume receiver is gone. Tests where a send must wait spawn a task instead and
 * check its progress from the test thread.
 */
#include "log_capture.hpp"
#include "vexmoor/dispatch.hpp"
#include "vexmoor/log.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/rt/timer.hpp"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

using namespace vexmoor;
using namespace std::chrono_literals;

namespace {

// The six channels of a session, with room enough for any one test.
struct Channels {
    // `capacity` sizes five of the channels; contract_info takes its own size so one test can make
    // that channel alone small.
    explicit Channels(std::size_t capacity = 16, std::size_t contract_capacity = 16)
    {
        auto [tx, rx] = make_session_channels({.depth = capacity,
                                               .trade = capacity,
                                               .volume = capacity,
                                               .contract_info = contract_capacity,
                                               .depth_status = capacity,
                                               .luld = capacity});
        // Each end is moved into an optional, so a test can destroy any single receiver and leave
        // the rest open.
        senders.emplace(std::move(tx));
        depth.emplace(std::move(rx.depth_rx));
        trades.emplace(std::move(rx.trade_rx));
        volume.emplace(std::move(rx.volume_rx));
        contract.emplace(std::move(rx.contract_info_rx));
        status.emplace(std::move(rx.depth_status_rx));
        luld.emplace(std::move(rx.luld_rx));
    }

    std::optional<MessageSenders> senders;
    std::optional<rt::Receiver<DepthRow>> depth;
    std::optional<rt::Receiver<TradeRow>> trades;
    std::optional<rt::Receiver<VolumeRow>> volume;
    std::optional<rt::Receiver<ContractInfoRow>> contract;
    std::optional<rt::Receiver<std::string>> status;
    std::optional<rt::Receiver<LuldRow>> luld;
};

class Dispatch : public ::testing::Test {
protected:
    bool dispatch(L2Message message, const MessageSenders& senders)
    {
        return rt::block_on(runtime.executor(), dispatch_l2_message(std::move(message), senders));
    }

    template <class T>
    static std::vector<T> drain(rt::Receiver<T>& rx)
    {
        std::vector<T> out;
        while (auto got = rx.try_recv())
            out.push_back(std::move(*got));
        return out;
    }

    rt::Runtime runtime{2};
};

// Fixed fields, so the tests can check that position, size, price and exchange pass through
// unchanged.
DepthMessage depth(std::string side, std::int32_t operation)
{
    return {.symbol = "ABAT",
            .position = 3,
            .operation = operation,
            .side = std::move(side),
            .price = 10.5,
            .size = 200,
            .exchange = "ARCA"};
}

// Every field follows from position; for example position 2 gives price 12.0, size 200 and
// exchange "X2".
SnapshotEntry entry(std::int32_t position, std::string side)
{
    return {.position = position,
            .side = std::move(side),
            .price = 10.0 + position,
            .size = 100 * position,
            .exchange = fmt::format("X{}", position)};
}

} // namespace

TEST_F(Dispatch, DepthMessageBecomesOneRow)
{
    struct Case {
        std::string side;
        std::int32_t operation;
        Side want_side;
        DepthOp want_op;
    };
    // Only the exact lowercase "bid" gives Side::Bid, and "Bid", "BID", "bid " and an empty side
    // all give Ask; operation 0 gives Insert, 2 gives Delete, and 1, 3 and -1 give Update.
    const Case cases[] = {
        {"bid", 0, Side::Bid, DepthOp::Insert},  {"Bid", 1, Side::Ask, DepthOp::Update},
        {"ask", 2, Side::Ask, DepthOp::Delete},  {"", 3, Side::Ask, DepthOp::Update},
        {"BID", -1, Side::Ask, DepthOp::Update}, {"bid ", 2, Side::Ask, DepthOp::Delete},
    };
    for (const auto& c : cases) {
        Channels ch;
        // False: a delivered depth row never stops the client.
        EXPECT_FALSE(dispatch(depth(c.side, c.operation), *ch.senders));
        auto rows = drain(*ch.depth);
        ASSERT_EQ(rows.size(), 1u) << c.side;
        EXPECT_EQ(rows[0].side, c.want_side) << c.side;
        EXPECT_EQ(rows[0].op, c.want_op) << c.operation;
        EXPECT_EQ(rows[0].exchange, "ARCA");
        EXPECT_EQ(rows[0].position, 3);
        EXPECT_EQ(rows[0].size, 200);
        EXPECT_DOUBLE_EQ(rows[0].price, 10.5);
    }
}

TEST_F(Dispatch, SnapshotSendsBidsThenAsksAsInsertsWithEachEntrysOwnSide)
{
    Channels ch;
    // Each entry's own side decides the row's side, whichever list it sits in; the rows come out
    // as bids first, then asks.
    SnapshotMessage snapshot{.symbol = "ABAT",
                             .bids = {entry(1, "bid"), entry(2, "ask"), entry(3, "bid")},
                             .asks = {entry(4, "ask"), entry(5, "bid")}};
    EXPECT_FALSE(dispatch(snapshot, *ch.senders));
    auto rows = drain(*ch.depth);
    ASSERT_EQ(rows.size(), 5u);
    const Side want[] = {Side::Bid, Side::Ask, Side::Bid, Side::Ask, Side::Bid};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rows[i].position, i + 1);
        EXPECT_EQ(rows[i].side, want[i]);
        EXPECT_EQ(rows[i].op, DepthOp::Insert);
        EXPECT_EQ(rows[i].exchange, fmt::format("X{}", i + 1));
    }
}

TEST_F(Dispatch, OtherKindsGoToTheirOwnChannels)
{
    Channels ch;
    // An empty exchange is passed through as an empty string.
    EXPECT_FALSE(dispatch(TradeMessage{"ABAT", "09:30:00.123", 10.25, 300, ""}, *ch.senders));
    EXPECT_FALSE(dispatch(RtVolumeMessage{"ABAT", 12345.0, 10.1}, *ch.senders));
    EXPECT_FALSE(
        dispatch(ContractInfoMessage{"ABAT", "American Battery", "Industrial", "Metals"}, *ch.senders));
    EXPECT_FALSE(dispatch(DepthStatusMessage{"ABAT", "Depth halted"}, *ch.senders));
    EXPECT_FALSE(dispatch(LuldMessage{"ABAT", 11.0, 9.0, "A"}, *ch.senders));
    EXPECT_FALSE(dispatch(SnapshotMessage{"ABAT", {}, {}}, *ch.senders));

    auto trades = drain(*ch.trades);
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].time, "09:30:00.123");
    EXPECT_EQ(trades[0].exchange, "");
    EXPECT_EQ(trades[0].size, 300);
    auto volume = drain(*ch.volume);
    ASSERT_EQ(volume.size(), 1u);
    EXPECT_DOUBLE_EQ(volume[0].total_volume, 12345.0);
    EXPECT_DOUBLE_EQ(volume[0].vwap, 10.1);
    auto info = drain(*ch.contract);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].long_name, "American Battery");
    EXPECT_EQ(info[0].category, "Metals");
    EXPECT_EQ(drain(*ch.status), std::vector<std::string>{"Depth halted"});
    auto luld = drain(*ch.luld);
    ASSERT_EQ(luld.size(), 1u);
    EXPECT_DOUBLE_EQ(luld[0].limit_up, 11.0);
    EXPECT_DOUBLE_EQ(luld[0].limit_down, 9.0);
    EXPECT_TRUE(drain(*ch.depth).empty()); // the empty snapshot sent nothing
}

TEST_F(Dispatch, GoneReceiverStopsTheClientOnlyForDepthTradesAndVolume)
{
    struct Case {
        const char* name;
        L2Message message;
        bool want;
    };
    // With every receiver gone, only depth, trade and rt_volume ask the client to stop; a snapshot
    // returns false even though its rows have nowhere to go.
    const Case cases[] = {
        {"depth", depth("bid", 0), true},
        {"trade", TradeMessage{"ABAT", "t", 1.0, 1, "X"}, true},
        {"rt_volume", RtVolumeMessage{"ABAT", 1.0, 1.0}, true},
        {"contract_info", ContractInfoMessage{"ABAT", "a", "b", "c"}, false},
        {"depth_status", DepthStatusMessage{"ABAT", "m"}, false},
        {"luld", LuldMessage{"ABAT", 1.0, 2.0, std::nullopt}, false},
        {"snapshot", SnapshotMessage{"ABAT", {entry(1, "bid"), entry(2, "bid")}, {entry(3, "ask")}}, false},
    };
    for (const auto& c : cases) {
        Channels ch;
        ch.depth.reset();
        ch.trades.reset();
        ch.volume.reset();
        ch.contract.reset();
        ch.status.reset();
        ch.luld.reset();
        EXPECT_EQ(dispatch(c.message, *ch.senders), c.want) << c.name;
    }
}

TEST_F(Dispatch, FullContractInfoChannelHoldsTheClientUntilOneIsTaken)
{
    // contract_info holds only four, so the fifth message has to wait.
    Channels ch(16, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(dispatch(ContractInfoMessage{"ABAT", std::to_string(i), "", ""}, *ch.senders));

    std::atomic<bool> fifth_sent = false;
    // The task holds a reference to the senders; ch outlives the join below, so the reference
    // stays valid.
    auto fifth = rt::Task::spawn(
        runtime.executor(), [](const MessageSenders& senders, std::atomic<bool>& sent) -> Awaitable<void> {
            ContractInfoMessage info{"ABAT", "4", "", ""};
            co_await dispatch_l2_message(std::move(info), senders);
            sent = true;
        }(*ch.senders, fifth_sent));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fifth_sent);

    // Taking "0" frees a slot, which lets the waiting fifth message complete; the rest are "1" to
    // "4".
    EXPECT_EQ(ch.contract->try_recv()->long_name, "0");
    rt::block_on(runtime.executor(), fifth.join());
    EXPECT_TRUE(fifth_sent);
    auto rest = drain(*ch.contract);
    ASSERT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest.back().long_name, "4");
}

TEST_F(Dispatch, DepthReceiverGoneMidSnapshotDropsTheRest)
{
    // Depth holds two rows, so the third of the snapshot's four rows suspends.
    Channels ch(2);
    auto snapshot =
        SnapshotMessage{"ABAT", {entry(1, "bid"), entry(2, "bid"), entry(3, "bid")}, {entry(4, "ask")}};
    std::atomic<bool> done = false;
    bool result = true;
    auto task = rt::Task::spawn(runtime.executor(),
                                [](SnapshotMessage snapshot, const MessageSenders& senders, bool& result,
                                   std::atomic<bool>& done) -> Awaitable<void> {
                                    result = co_await dispatch_l2_message(std::move(snapshot), senders);
                                    done = true;
                                }(snapshot, *ch.senders, result, done));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done); // two rows queued, the third waits for room
    // Dropping the depth receiver while the third row waits releases it; the snapshot returns
    // false and its remaining rows are not delivered.
    ch.depth.reset();
    rt::block_on(runtime.executor(), task.join());
    EXPECT_TRUE(done);
    EXPECT_FALSE(result);
    // A plain depth message to the closed depth channel returns true.
    EXPECT_TRUE(dispatch(depth("bid", 0), *ch.senders)); // the next depth message ends the client
}

TEST(SeqGap, WarnsOnlyOnForwardGapsAndAlwaysStoresSeq)
{
    // Captures only the two targets check_seq_gap may write to.
    test::LogCapture logs({std::string(log::ws_client), std::string(log::quic_client)});
    struct Case {
        std::uint64_t last;
        std::uint64_t seq;
        const char* ws_line; // nullptr: no line
    };
    // The missed count is seq - last - 1, so last 7 with seq 10 gives 2; last 0 never warns, and a
    // seq of last + 1 or below gives no line. The largest value checks that the subtraction does
    // not overflow: 18446744073709551615 - 1 - 1.
    const Case cases[] = {
        {0, 500, nullptr},
        {7, 10, "L2 seq gap: 2 messages missed (last=7, got=10)"},
        {7, 8, nullptr},
        {7, 7, nullptr},
        {7, 3, nullptr},
        {7, 0, nullptr},
        {1, 18446744073709551615ull,
         "L2 seq gap: 18446744073709551613 messages missed (last=1, got=18446744073709551615)"},
    };
    for (const auto& c : cases) {
        logs.clear();
        std::uint64_t last = c.last;
        check_seq_gap(c.seq, last, SeqGapClient::WebSocket);
        // last takes the new seq in every case, even when seq went backwards.
        EXPECT_EQ(last, c.seq);
        auto lines = logs.lines();
        if (!c.ws_line) {
            EXPECT_TRUE(lines.empty()) << c.last << " -> " << c.seq;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.ws_line);
        EXPECT_EQ(lines[0].target, "vexmoor::ws_client");
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
    }

    logs.clear();
    std::uint64_t last = 6;
    // The QUIC client gets its own wording and its own log target.
    check_seq_gap(9, last, SeqGapClient::Quic);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "L2 QUIC seq gap: 2 messages missed (last=6, got=9)");
    EXPECT_EQ(lines[0].target, "vexmoor::quic_client");
}
