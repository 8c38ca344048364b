/*
 * Checks RollingSum and BookStats against hand-traced numbers. BookStats::update takes a bid side,
 * an ask side and an optional best bid. It returns the pressure (bid total over ask total, or 1
 * when the ask total is not positive) and its z-score. It also returns a rolling sum of imbalances
 * (bid - ask) / (bid + ask) and counts of up and down ticks of the best bid. The global operator
 * new is replaced so that the last test can count the allocations made by update calls.
 */
#include "vexmoor/stats.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <optional>
#include <vector>

using namespace vexmoor;

// Counts every allocation of this test program, to show that a statistics step allocates nothing.
namespace {
std::atomic<std::size_t> allocations{0};
}

void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for failure here, so a zero-size request
    // asks for one byte instead.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Inlined where a test object is deleted, GCC 12 takes the pointer for one of the standard
// operator new and calls the free mismatched, a known false positive: it comes from the malloc
// above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Memory from the replaced operator new comes from malloc, so each delete form releases it with
// free.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// One side whose levels total `total`, split over two levels so that the sum is exercised.
std::vector<AggregatedLevel> side(std::int64_t total)
{
    // Integer division splits any total so that the two sizes sum back to it: 300 gives 150 and
    // 150, 101 gives 51 and 50, -100 gives -50 and -50.
    return {AggregatedLevel{1.0, total - total / 2, {}}, AggregatedLevel{2.0, total / 2, {}}};
}

const std::vector<AggregatedLevel> none_side;

} // namespace

TEST(RollingSum, KeepsTheLastValuesAndItsSumIncrementally)
{
    RollingSum window(4);
    // With 3 passed to each push, only the last three values are kept, so pushing 8 drops the 1: 2
    // + 4 + 8 = 14.
    window.push(1.0, 3);
    window.push(2.0, 3);
    window.push(4.0, 3);
    EXPECT_EQ(window.sum(), 7.0);
    window.push(8.0, 3);
    EXPECT_EQ(window.sum(), 14.0);
    EXPECT_EQ(std::vector<double>(window.values().begin(), window.values().end()),
              (std::vector<double>{2.0, 4.0, 8.0}));

    // The sum is carried, not recomputed: a value lost to rounding stays lost.
    RollingSum carried;
    carried.push(1e16, 1);
    carried.push(1.0, 1);
    // Doubles near 1e16 are 2 apart, so adding 1.0 rounds back to 1e16, and dropping the 1e16
    // leaves 0 while 1.0 is still held.
    EXPECT_EQ(carried.sum(), 0.0);
}

TEST(BookStats, FirstStep)
{
    BookStats stats;
    // 300 / 100 gives pressure 3, and (300 - 100) / (300 + 100) gives imbalance 0.5. One pressure
    // is too few for a z-score, and there is no earlier bid to tick against.
    const auto v = stats.update(side(300), side(100), 10.0);
    EXPECT_EQ(v.pressure, 3.0);
    EXPECT_FALSE(v.pressure_z);
    EXPECT_EQ(v.cumulative_delta, 0.5);
    EXPECT_EQ(v.upticks, 0u);
    EXPECT_EQ(v.downticks, 0u);
}

TEST(BookStats, ZScoreFromTheFifthStepOverTheLastTwentyPressures)
{
    BookStats stats;
    std::vector<BookStatsValues> steps;
    for (int k = 1; k <= 25; ++k) {
        steps.push_back(stats.update(side(100 * k), side(100), std::nullopt)); // pressure k
    }
    for (int k = 1; k <= 4; ++k) {
        EXPECT_FALSE(steps[k - 1].pressure_z) << k;
    }
    // History 1..5: mean 3, population variance 2.
    ASSERT_TRUE(steps[4].pressure_z);
    // The latest pressure is part of its own history, so the numerator is 5 - 3 = 2.
    EXPECT_DOUBLE_EQ(*steps[4].pressure_z, 2.0 / std::sqrt(2.0));
    // Imbalances (k-1)/(k+1): 0, 1/3, 1/2, 3/5, 2/3.
    EXPECT_DOUBLE_EQ(steps[4].cumulative_delta, 0.0 + 1.0 / 3 + 0.5 + 0.6 + 2.0 / 3);
    // History 6..25: mean 15.5, population variance (20^2 - 1) / 12.
    ASSERT_TRUE(steps[24].pressure_z);
    // The numerator is the latest pressure against that mean: 25 - 15.5 = 9.5.
    EXPECT_DOUBLE_EQ(*steps[24].pressure_z, 9.5 / std::sqrt(399.0 / 12));
}

TEST(BookStats, FlatPressuresGiveZeroZ)
{
    BookStats equal;
    std::optional<double> z;
    for (int k = 0; k < 5; ++k) {
        // Five pressures of 3 have zero deviation, and the z-score is reported as 0 rather than
        // dividing by it.
        z = equal.update(side(300), side(100), std::nullopt).pressure_z;
    }
    EXPECT_EQ(z, 0.0);

    // Pressures 1, 1, 1, 1, 1 + 1e-9: std 4e-10, within the threshold (z would be 2 otherwise).
    BookStats near;
    for (int k = 0; k < 4; ++k) {
        near.update(side(1'000'000'000), side(1'000'000'000), std::nullopt);
    }
    EXPECT_EQ(near.update(side(1'000'000'001), side(1'000'000'000), std::nullopt).pressure_z, 0.0);
}

