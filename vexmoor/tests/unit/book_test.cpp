/*
 * Unit tests for the order book. They cover level_key, which rounds a price to a signed 64-bit key
 * at four decimals, and OrderBook::apply_row, which keeps one entry per side and position. They
 * also cover aggregate_side, which merges entries that share a key into sorted levels that list
 * each entry's exchange and size. The helpers build DepthRow values and flatten AggregatedLevel
 * results, so a whole level can be compared in one assertion. best_bid and best_ask are checked
 * next to the aggregated levels to show that they scan entries rather than level prices.
 */
#include "vexmoor/book.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace vexmoor;

namespace {

// Infinite and NaN prices drive the saturating and NaN paths of level_key and the ordering rules
// of aggregate_side.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
// The int64 extremes that level_key saturates to once the scaled price reaches 2^63 in magnitude,
// infinities included.
constexpr std::int64_t key_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t key_min = std::numeric_limits<std::int64_t>::min();

// Builds a DepthRow by aggregate initialisation in the struct's declared field order; the default
// exchange lets tests that ignore exchanges leave it out.
DepthRow row(Side side, DepthOp op, std::int32_t position, double price, std::int64_t size,
             std::string exchange = "ARCA")
{
    return DepthRow{std::move(exchange), price, size, position, side, op};
}

// Shorthand for an Insert on one side; apply_row treats Insert and Update alike, as the second
// test shows.
DepthRow bid(std::int32_t position, double price, std::int64_t size, std::string exchange = "ARCA")
{
    return row(Side::Bid, DepthOp::Insert, position, price, size, std::move(exchange));
}

DepthRow ask(std::int32_t position, double price, std::int64_t size, std::string exchange = "ARCA")
{
    return row(Side::Ask, DepthOp::Insert, position, price, size, std::move(exchange));
}

using Exchanges = std::vector<std::pair<std::string, std::int64_t>>;

// Keeps the exchange list in the order aggregate_side produced, so one comparison checks both
// content and order.
Exchanges exchanges_of(const AggregatedLevel& level)
{
    Exchanges out;
    for (const auto& e : level.exchanges) {
        out.emplace_back(e.exchange, e.size);
    }
    return out;
}

// Keeps only the level prices, in order, for checking sort order and the cut to the best n.
std::vector<double> prices_of(const std::vector<AggregatedLevel>& levels)
{
    std::vector<double> out;
    for (const auto& level : levels) {
        out.push_back(level.price);
    }
    return out;
}

} // namespace

// The key is the price times 10000, rounded half away from zero. For example, 10.00005 gives
// 100000.5 and rounds to 100001, -10.00005 rounds to -100001, and 4.999e-5 gives 0.4999 and
// becomes 0.
TEST(LevelKey, RoundsHalfAwayFromZeroAndSaturates)
{
    struct Case {
        double price;
        std::int64_t key;
    };
    // The half cases use prices whose scaled product is exact, so they test rounding rather than
    // floating error. 922337203685477.6 scales to exactly 2^63, which no int64 holds, so it
    // saturates to key_max. NaN of either sign maps to 0.
    const Case cases[] = {
        {10.00005, 100001}, // product exactly 100000.5
        {-10.00005, -100001},
        {1.23445, 12345}, // product exactly 12344.5
        {5e-5, 1},
        {-5e-5, -1},
        {4.999e-5, 0},
        {-0.0, 0},
        {1.00004, 10000},
        {9e14, 9'000'000'000'000'000'000},
        {922337203685477.5, 9'223'372'036'854'774'784}, // largest product below 2^63
        {922337203685477.6, key_max},                   // product exactly 2^63
        {-922337203685477.6, key_min},
        {1e300, key_max},
        {-1e300, key_min},
        {inf, key_max},
        {-inf, key_min},
        {not_a_number, 0},
        {-not_a_number, 0},
    };
    for (const Case& c : cases) {
        // Streaming the price makes a failing case name itself.
        EXPECT_EQ(level_key(c.price), c.key) << "price " << c.price;
    }
}

// A new book has no entries and no counted rows, has no best price on either side, and aggregates
// to nothing.
TEST(OrderBook, StartsEmpty)
{
    const OrderBook book;
    EXPECT_TRUE(book.bids().empty());
    EXPECT_TRUE(book.asks().empty());
    EXPECT_EQ(book.update_count(), 0u);
    EXPECT_FALSE(best_bid(book));
    EXPECT_FALSE(best_ask(book));
    EXPECT_TRUE(aggregate_side(book.bids(), 10, true).empty());
}

