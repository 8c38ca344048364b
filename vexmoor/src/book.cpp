#include "vexmoor/book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace vexmoor {

namespace {

constexpr double two_to_63 = 9223372036854775808.0;
constexpr std::uint32_t not_kept = std::numeric_limits<std::uint32_t>::max();

// Sizes come from the wire: a sum that leaves the 64-bit range wraps instead of being undefined.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

struct Level {
    double price;
    std::int32_t first_position; // the lowest position seen so far: its entry gives the price
    std::int64_t total_size;
    std::uint32_t entries;
};

struct Contribution {
    std::uint32_t level;
    const BookSide::value_type* entry;
};

struct KeptEntry {
    std::uint32_t slot; // index in the result
    std::int32_t position;
    const BookEntry* entry;
};

} // namespace

void OrderBook::apply_row(const DepthRow& row)
{
    BookSide& side = row.side == Side::Bid ? bids_ : asks_;
    if (row.op != DepthOp::Delete && row.size != 0) {
        side.insert_or_assign(row.position, BookEntry{row.exchange, row.price, row.size});
    } else {
        side.erase(row.position);
    }
    ++update_count_;
}

std::int64_t level_key(double price) noexcept
{
    const double scaled = std::round(price * 10000.0);
    if (std::isnan(scaled)) {
        return 0;
    }
    if (scaled >= two_to_63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (scaled <= -two_to_63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(scaled);
}

std::vector<AggregatedLevel> aggregate_side(const BookSide& side, std::size_t n, bool descending)
{
    if (n == 0 || side.empty()) {
        return {};
    }

    // One pass in the map's own order. Taking the lowest position's price and breaking size ties
    // by position afterwards gives the result of visiting by position, without sorting entries.
    std::unordered_map<std::int64_t, std::uint32_t> by_key;
    by_key.reserve(side.size());
    std::vector<Level> levels;
    std::vector<Contribution> contributions;
    contributions.reserve(side.size());
    for (const auto& item : side) {
        const auto& [position, entry] = item;
        const auto [it, fresh] = by_key.try_emplace(level_key(entry.price), levels.size());
        if (fresh) {
            levels.push_back({entry.price, position, 0, 0});
        }
        Level& level = levels[it->second];
        if (position < level.first_position) {
            level.price = entry.price;
            level.first_position = position;
        }
        level.total_size = wrapping_add(level.total_size, entry.size);
        ++level.entries;
        contributions.push_back({it->second, &item});
    }

    // Distinct levels never share a price, and at most one (key 0) can have a NaN price: it goes
    // last either way, so the order is total and needs no tie-break.
    const auto before = [&levels, descending](std::uint32_t a, std::uint32_t b) {
        const double pa = levels[a].price;
        const double pb = levels[b].price;
        if (std::isnan(pa) || std::isnan(pb)) {
            return !std::isnan(pa) && std::isnan(pb);
        }
        return descending ? pa > pb : pa < pb;
    };
    std::vector<std::uint32_t> order(levels.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    const std::size_t kept = std::min(n, levels.size());
    if (kept < order.size()) {
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                         before);
    }
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), before);

    std::vector<std::uint32_t> slot_of(levels.size(), not_kept);
    std::vector<AggregatedLevel> result(kept);
    std::size_t kept_entries = 0;
    for (std::uint32_t slot = 0; slot < kept; ++slot) {
        const Level& level = levels[order[slot]];
        slot_of[order[slot]] = slot;
        result[slot].price = level.price;
        result[slot].total_size = level.total_size;
        result[slot].exchanges.reserve(level.entries);
        kept_entries += level.entries;
    }

    // Only the entries of kept levels are ordered and copied out.
    std::vector<KeptEntry> entries;
    entries.reserve(kept_entries);
    for (const Contribution& c : contributions) {
        if (const std::uint32_t slot = slot_of[c.level]; slot != not_kept) {
            entries.push_back({slot, c.entry->first, &c.entry->second});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const KeptEntry& a, const KeptEntry& b) {
        if (a.slot != b.slot) {
            return a.slot < b.slot;
        }
        if (a.entry->size != b.entry->size) {
            return a.entry->size > b.entry->size;
        }
        return a.position < b.position;
    });
    for (const KeptEntry& e : entries) {
        result[e.slot].exchanges.push_back({e.entry->exchange, e.entry->size});
    }
    return result;
}

namespace {

// NaN prices take no part: they are not a price a trader could meet.
template <typename Better>
std::optional<double> best_price(const BookSide& side, Better better) noexcept
{
    std::optional<double> best;
    for (const auto& [position, entry] : side) {
        if (!std::isnan(entry.price) && (!best || better(entry.price, *best))) {
            best = entry.price;
        }
    }
    return best;
}

} // namespace

std::optional<double> best_bid(const OrderBook& book) noexcept
{
    return best_price(book.bids(), [](double a, double b) { return a > b; });
}

std::optional<double> best_ask(const OrderBook& book) noexcept
{
    return best_price(book.asks(), [](double a, double b) { return a < b; });
}

} // namespace vexmoor
