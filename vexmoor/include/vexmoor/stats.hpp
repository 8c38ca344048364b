// Running statistics of the book sent with every depth update: bid/ask pressure and its z-score
// among recent pressures, the cumulative delta (sum of the last 100 imbalances), and best-bid
// upticks and downticks among the last 20 moves.
//
//   BookStats stats;                                   // fresh for every session
//   auto values = stats.update(bids, asks, best_bid(book));
//
// One step per emitted depth update, not per row. BookStats has no lock of its own: the depth
// feed calls update under the application state's statistics lock, after releasing the book lock.
#pragma once

#include "vexmoor/book.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vexmoor {

// The last values pushed and their sum, kept incrementally: each push adds the new value and
// subtracts the ones it evicts; the sum is never recomputed from the window.
class RollingSum {
public:
    RollingSum() = default;
    // Reserves room for `capacity` values, so that pushes up to that size never allocate.
    explicit RollingSum(std::size_t capacity) { values_.reserve(capacity); }

    // Appends `value`, then drops the oldest values while more than `window` are held.
    void push(double value, std::size_t window);

    double sum() const noexcept { return sum_; }
    std::span<const double> values() const noexcept { return values_; } // oldest first

private:
    std::vector<double> values_;
    double sum_ = 0.0;
};

// What one statistics step gives.
struct BookStatsValues {
    double pressure = 1.0;            // bid total over ask total; 1.0 when asks total 0 or less
    std::optional<double> pressure_z; // none until 5 pressures are known
    double cumulative_delta = 0.0;    // sum of the last 100 imbalances
    std::uint32_t upticks = 0;        // +1 moves among the last 20 best-bid moves
    std::uint32_t downticks = 0;      // -1 moves among the last 20 best-bid moves
};

class BookStats {
public:
    static constexpr std::size_t pressure_window = 20;
    static constexpr std::size_t imbalance_window = 100;
    static constexpr std::size_t tick_window = 20;
    // A best-bid move of this much or less, either way, is no tick.
    static constexpr double tick_epsilon = 1e-5;

    // No previous best bid, empty queues, sum 0.0. Each queue reserves one element more than it
    // keeps, so the append-then-drop of a step never allocates.
    BookStats();

    // One step over the levels about to be sent (already cut to the display depth: only they
    // count) and the best bid over all bid entries. A missing best bid (empty bid side) records
    // no move and keeps the previous best bid, so a refilled side is compared with the last bid
    // seen before it emptied.
    BookStatsValues update(std::span<const AggregatedLevel> bids, std::span<const AggregatedLevel> asks,
                           std::optional<double> best_bid);

private:
    std::optional<double> prev_best_bid_;
    std::vector<double> pressure_history_; // oldest first
    RollingSum imbalance_window_;
    std::vector<std::int8_t> tick_signs_; // oldest first: +1 up, -1 down
};

} // namespace vexmoor
