/*
 * Generates a random-walk market for one symbol as numbered relay envelopes. The constructor seeds
 * a ten-level book on each side around a random mid. opening reports contract information and a
 * snapshot of that book. next and next_depth then pick events that change the book, mid, volume
 * and notional they share. put and remove change one slot each and report that change, so a
 * subscriber that replays the depth messages from the snapshot ends up holding the same book.
 */
#include "demo_market.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fmt/format.h>

namespace relay_sim {

namespace {

// Half a cent. Prices are whole cents held in doubles, so comparisons against the mid or the other
// side use this margin instead of exact equality.
constexpr double half_tick = 0.005;
const std::array<std::string, 6> exchanges{"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE"};

// Rounds to the nearest whole cent: 12.3449 becomes 1234.49, which rounds to 1234 and returns
// 12.34.
double round_cents(double price)
{
    return std::round(price * 100.0) / 100.0;
}

std::string clock_text()
{
    // UTC wall-clock time as HH:MM:SS, used as the trade's time field. gmtime_r is the POSIX
    // reentrant form.
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    return fmt::format("{:02}:{:02}:{:02}", parts.tm_hour, parts.tm_min, parts.tm_sec);
}

} // namespace

DemoMarket::DemoMarket(std::string symbol, std::uint64_t seed) : symbol_(std::move(symbol)), rng_(seed)
{
    // The mid starts uniformly between 5 and 80, and the levels sit one cent apart outward from
    // it. A mid of 20.00 gives bids 19.99 down to 19.90 and asks 20.01 up to 20.10, with every
    // slot held.
    mid_ = round_cents(std::uniform_real_distribution<double>(5.0, 80.0)(rng_));
    // The LULD band is centred on this reference, and only next moves it afterwards.
    reference_ = mid_;
    for (std::size_t i = 0; i < book_depth; ++i) {
        bids_[i] = Level{round_cents(mid_ - tick() * static_cast<double>(i + 1)), lot(), exchange()};
        asks_[i] = Level{round_cents(mid_ + tick() * static_cast<double>(i + 1)), lot(), exchange()};
    }
}

// Round lots from 100 to 4000 shares.
std::int64_t DemoMarket::lot()
{
    return 100 * std::uniform_int_distribution<std::int64_t>(1, 40)(rng_);
}

const std::string& DemoMarket::exchange()
{
    return exchanges[std::uniform_int_distribution<std::size_t>(0, exchanges.size() - 1)(rng_)];
}

vexmoor::L2Envelope DemoMarket::wrap(vexmoor::L2Message message)
{
    // Pre-increment, so the first envelope is numbered 1 and the count runs on in call order
    // across opening, band, next and next_depth.
    return {++seq_, std::move(message)};
}

std::vector<vexmoor::L2Envelope> DemoMarket::opening(bool luld)
{
    std::vector<vexmoor::L2Envelope> out;
    out.push_back(
        wrap(vexmoor::ContractInfoMessage{symbol_, symbol_ + " Holdings Inc.", "Technology", "Demo"}));
    // Only held positions become rows, and each keeps its book position, so a gap in the book
    // stays a gap in the snapshot.
    const auto rows = [](const Side& levels, const char* side) {
        std::vector<vexmoor::SnapshotEntry> entries;
        for (std::size_t i = 0; i < levels.size(); ++i)
            if (levels[i])
                entries.push_back({static_cast<std::int32_t>(i), side, levels[i]->price, levels[i]->size,
                                   levels[i]->exchange});
        return entries;
    };
    vexmoor::SnapshotMessage snapshot{symbol_, rows(bids_, "bid"), rows(asks_, "ask")};
    out.push_back(wrap(std::move(snapshot)));
    if (luld)
        out.push_back(wrap(luld_band()));
    return out;
}

vexmoor::L2Envelope DemoMarket::band()
{
    return wrap(luld_band());
}

vexmoor::L2Envelope DemoMarket::next(bool luld)
{
    // Rolls 0 to 699 give a depth change (70%), 700 to 849 a trade, and 850 to 959 a volume
    // update. Rolls 960 to 964 give a depth-status flip, and the last 35 give a new band, or
    // another depth change without luld.
    const int roll = std::uniform_int_distribution<int>(0, 999)(rng_);
    if (roll < 700)
        return wrap(depth_change());
    if (roll < 850)
        return wrap(trade());
    // VWAP is notional over volume. Before the first trade it falls back to the mid, so there is
    // no division by zero.
    if (roll < 960)
        return wrap(vexmoor::RtVolumeMessage{symbol_, volume_, volume_ > 0 ? notional_ / volume_ : mid_});
    if (roll < 965) {
        // The notice alternates: the first flip says delayed and the next says restored.
        delayed_ = !delayed_;
        return wrap(
            vexmoor::DepthStatusMessage{symbol_, delayed_ ? "Depth data delayed" : "Depth data restored"});
    }
    // About once every two seconds at the default rate, so a freshly opened page soon shows a band.
    if (luld) {
        // Recentres the band on the current mid before reporting it.
        reference_ = mid_;
        return wrap(luld_band());
    }
    return wrap(depth_change());
}

vexmoor::L2Envelope DemoMarket::next_depth()
{
    return wrap(depth_change());
}

vexmoor::L2Message DemoMarket::depth_change()
{
    // Drift the mid now and then. A level the mid has reached moves to its side's far end before
    // anything else happens, and no price is set that would meet the other side: the book follows
    // the mid and never crosses.
    if (std::uniform_int_distribution<int>(0, 19)(rng_) == 0)
        mid_ = std::max(
            0.5, round_cents(mid_ + tick() * (std::uniform_int_distribution<int>(0, 1)(rng_) ? 1 : -1)));
    // At most one level per call is repriced here: a bid at or above the mid, or an ask at or
    // below it. It stays at its own position and moves to (i+1) cents from the mid. With the mid
    // dropped to 19.99, the bid 19.99 at position 0 becomes 19.98.
    for (std::size_t i = 0; i < book_depth; ++i) {
        const double away = tick() * static_cast<double>(i + 1);
        if (bids_[i] && bids_[i]->price > mid_ - half_tick)
            return put(true, i, {round_cents(mid_ - away), lot(), exchange()});
        if (asks_[i] && asks_[i]->price < mid_ + half_tick)
            return put(false, i, {round_cents(mid_ + away), lot(), exchange()});
    }

    // Otherwise makes a random change at a random side and position.
    const bool bid = std::uniform_int_distribution<int>(0, 1)(rng_) == 1;
    auto& side = bid ? bids_ : asks_;
    const auto held = static_cast<std::size_t>(
        std::count_if(side.begin(), side.end(), [](const auto& level) { return level.has_value(); }));
    const auto position = std::uniform_int_distribution<std::size_t>(0, book_depth - 1)(rng_);
    const int kind = std::uniform_int_distribution<int>(0, 9)(rng_);
    // One roll in ten deletes a held level, but never a side's last one, so best always finds a
    // price for trade.
    if (kind == 0 && side[position] && held > 1)
        return remove(bid, position);
    // Inserts or replaces at the position's distance from the mid when kind is 1, when the slot is
    // empty, or when fewer than five levels are held. The price must stay more than half a cent
    // clear of the other side's best and above zero, otherwise this falls through.
    if (kind == 1 || !side[position] || held < book_depth / 2) {
        const double away = tick() * static_cast<double>(position + 1);
        const double price = round_cents(bid ? mid_ - away : mid_ + away);
        const auto other = best(bid ? asks_ : bids_, !bid);
        const bool clear = !other || (bid ? price < *other - half_tick : price > *other + half_tick);
        if (clear && price > 0.0)
            return put(bid, position, {price, lot(), exchange()});
    }
    if (!side[position]) {
        // Nowhere clear to put a new level: a size change of a held one instead (a side always
        // holds one, as the last is never deleted).
        const auto held_at =
            std::find_if(side.begin(), side.end(), [](const auto& level) { return level.has_value(); });
        return put(bid, static_cast<std::size_t>(held_at - side.begin()),
                   {(*held_at)->price, lot(), (*held_at)->exchange});
    }
    // Keeps the price and exchange and changes only the size.
    return put(bid, position, {side[position]->price, lot(), side[position]->exchange});
}

vexmoor::DepthMessage DemoMarket::put(bool bid, std::size_t position, Level level)
{
    auto& slot = (bid ? bids_ : asks_)[position];
    // The operation is 1 when the slot was already held and 0 when it was empty. remove reports 2.
    vexmoor::DepthMessage out{symbol_,       static_cast<std::int32_t>(position),
                              slot ? 1 : 0,  bid ? "bid" : "ask",
                              level.price,   level.size,
                              level.exchange};
    slot = std::move(level);
    return out;
}

vexmoor::DepthMessage DemoMarket::remove(bool bid, std::size_t position)
{
    auto& slot = (bid ? bids_ : asks_)[position];
    vexmoor::DepthMessage out{
        symbol_,       static_cast<std::int32_t>(position), 2, bid ? "bid" : "ask", slot->price, slot->size,
        slot->exchange};
    slot.reset();
    return out;
}

// Returns the highest bid or lowest ask among held levels, and is empty only when the side holds
// none.
std::optional<double> DemoMarket::best(const Side& side, bool bid) const
{
    std::optional<double> out;
    for (const auto& level : side)
        if (level && (!out || (bid ? level->price > *out : level->price < *out)))
            out = level->price;
    return out;
}

vexmoor::L2Message DemoMarket::trade()
{
    const bool at_bid = std::uniform_int_distribution<int>(0, 1)(rng_) == 1;
    // Dereferenced unchecked because depth_change never deletes a side's last level.
    const double price = *(at_bid ? best(bids_, true) : best(asks_, false));
    const std::int64_t size = lot();
    // Volume and notional only grow, and they feed the VWAP reported in next.
    volume_ += static_cast<double>(size);
    notional_ += price * static_cast<double>(size);
    return vexmoor::TradeMessage{symbol_, clock_text(), price, size, exchange()};
}

vexmoor::L2Message DemoMarket::luld_band() const
{
    // The band is 5% either side of the reference: 40.00 gives 42.00 up and 38.00 down.
    return vexmoor::LuldMessage{symbol_, round_cents(reference_ * 1.05), round_cents(reference_ * 0.95),
                                std::nullopt};
}

} // namespace relay_sim