// Entries are keyed by side and position, and Update and Insert both set one. A zero size removes
// the entry under any op, and a Delete of an absent key changes nothing. Every applied row is
// counted, whether or not it changed anything.
TEST(OrderBook, InsertAndUpdateAlikeSizeZeroDeletesEveryRowCounts)
{
    OrderBook book;
    book.apply_row(row(Side::Bid, DepthOp::Update, 3, 10.0, 100, "NSDQ")); // update of nothing creates
    ASSERT_EQ(book.bids().size(), 1u);
    EXPECT_EQ(book.bids().at(3).exchange, "NSDQ");

    book.apply_row(row(Side::Bid, DepthOp::Insert, 3, 10.5, 7, "EDGX")); // insert replaces, exchange too
    ASSERT_EQ(book.bids().size(), 1u);
    EXPECT_EQ(book.bids().at(3).exchange, "EDGX");
    EXPECT_EQ(book.bids().at(3).price, 10.5);
    EXPECT_EQ(book.bids().at(3).size, 7);
    EXPECT_TRUE(book.asks().empty());

    // Position 4 must not be created at all, so bids stays at one entry below.
    book.apply_row(row(Side::Bid, DepthOp::Insert, 4, 10.0, 0)); // size 0 never adds
    book.apply_row(row(Side::Ask, DepthOp::Delete, 3, 10.0, 5)); // absent on this side
    book.apply_row(row(Side::Bid, DepthOp::Delete, 9, 10.0, 5)); // absent position
    EXPECT_EQ(book.bids().size(), 1u);
    EXPECT_TRUE(book.asks().empty());

    book.apply_row(row(Side::Bid, DepthOp::Update, 3, 10.5, 0)); // size 0 deletes whatever the op
    EXPECT_TRUE(book.bids().empty());

    book.apply_row(row(Side::Ask, DepthOp::Insert, 3, 11.0, -40, "")); // negative size kept as sent
    EXPECT_EQ(book.asks().at(3).size, -40);
    EXPECT_EQ(book.asks().at(3).exchange, "");
    // Seven rows in all, three of which changed nothing, so update_count counts rows received
    // rather than changes.
    EXPECT_EQ(book.update_count(), 7u);
}

// Entries whose prices round to one key form a single level, priced by the entry with the lowest
// position and sized by the sum of all its entries.
TEST(AggregateSide, SharedKeysFormOneLevelPricedByLowestPosition)
{
    OrderBook book;
    book.apply_row(bid(7, 1.00004, 50, "A")); // keys 10000 and 10000: one level
    book.apply_row(bid(2, 1.00001, 20, "B"));
    book.apply_row(bid(5, 0.9999, 5, "C")); // key 9999: its own level
    const auto levels = aggregate_side(book.bids(), 10, true);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].price, 1.00001); // position 2 comes before position 7
    EXPECT_EQ(levels[0].total_size, 70);
    // A (size 50, position 7) comes before B (size 20, position 2), because a larger size outranks
    // a lower position.
    EXPECT_EQ(exchanges_of(levels[0]), (Exchanges{{"A", 50}, {"B", 20}}));
    EXPECT_EQ(levels[1].price, 0.9999);
    // The best price looks at entries, not at level prices.
    EXPECT_EQ(best_bid(book), 1.00004);
}

// A level lists one exchange per entry, sorted by size descending and then by position ascending;
// entries from the same exchange are not merged.
TEST(AggregateSide, ExchangesListedPerEntryLargestFirstTiesByPosition)
{
    OrderBook book;
    book.apply_row(ask(9, 20.0, 100, "ARCA"));
    book.apply_row(ask(4, 20.0, 300, "NSDQ"));
    book.apply_row(ask(6, 20.0, 100, "ARCA")); // same exchange twice, same size: position 6 first
    book.apply_row(ask(1, 20.0, 100, "EDGX"));
    book.apply_row(ask(3, 20.0, -50, "BATS")); // negative sizes count and sort last
    const auto levels = aggregate_side(book.asks(), 5, false);
    ASSERT_EQ(levels.size(), 1u);
    // 300 + 100 + 100 + 100 - 50 = 550.
    EXPECT_EQ(levels[0].total_size, 550);
    // The three size-100 entries sit at positions 1, 6 and 9, which gives this order.
    EXPECT_EQ(exchanges_of(levels[0]),
              (Exchanges{{"NSDQ", 300}, {"EDGX", 100}, {"ARCA", 100}, {"ARCA", 100}, {"BATS", -50}}));
}

