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
    std::int64_t key;
    double price;
    std::int32_t first_position; // the lowest position seen so far: its entry gives the price
    std::uint32_t entries;
    std::int64_t total_size;
};

struct KeptEntry {
    std::uint32_t slot; // index in the result
    std::int32_t position;
    const BookEntry* entry;
};

// The levels of one aggregation, found by key through an open-addressing index (linear probing,
// at most half full) that holds only level numbers. Node-based maps cost an allocation and a
// cache miss per level, and their temporary memory made large sides slow.
class LevelTable {
public:
    LevelTable() : index_(16, empty) {}

    // The level with `key`, created from the entry when new. Its number never changes.
    std::uint32_t find_or_add(std::int64_t key, double price, std::int32_t position)
    {
        if (2 * (levels.size() + 1) > index_.size()) {
            grow();
        }
        for (std::size_t i = home(key);; i = (i + 1) & (index_.size() - 1)) {
            if (index_[i] == empty) {
                index_[i] = static_cast<std::uint32_t>(levels.size());
                levels.push_back({key, price, position, 0, 0});
                return index_[i];
            }
            if (levels[index_[i]].key == key) {
                return index_[i];
            }
        }
    }

    std::vector<Level> levels;

private:
    static constexpr std::uint32_t empty = std::numeric_limits<std::uint32_t>::max();

    // Keys of one side are mostly evenly spaced integers: a multiplicative hash spreads them.
    std::size_t home(std::int64_t key) const noexcept
    {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    void grow()
    {
        index_.assign(index_.size() * 2, empty);
        --shift_;
        for (std::uint32_t level = 0; level < levels.size(); ++level) {
            std::size_t i = home(levels[level].key);
            while (index_[i] != empty) {
                i = (i + 1) & (index_.size() - 1);
            }
            index_[i] = level;
        }
    }

    std::vector<std::uint32_t> index_;
    int shift_ = 64 - 4; // 64 minus log2 of the index size
};

} // namespace

void OrderBook::apply_row(const DepthRow& row)
{
    BookSide& side = row.side == Side::Bid ? bids_ : asks_;
    if (row.op != DepthOp::Delete && row.size != 0) {
        // In place: a replaced entry keeps its text's storage, and no entry is built on the stack
        // (which would also cost the hardened build a stack guard on every row).
        const auto [at, added] = side.try_emplace(row.position, row.exchange, row.price, row.size);
        if (!added) {
            at->second.exchange = row.exchange;
            at->second.price = row.price;
            at->second.size = row.size;
        }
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
    LevelTable table;
    std::vector<Level>& levels = table.levels;
    std::vector<std::uint32_t> level_of; // per entry, in the map's order
    level_of.reserve(side.size());
    for (const auto& [position, entry] : side) {
        const std::uint32_t index = table.find_or_add(level_key(entry.price), entry.price, position);
        Level& level = levels[index];
        if (position < level.first_position) {
            level.price = entry.price;
            level.first_position = position;
        }
        level.total_size = wrapping_add(level.total_size, entry.size);
        ++level.entries;
        level_of.push_back(index);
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

    // Only the entries of kept levels are ordered and copied out. The side is unchanged, so a
    // second walk meets the entries in the same order as the first.
    std::vector<KeptEntry> entries;
    entries.reserve(kept_entries);
    std::size_t i = 0;
    for (const auto& [position, entry] : side) {
        if (const std::uint32_t slot = slot_of[level_of[i++]]; slot != not_kept) {
            entries.push_back({slot, position, &entry});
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