TEST(BookStats, NoPositiveAskTotalGivesPressureOneWhichStillCounts)
{
    BookStats stats;
    for (int k = 0; k < 3; ++k) {
        stats.update(side(300), side(100), std::nullopt); // pressure 3, imbalance 0.5
    }
    // Pressure falls back to 1, while the imbalance still uses the signed totals.
    auto v = stats.update(side(300), side(-100), std::nullopt);
    EXPECT_EQ(v.pressure, 1.0);
    EXPECT_EQ(v.cumulative_delta, 1.5 + 2.0); // (300 + 100) / (300 - 100)

    v = stats.update(none_side, none_side, std::nullopt); // both empty: no imbalance, no tick
    EXPECT_EQ(v.pressure, 1.0);
    EXPECT_EQ(v.cumulative_delta, 3.5);
    // History 3, 3, 3, 1, 1: mean 2.2, population variance 0.96.
    ASSERT_TRUE(v.pressure_z);
    // The fallback pressures enter the history like any other, so 1 lies 1.2 below the mean 2.2.
    EXPECT_DOUBLE_EQ(*v.pressure_z, -1.2 / std::sqrt(0.96));
}

TEST(BookStats, CumulativeDeltaLosesTheOldestAfterOneHundred)
{
    BookStats stats;
    auto v = stats.update(side(100), none_side, std::nullopt); // imbalance 1
    EXPECT_EQ(v.pressure, 1.0);
    EXPECT_EQ(v.cumulative_delta, 1.0);
    for (int k = 2; k <= 100; ++k) {
        v = stats.update(side(300), side(100), std::nullopt); // imbalance 0.5
    }
    // One imbalance of 1 plus 99 of 0.5 gives 50.5. The hundred-and-first step then pushes the 1
    // out: 50.5 - 1 + 0.5 = 50.
    EXPECT_EQ(v.cumulative_delta, 50.5);
    v = stats.update(side(300), side(100), std::nullopt);
    EXPECT_EQ(v.cumulative_delta, 50.0);
}

TEST(BookStats, TicksNeedMoreThanOneHundredThousandthAndCreepNeverTicks)
{
    BookStats stats;
    const auto step = [&](std::optional<double> bid) {
        const auto v = stats.update(side(100), side(100), bid);
        return std::pair{v.upticks, v.downticks};
    };
    EXPECT_EQ(step(10.0), std::pair(0u, 0u));
    // A move of 5e-6 gives no tick, yet 10.000005 still becomes the bid the next step compares
    // with.
    EXPECT_EQ(step(10.000005), std::pair(0u, 0u));
    EXPECT_EQ(step(10.00002), std::pair(1u, 0u)); // against 10.000005, not 10.0
    EXPECT_EQ(step(9.9), std::pair(1u, 1u));

    BookStats creep;
    for (int k = 0; k < 50; ++k) {
        // Each step moves 8e-6, under the threshold, so no step ticks even though the bid drifts
        // about 3.9e-4 in all: only neighbouring bids are compared.
        const auto v = creep.update(side(100), side(100), 10.0 + k * 8e-6);
        EXPECT_EQ(v.upticks + v.downticks, 0u) << k;
    }
}

TEST(BookStats, EmptiedBidSideKeepsThePreviousBestBid)
{
    BookStats stats;
    const auto step = [&](std::optional<double> bid) {
        const auto v = stats.update(side(100), side(100), bid);
        return std::pair{v.upticks, v.downticks};
    };
    step(10.0);
    EXPECT_EQ(step(std::nullopt), std::pair(0u, 0u));
    EXPECT_EQ(step(10.000005), std::pair(0u, 0u)); // compared with 10.0
    step(std::nullopt);
    step(std::nullopt);
    // The missing bids left the last present one, 10.000005, as the reference.
    EXPECT_EQ(step(9.0), std::pair(0u, 1u)); // compared with 10.000005
}

TEST(BookStats, TickSignsKeepTheLastTwenty)
{
    BookStats stats;
    double bid = 100.0;
    stats.update(side(1), side(1), bid);
    for (int k = 0; k < 5; ++k) {
        stats.update(side(1), side(1), bid -= 1.0);
    }
    BookStatsValues v;
    for (int k = 0; k < 19; ++k) {
        // Five downticks and then nineteen upticks make twenty-four ticks; the last twenty are the
        // fifth downtick and the nineteen upticks.
        v = stats.update(side(1), side(1), bid += 1.0);
    }
    EXPECT_EQ(v.upticks, 19u);
    EXPECT_EQ(v.downticks, 1u);
    v = stats.update(side(1), side(1), bid += 1.0);
    EXPECT_EQ(v.upticks, 20u);
    EXPECT_EQ(v.downticks, 0u);
}

TEST(BookStats, StepsNeverAllocate)
{
    const auto bids = side(300);
    const auto asks = side(100);
    BookStats stats;
    // The baseline is read after the sides and the BookStats are built, so only the update calls
    // are counted.
    const std::size_t before = allocations.load();
    for (int k = 0; k < 300; ++k) {
        stats.update(bids, k % 7 == 0 ? none_side : asks,
                     (k % 5 == 0) ? std::nullopt : std::optional(10.0 + k % 3));
    }
    EXPECT_EQ(allocations.load() - before, 0u);
}
