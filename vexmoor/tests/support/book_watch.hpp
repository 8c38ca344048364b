// Applies depth rows to an order book as the depth feed does and remembers the first row after
// which the best bid was at or above the best ask.
#pragma once

#include "vexmoor/book.hpp"

#include <fmt/format.h>
#include <string>

namespace vexmoor::test {

class BookWatch {
public:
    void apply(const DepthRow& row)
    {
        book_.apply_row(row);
        ++rows_;
        const auto bid = best_bid(book_);
        const auto ask = best_ask(book_);
        if (crossed_.empty() && bid && ask && level_key(*bid) >= level_key(*ask))
            crossed_ = fmt::format("row {}: bid {:.4f}, ask {:.4f}", rows_, *bid, *ask);
    }

    // Empty while the book has never crossed.
    [[nodiscard]] const std::string& crossed() const { return crossed_; }

private:
    OrderBook book_;
    std::size_t rows_ = 0;
    std::string crossed_;
};

} // namespace vexmoor::test
