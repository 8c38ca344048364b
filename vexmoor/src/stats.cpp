/*
 * Turns each book update into pressure, imbalance and tick statistics. BookStats::update sums the
 * sizes of each side and keeps a bounded history of pressure ratios for a z-score. It also keeps a
 * RollingSum of per-update imbalances, whose sum is the cumulative delta, and a bounded list of
 * best-bid move signs, counted into upticks and downticks. State persists across calls, so each
 * result depends on the order of earlier updates.
 */
#include "vexmoor/stats.hpp"

#include <algorithm>
#include <cmath>

namespace vexmoor {

namespace {

// Totals come from wire sizes: arithmetic that leaves the 64-bit range wraps instead of being
// undefined.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

std::int64_t total_size(std::span<const AggregatedLevel> levels) noexcept
{
    std::int64_t total = 0;
    for (const AggregatedLevel& level : levels) {
        total = wrapping_add(total, level.total_size);
    }
    return total;
}

// Appends and drops the oldest beyond `keep`; the vector holds keep + 1 at most, within its
// reserved capacity. Shifting at most 20 small values is cheaper than a ring's bookkeeping.
template <typename T>
void push_bounded(std::vector<T>& queue, T value, std::size_t keep)
{
    queue.push_back(value);
    if (queue.size() > keep) {
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - keep));
    }
}

// Population z-score of `value` against a history that already holds it, since update pushes
// before scoring; fewer than five samples give no score. Example: history 1,1,1,1,3 and value 3
// give mean 1.4, deviation 0.8 and score 2.0.
std::optional<double> z_score(std::span<const double> history, double value) noexcept
{
    if (history.size() < 5) {
        return std::nullopt;
    }
    const auto n = static_cast<double>(history.size());
    double sum = 0.0;
    for (double v : history) {
        sum += v;
    }
    const double mean = sum / n;
    double squares = 0.0;
    for (double v : history) {
        squares += (v - mean) * (v - mean);
    }
    const double std_dev = std::sqrt(squares / n);
    // Written so that a NaN deviation also gives 0.0.
    if (!(std_dev > 1e-9)) {
        return 0.0;
    }
    return (value - mean) / std_dev;
}

} // namespace

// Erases from the front until at most `window` values remain, subtracting each from the running
// sum, so the sum carries accumulated rounding instead of being recomputed.
void RollingSum::push(double value, std::size_t window)
{
    values_.push_back(value);
    sum_ += value;
    while (values_.size() > window) {
        sum_ -= values_.front();
        values_.erase(values_.begin());
    }
}

BookStats::BookStats() : imbalance_window_(imbalance_window + 1)
{
    pressure_history_.reserve(pressure_window + 1);
    tick_signs_.reserve(tick_window + 1);
}

BookStatsValues BookStats::update(std::span<const AggregatedLevel> bids,
                                  std::span<const AggregatedLevel> asks, std::optional<double> best_bid)
{
    BookStatsValues out;
    const std::int64_t b = total_size(bids);
    const std::int64_t a = total_size(asks);

    // Bid size over ask size; an empty ask side gives a neutral 1.0 instead of dividing by zero.
    out.pressure = a > 0 ? static_cast<double>(b) / static_cast<double>(a) : 1.0;
    push_bounded(pressure_history_, out.pressure, pressure_window);
    out.pressure_z = z_score(pressure_history_, out.pressure);

    // Imbalance is (b - a) / (b + a), between -1 and 1; for example, b 30 and a 10 give 0.5. When
    // both sides are empty nothing is pushed, so the delta keeps its previous sum.
    if (const std::int64_t both = wrapping_add(b, a); both > 0) {
        const double imbalance = static_cast<double>(wrapping_sub(b, a)) / static_cast<double>(both);
        imbalance_window_.push(imbalance, imbalance_window);
    }
    out.cumulative_delta = imbalance_window_.sum();

    // A missing best bid neither records a tick nor clears the reference price, and the first bid
    // only sets that reference. Moves within tick_epsilon record nothing.
    if (best_bid) {
        if (prev_best_bid_) {
            const double p = *prev_best_bid_;
            if (*best_bid > p + tick_epsilon) {
                push_bounded<std::int8_t>(tick_signs_, 1, tick_window);
            } else if (*best_bid < p - tick_epsilon) {
                push_bounded<std::int8_t>(tick_signs_, -1, tick_window);
            }
        }
        prev_best_bid_ = best_bid;
    }
    out.upticks = static_cast<std::uint32_t>(std::ranges::count(tick_signs_, std::int8_t{1}));
    out.downticks = static_cast<std::uint32_t>(std::ranges::count(tick_signs_, std::int8_t{-1}));
    return out;
}

} // namespace vexmoor
