// A plausible random-walk market for one symbol, as relay messages: what a new subscriber gets
// first (company information, a snapshot, a LULD band when asked), then depth changes on several
// exchanges, trades, running volume, now and then a depth-status notice and, when asked, a new
// LULD band. It knows nothing of transports; each call returns the next envelope in sequence.
//
//   DemoMarket market("ABAT", 42);
//   for (auto& envelope : market.opening(true)) send(encode_envelope(envelope));
//   send(encode_envelope(market.next(true)));
#pragma once

#include "vexmoor/wire.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace relay_sim {

class DemoMarket {
public:
    DemoMarket(std::string symbol, std::uint64_t seed);

    // Contract information, then a snapshot of the book, then (when `luld`) the LULD band.
    std::vector<vexmoor::L2Envelope> opening(bool luld);

    // The current LULD band alone, for a subscriber that asks for it after its opening.
    vexmoor::L2Envelope band();

    // The next market event: mostly depth changes, some trades and volume updates.
    vexmoor::L2Envelope next(bool luld);

    // A depth change and nothing else (for floods).
    vexmoor::L2Envelope next_depth();

    [[nodiscard]] const std::string& symbol() const { return symbol_; }

private:
    struct Level {
        double price;
        std::int64_t size;
        std::string exchange;
    };
    // A side by book position, as a subscriber's book keeps it: an insert fills or replaces its
    // position and a delete empties it, neither moves the others.
    static constexpr std::size_t book_depth = 10;
    using Side = std::array<std::optional<Level>, book_depth>;

    vexmoor::L2Envelope wrap(vexmoor::L2Message message);
    vexmoor::L2Message depth_change();
    vexmoor::DepthMessage put(bool bid, std::size_t position, Level level);
    vexmoor::DepthMessage remove(bool bid, std::size_t position);
    std::optional<double> best(const Side& side, bool bid) const;
    vexmoor::L2Message trade();
    vexmoor::L2Message luld_band() const;
    double tick() const { return 0.01; }
    std::int64_t lot();
    const std::string& exchange();

    std::string symbol_;
    std::mt19937_64 rng_;
    std::uint64_t seq_ = 0;
    double mid_ = 0.0;
    double reference_ = 0.0;
    Side bids_;
    Side asks_;
    double volume_ = 0.0;
    double notional_ = 0.0;
    bool delayed_ = false;
};

} // namespace relay_sim
