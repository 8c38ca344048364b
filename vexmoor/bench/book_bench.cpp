// Cost of the book's per-row and per-tick work as the book grows:
//   ApplyRow*         one row on a side of N entries (replacements, and delete/insert churn)
//   AggregateSide     depth 50 over a side of N entries
//   AggregateByPosition  the same result built by sorting entries by position first (the peer
//                     that the single-pass tie-breaking replaces)
//   BestBid           the full scan over N entries
//   BookStatsUpdate   one statistics step over two 50-level sides
#include "vexmoor/book.hpp"
#include "vexmoor/stats.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <random>
#include <unordered_map>
#include <vector>

using namespace vexmoor;

namespace {

constexpr std::size_t depth = 50;
const char* const exchanges[] = {"ARCA", "NSDQ", "EDGX", "BATS", "IEX", "MEMX", "CHX", "PSX"};

// About four entries per level key, prices differing beyond the fourth decimal within a level.
DepthRow make_row(std::mt19937_64& rng, Side side, std::int32_t position, std::size_t entries)
{
    const auto levels = static_cast<std::int64_t>(std::max<std::size_t>(entries / 4, 1));
    std::uniform_int_distribution<std::int64_t> level(0, levels - 1);
    std::uniform_int_distribution<int> fraction(0, 4);
    std::uniform_int_distribution<std::int64_t> size(1, 50);
    const double tick = side == Side::Bid ? -0.01 : 0.01;
    const double price = 100.0 + tick * static_cast<double>(level(rng)) + fraction(rng) * 0.00001;
    return DepthRow{exchanges[rng() % 8], price, size(rng) * 100, position, side, DepthOp::Insert};
}

OrderBook make_book(std::size_t entries)
{
    std::mt19937_64 rng(42);
    OrderBook book;
    for (std::size_t p = 0; p < entries; ++p) {
        book.apply_row(make_row(rng, Side::Bid, static_cast<std::int32_t>(p), entries));
        book.apply_row(make_row(rng, Side::Ask, static_cast<std::int32_t>(p), entries));
    }
    return book;
}

void BM_ApplyRowReplace(benchmark::State& state)
{
    const auto entries = static_cast<std::size_t>(state.range(0));
    OrderBook book = make_book(entries);
    std::mt19937_64 rng(7);
    std::vector<DepthRow> rows;
    for (int i = 0; i < 4096; ++i) {
        const auto position = static_cast<std::int32_t>(rng() % entries);
        rows.push_back(make_row(rng, i % 2 ? Side::Bid : Side::Ask, position, entries));
        rows.back().op = DepthOp::Update;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        book.apply_row(rows[i++ & 4095]);
    }
    benchmark::DoNotOptimize(book.update_count());
    state.SetItemsProcessed(state.iterations());
}

// A delete then an insert at the same random position: the side keeps its size, every row is a
// node freed or allocated.
void BM_ApplyRowChurn(benchmark::State& state)
{
    const auto entries = static_cast<std::size_t>(state.range(0));
    OrderBook book = make_book(entries);
    std::mt19937_64 rng(7);
    std::vector<DepthRow> rows;
    for (int i = 0; i < 2048; ++i) {
        const auto position = static_cast<std::int32_t>(rng() % entries);
        DepthRow insert = make_row(rng, Side::Bid, position, entries);
        DepthRow remove = insert;
        remove.op = DepthOp::Delete;
        rows.push_back(remove);
        rows.push_back(insert);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        book.apply_row(rows[i++ & 4095]);
    }
    benchmark::DoNotOptimize(book.update_count());
    state.SetItemsProcessed(state.iterations());
}

void BM_AggregateSide(benchmark::State& state)
{
    const auto entries = static_cast<std::size_t>(state.range(0));
    const OrderBook book = make_book(entries);
    for (auto _ : state) {
        auto levels = aggregate_side(book.bids(), depth, true);
        benchmark::DoNotOptimize(levels.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries));
}

// The straightforward fixed order: sort the entries by position, then aggregate in that order
// with stable sorts. Same result as aggregate_side.
std::vector<AggregatedLevel> aggregate_by_position(const BookSide& side, std::size_t n, bool descending)
{
    std::vector<const BookSide::value_type*> sorted;
    sorted.reserve(side.size());
    for (const auto& item : side) {
        sorted.push_back(&item);
    }
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::unordered_map<std::int64_t, std::size_t> by_key;
    by_key.reserve(side.size());
    std::vector<AggregatedLevel> levels;
    for (const auto* item : sorted) {
        const auto [it, fresh] = by_key.try_emplace(level_key(item->second.price), levels.size());
        if (fresh) {
            levels.push_back({item->second.price, 0, {}});
        }
        auto& level = levels[it->second];
        level.total_size += item->second.size;
        level.exchanges.push_back({item->second.exchange, item->second.size});
    }
    for (auto& level : levels) {
        std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                         [](const auto& a, const auto& b) { return a.size > b.size; });
    }
    std::sort(levels.begin(), levels.end(), [descending](const auto& a, const auto& b) {
        return descending ? a.price > b.price : a.price < b.price;
    });
    levels.resize(std::min(n, levels.size()));
    return levels;
}

void BM_AggregateByPosition(benchmark::State& state)
{
    const auto entries = static_cast<std::size_t>(state.range(0));
    const OrderBook book = make_book(entries);
    for (auto _ : state) {
        auto levels = aggregate_by_position(book.bids(), depth, true);
        benchmark::DoNotOptimize(levels.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries));
}

void BM_BestBid(benchmark::State& state)
{
    const OrderBook book = make_book(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(best_bid(book));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BookStatsUpdate(benchmark::State& state)
{
    const OrderBook book = make_book(1000);
    const auto bids = aggregate_side(book.bids(), depth, true);
    const auto asks = aggregate_side(book.asks(), depth, false);
    BookStats stats;
    double bid = 100.0;
    int k = 0;
    for (auto _ : state) {
        bid += (++k % 3 == 0) ? -0.01 : 0.01; // keep ticks coming and going
        benchmark::DoNotOptimize(stats.update(bids, asks, bid));
    }
}

} // namespace

BENCHMARK(BM_ApplyRowReplace)->RangeMultiplier(10)->Range(100, 100'000);
BENCHMARK(BM_ApplyRowChurn)->RangeMultiplier(10)->Range(100, 100'000);
BENCHMARK(BM_AggregateSide)->RangeMultiplier(10)->Range(100, 100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AggregateByPosition)->RangeMultiplier(10)->Range(100, 100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BestBid)->RangeMultiplier(10)->Range(100, 100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BookStatsUpdate);

BENCHMARK_MAIN();
