#include "demo_market.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fmt/format.h>

namespace relay_sim {

namespace {

constexpr std::size_t book_depth = 10;
const std::array<std::string, 6> exchanges{"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE"};

double round_cents(double price)
{
    return std::round(price * 100.0) / 100.0;
}

std::string clock_text()
{
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    return fmt::format("{:02}:{:02}:{:02}", parts.tm_hour, parts.tm_min, parts.tm_sec);
}

} // namespace

DemoMarket::DemoMarket(std::string symbol, std::uint64_t seed) : symbol_(std::move(symbol)), rng_(seed)
{
    mid_ = round_cents(std::uniform_real_distribution<double>(5.0, 80.0)(rng_));
    reference_ = mid_;
    for (std::size_t i = 0; i < book_depth; ++i) {
        bids_.push_back({round_cents(mid_ - tick() * static_cast<double>(i + 1)), lot(), exchange()});
        asks_.push_back({round_cents(mid_ + tick() * static_cast<double>(i + 1)), lot(), exchange()});
    }
}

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
    return {++seq_, std::move(message)};
}

std::vector<vexmoor::L2Envelope> DemoMarket::opening(bool luld)
{
    std::vector<vexmoor::L2Envelope> out;
    out.push_back(
        wrap(vexmoor::ContractInfoMessage{symbol_, symbol_ + " Holdings Inc.", "Technology", "Demo"}));
    const auto rows = [](const auto& levels, const char* side) {
        std::vector<vexmoor::SnapshotEntry> entries;
        for (std::size_t i = 0; i < levels.size(); ++i)
            entries.push_back(
                {static_cast<std::int32_t>(i), side, levels[i].price, levels[i].size, levels[i].exchange});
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
    const int roll = std::uniform_int_distribution<int>(0, 999)(rng_);
    if (roll < 700)
        return wrap(depth_change());
    if (roll < 850)
        return wrap(trade());
    if (roll < 960)
        return wrap(vexmoor::RtVolumeMessage{symbol_, volume_, volume_ > 0 ? notional_ / volume_ : mid_});
    if (roll < 965) {
        delayed_ = !delayed_;
        return wrap(
            vexmoor::DepthStatusMessage{symbol_, delayed_ ? "Depth data delayed" : "Depth data restored"});
    }
    // About once every two seconds at the default rate, so a freshly opened page soon shows a band.
    if (luld) {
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
    // Drift the mid now and then; the sides follow it at their next insert.
    if (std::uniform_int_distribution<int>(0, 19)(rng_) == 0)
        mid_ = std::max(
            0.5, round_cents(mid_ + tick() * (std::uniform_int_distribution<int>(0, 1)(rng_) ? 1 : -1)));
    const bool bid = std::uniform_int_distribution<int>(0, 1)(rng_) == 1;
    auto& side = bid ? bids_ : asks_;
    auto position = std::uniform_int_distribution<std::size_t>(0, side.size() - 1)(rng_);
    const int kind = std::uniform_int_distribution<int>(0, 9)(rng_);
    vexmoor::DepthMessage out{symbol_, static_cast<std::int32_t>(position), 1, bid ? "bid" : "ask", 0.0, 0,
                              {}};
    if (kind == 0 && side.size() > 1) {
        out.operation = 2;
        out.price = side[position].price;
        out.exchange = side[position].exchange;
        side.erase(side.begin() + static_cast<std::ptrdiff_t>(position));
        return out;
    }
    if (kind == 1 || side.size() < book_depth / 2) {
        position = std::min(position, side.size());
        const double away = tick() * static_cast<double>(position + 1);
        Level level{round_cents(bid ? mid_ - away : mid_ + away), lot(), exchange()};
        out.operation = 0;
        out.position = static_cast<std::int32_t>(position);
        out.price = level.price;
        out.size = level.size;
        out.exchange = level.exchange;
        side.insert(side.begin() + static_cast<std::ptrdiff_t>(position), std::move(level));
        if (side.size() > book_depth)
            side.pop_back();
        return out;
    }
    auto& level = side[position];
    level.size = lot();
    out.price = level.price;
    out.size = level.size;
    out.exchange = level.exchange;
    return out;
}

vexmoor::L2Message DemoMarket::trade()
{
    const bool at_bid = std::uniform_int_distribution<int>(0, 1)(rng_) == 1;
    const double price = at_bid ? bids_.front().price : asks_.front().price;
    const std::int64_t size = lot();
    volume_ += static_cast<double>(size);
    notional_ += price * static_cast<double>(size);
    return vexmoor::TradeMessage{symbol_, clock_text(), price, size, exchange()};
}

vexmoor::L2Message DemoMarket::luld_band() const
{
    return vexmoor::LuldMessage{symbol_, round_cents(reference_ * 1.05), round_cents(reference_ * 0.95),
                                std::nullopt};
}

} // namespace relay_sim
