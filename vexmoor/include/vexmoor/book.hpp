// One session's order book for one symbol: the entries the relay has put at numbered positions on
// each side, the price levels they form for display, and the best bid and ask.
//
//   OrderBook book;                     // empty, update_count() == 0
//   book.apply_row(row);                // every depth row, as it arrives
//   auto bids = aggregate_side(book.bids(), depth, true);   // highest price first
//   auto asks = aggregate_side(book.asks(), depth, false);  // lowest price first
//   auto bid = best_bid(book), ask = best_ask(book);        // over all entries, not only `depth`
//
// The book has no lock of its own: the depth feed holds the application state's book lock around
// each apply_row, and once per emitting tick across both aggregations, the best prices and the
// update counter, so that one update sent to the page describes one book.
#pragma once

#include "vexmoor/records.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vexmoor {

// What the relay has put at one position of one side.
struct BookEntry {
    std::string exchange; // may be empty
    double price = 0.0;
    std::int64_t size = 0; // stored as sent, negative sizes included
};

// One side: book position (the relay's numbering, never shifted here) to its entry.
using BookSide = std::unordered_map<std::int32_t, BookEntry>;

// One entry's contribution to a price level.
struct LevelExchange {
    std::string exchange;
    std::int64_t size = 0;
};

// One displayed price level. An exchange holding two positions at the level is listed twice.
struct AggregatedLevel {
    double price = 0.0;                   // price of the level's first entry, not a rounded value
    std::int64_t total_size = 0;          // sum of the sizes of all its entries
    std::vector<LevelExchange> exchanges; // one per entry, largest size first
};

class OrderBook {
public:
    // An empty book: both sides empty, update count 0.
    OrderBook() = default;

    // Insert and Update put {exchange, price, size} at the row's position, replacing any entry
    // there; Delete, or a size of 0 whatever the operation, removes the position if present.
    // Every row counts in update_count(), a Delete that found nothing included. One hash-map
    // operation.
    void apply_row(const DepthRow& row);

    const BookSide& bids() const noexcept { return bids_; }
    const BookSide& asks() const noexcept { return asks_; }

    // Rows applied since the book was made.
    std::uint64_t update_count() const noexcept { return update_count_; }

private:
    BookSide bids_;
    BookSide asks_;
    std::uint64_t update_count_ = 0;
};

// The key that decides which entries share a level: price times 10000, rounded half away from
// zero, saturated to the signed 64-bit range; NaN gives 0. Prices that differ only beyond the
// fourth decimal place usually share a key.
std::int64_t level_key(double price) noexcept;

// The side's entries grouped by level key into at most `n` levels, sorted by price: highest first
// when `descending` (bids), lowest first otherwise (asks). A level whose price is NaN comes after
// every other level in either direction, so it is the first to be cut.
//
// Entries are taken in ascending position order, whatever the map's own order: a level's price is
// that of its lowest-positioned entry, and exchanges of equal size keep position order. Results
// therefore depend only on the side's contents. The side is only read; linear in its entries
// apart from choosing and sorting the n levels kept.
std::vector<AggregatedLevel> aggregate_side(const BookSide& side, std::size_t n, bool descending);

// The highest bid price over all bid entries. NaN prices are left out; none when no bid is left.
std::optional<double> best_bid(const OrderBook& book) noexcept;

// The lowest ask price over all ask entries. NaN prices are left out; none when no ask is left.
std::optional<double> best_ask(const OrderBook& book) noexcept;

} // namespace vexmoor