// Aggregation must not depend on the container's iteration order, so two books with the same final
// entries but different histories must yield identical levels.
TEST(AggregateSide, SameContentsGiveSameResultWhateverTheHistory)
{
    // 40 levels of 10 entries each: prices that differ beyond the fourth decimal, sizes that tie,
    // exchanges that tell the entries apart.
    std::vector<DepthRow> rows;
    // p % 40 picks the level and p / 40 the round. Offsets of at most 0.00002 add only 0.2 to the
    // scaled price, so all ten rounds share one key. For example, p = 79 gives 50.39001, size 200,
    // exchange X1, and key 503900.
    for (std::int32_t p = 0; p < 400; ++p) {
        const int level = p % 40;
        const int round = p / 40;
        rows.push_back(bid(p, 50.0 + level * 0.01 + (round % 3) * 0.00001, 100 * (round % 2 + 1),
                           "X" + std::to_string(round)));
    }
    OrderBook in_order;
    for (const auto& r : rows) {
        in_order.apply_row(r);
    }
    // The same contents reached through a shuffled order and churn, so the map's own order differs.
    OrderBook shuffled;
    // Ten thousand filler entries are added first and deleted afterwards. The final contents then
    // match in_order, but they are reached through heavy churn.
    for (std::int32_t p = 10'000; p < 20'000; ++p) {
        shuffled.apply_row(bid(p, 1.0, 1));
    }
    // The fixed seed keeps the shuffle, and so the test, reproducible.
    std::shuffle(rows.begin(), rows.end(), std::mt19937(1234));
    for (const auto& r : rows) {
        shuffled.apply_row(r);
    }
    for (std::int32_t p = 10'000; p < 20'000; ++p) {
        // Size 0 deletes under any op, so only the position matters here.
        shuffled.apply_row(row(Side::Bid, DepthOp::Delete, p, 0.0, 0));
    }

    const auto a = aggregate_side(in_order.bids(), 100, true);
    const auto b = aggregate_side(shuffled.bids(), 100, true);
    ASSERT_EQ(a.size(), 40u);
    // Bids sort highest first, so level 39 leads. Its lowest position is 39, from round 0, which
    // has no offset.
    EXPECT_EQ(a[0].price, 50.39); // position 39 is the lowest of its level
    // The size-200 entries (odd rounds) come first and the size-100 entries (even rounds) after;
    // within each size the order follows position, which here is round order.
    EXPECT_EQ(exchanges_of(a[0]), (Exchanges{{"X1", 200},
                                             {"X3", 200},
                                             {"X5", 200},
                                             {"X7", 200},
                                             {"X9", 200},
                                             {"X0", 100},
                                             {"X2", 100},
                                             {"X4", 100},
                                             {"X6", 100},
                                             {"X8", 100}}));
    ASSERT_EQ(b.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].price, b[i].price) << i;
        EXPECT_EQ(a[i].total_size, b[i].total_size) << i;
        EXPECT_EQ(exchanges_of(a[i]), exchanges_of(b[i])) << i;
    }
}

