// DepthUpdatePayload: one picture of the book for the page, the payload of `depth-update`.
//
//   {"bids":[{"price":10.5,"total_size":300,"exchanges":[["NSDQ",200],["ARCA",100]]}],"asks":[],
//    "spread":null,"best_bid":10.5,"best_ask":null,"update_count":3,"pressure":1,
//    "pressure_z":null,"cumulative_delta":0,"upticks":0,"downticks":0,"total_volume":0,"vwap":0}
//
// Non-finite floats are written as null, also in the fields that are never optional.
#pragma once

#include "vexmoor/book.hpp"
#include "vexmoor/shell/json_writer.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vexmoor::gui {

struct DepthUpdatePayload {
    std::vector<AggregatedLevel> bids; // at most `depth` levels, highest price first
    std::vector<AggregatedLevel> asks; // at most `depth` levels, lowest price first
    std::optional<double> spread;      // best ask minus best bid, when both exist
    std::optional<double> best_bid;    // over all bid entries
    std::optional<double> best_ask;    // over all ask entries
    std::uint64_t update_count = 0;    // rows applied to this session's book
    double pressure = 0.0;
    std::optional<double> pressure_z;
    double cumulative_delta = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
    double total_volume = 0.0;
    double vwap = 0.0;

    void serialize(shell::JsonWriter& json) const;
};

// Writes `key` and its levels: [{"price":p,"total_size":n,"exchanges":[[name,size],...]},...].
void serialize_levels_field(shell::JsonWriter& json, std::string_view key,
                            std::span<const AggregatedLevel> levels);

} // namespace vexmoor::gui