// Keys run from -2500 * 0.37 to 2499 * 0.37, each p giving a distinct key, plus the saturated
// extremes; asks must come out strictly ascending.
TEST(AggregateSide, ManyLevelsAllFoundAndSorted)
{
    // Enough distinct keys, spread over the whole key range, to make the level index grow often.
    OrderBook book;
    std::mt19937 rng(99);
    std::vector<std::int32_t> positions(5000);
    std::iota(positions.begin(), positions.end(), -2500);
    std::shuffle(positions.begin(), positions.end(), rng);
    for (const std::int32_t p : positions) {
        book.apply_row(ask(p, p * 0.37, 1));
    }
    book.apply_row(ask(9000, inf, 2));
    // 1e300 and +inf share key_max and form one level of size 2 + 3, while -inf gets its own
    // level, giving 5000 + 2 levels.
    book.apply_row(ask(9001, 1e300, 3)); // same saturated key as +inf
    book.apply_row(ask(9002, -inf, 4));
    const auto levels = aggregate_side(book.asks(), 100'000, false);
    ASSERT_EQ(levels.size(), 5002u);
    EXPECT_EQ(levels.front().price, -inf);
    // Position 9000 is lower than 9001, so +inf prices the shared level.
    EXPECT_EQ(levels.back().price, inf);
    EXPECT_EQ(levels.back().total_size, 5);
    for (std::size_t i = 1; i < levels.size(); ++i) {
        ASSERT_LT(levels[i - 1].price, levels[i].price) << i;
    }
}

// aggregate_side keeps only the best n levels, the highest bids and the lowest asks, while
// best_bid and best_ask look at every entry.
TEST(AggregateSide, CutsToTheBestNWhileBestPricesSeeEverything)
{
    OrderBook book;
    for (std::int32_t i = 0; i < 30; ++i) {
        // The bids run from 100 down to 71 and the asks from 101 up to 130, one level each.
        book.apply_row(bid(i, 100.0 - i, 10 + i));
        book.apply_row(ask(i, 101.0 + i, 10 + i));
    }
    const auto bids = aggregate_side(book.bids(), 10, true);
    const auto asks = aggregate_side(book.asks(), 10, false);
    EXPECT_EQ(prices_of(bids), (std::vector<double>{100, 99, 98, 97, 96, 95, 94, 93, 92, 91}));
    EXPECT_EQ(prices_of(asks), (std::vector<double>{101, 102, 103, 104, 105, 106, 107, 108, 109, 110}));
    EXPECT_EQ(aggregate_side(book.bids(), 1000, true).size(), 30u);
    EXPECT_EQ(aggregate_side(book.asks(), 30, false).size(), 30u);

    // n = 0 yields no levels.
    EXPECT_TRUE(aggregate_side(book.bids(), 0, true).empty());
    EXPECT_EQ(best_bid(book), 100.0);
    EXPECT_EQ(best_ask(book), 101.0);

    // A better bid entry hidden in a level behind the cut still counts as the best bid.
    book.apply_row(bid(40, 71.00004, 1)); // joins the level of 71.0 at position 29, the 30th level
    EXPECT_EQ(aggregate_side(book.bids(), 30, true).back().price, 71.0);
    // The Insert replaces the entry at position 29, so position 40 alone is left on that key.
    book.apply_row(bid(29, 200.0, 1)); // moves position 29 away: 71.00004 now prices that level
    EXPECT_EQ(aggregate_side(book.bids(), 100, true).back().price, 71.00004);
    EXPECT_EQ(best_bid(book), 200.0);
}

// Infinities sort as ordinary extremes on each side, but a NaN level goes last on both sides, even
// though NaN's key 0 would otherwise sort elsewhere.
TEST(AggregateSide, InfinitiesSortAtTheEndsAndNaNGoesLast)
{
    OrderBook book;
    book.apply_row(bid(1, 10.0, 1));
    book.apply_row(bid(2, inf, 2));
    book.apply_row(bid(3, not_a_number, 3));
    book.apply_row(bid(4, -inf, 4));
    book.apply_row(bid(5, 5.0, 5));
    const auto bids = aggregate_side(book.bids(), 10, true);
    ASSERT_EQ(bids.size(), 5u);
    EXPECT_EQ(bids[0].price, inf);
    EXPECT_EQ(bids[1].price, 10.0);
    EXPECT_EQ(bids[2].price, 5.0);
    EXPECT_EQ(bids[3].price, -inf);
    EXPECT_TRUE(std::isnan(bids[4].price));
    // Cutting to four levels drops the NaN level, so NaN never ranks among the best.
    EXPECT_EQ(prices_of(aggregate_side(book.bids(), 4, true)), (std::vector<double>{inf, 10.0, 5.0, -inf}));
    EXPECT_EQ(best_bid(book), inf);

    OrderBook asks;
    asks.apply_row(ask(1, not_a_number, 3));
    asks.apply_row(ask(2, 10.0, 1));
    asks.apply_row(ask(3, 1e300, 2)); // saturates to the same key as +inf would
    const auto levels = aggregate_side(asks.asks(), 10, false);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].price, 10.0);
    EXPECT_EQ(levels[1].price, 1e300);
    // 10.0's key of 100000 is above NaN's key of 0, yet NaN still sorts last.
    EXPECT_TRUE(std::isnan(levels[2].price));
    // best_ask skips the NaN entry.
    EXPECT_EQ(best_ask(asks), 10.0);
}

TEST(AggregateSide, NaNSharesKeyZeroAndIsLeftOutOfBestPrices)
{
    OrderBook book;
    book.apply_row(ask(2, 0.00001, 5)); // key 0, like NaN
    book.apply_row(ask(1, not_a_number, 3));
    auto levels = aggregate_side(book.asks(), 10, false);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_TRUE(std::isnan(levels[0].price)); // position 1 prices the level
    EXPECT_EQ(levels[0].total_size, 8);
    // The NaN entry prices the level, but best_ask takes its value from the finite entry.
    EXPECT_EQ(best_ask(book), 0.00001);

    book.apply_row(row(Side::Ask, DepthOp::Delete, 2, 0.0, 0));
    EXPECT_FALSE(best_ask(book)); // only a NaN price left
    // The NaN entry alone still forms a level, though it gives no best price.
    EXPECT_EQ(aggregate_side(book.asks(), 10, false).size(), 1u);
}
