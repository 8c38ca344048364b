/*
 * Writes a depth picture as one JSON object. Each side becomes an array of level objects, each
 * holding price, total size and per-exchange pairs. The best prices, spread, statistics, volume
 * and VWAP follow the two sides.
 */
#include "vexmoor/gui/depth_update.hpp"

namespace vexmoor::gui {

void serialize_levels_field(shell::JsonWriter& json, std::string_view key,
                            std::span<const AggregatedLevel> levels)
{
    json.key(key).begin_array();
    for (const auto& level : levels) {
        json.begin_object();
        json.key("price").number(level.price);
        json.key("total_size").integer(level.total_size);
        json.key("exchanges").begin_array();
        for (const auto& entry : level.exchanges)
            json.begin_array().string(entry.exchange).integer(entry.size).end_array();
        json.end_array().end_object();
    }
    json.end_array();
}

void DepthUpdatePayload::serialize(shell::JsonWriter& json) const
{
    json.begin_object();
    serialize_levels_field(json, "bids", bids);
    serialize_levels_field(json, "asks", asks);
    // Unset optional values are written as null, so every key is always present.
    json.key("spread").number_or_null(spread);
    json.key("best_bid").number_or_null(best_bid);
    json.key("best_ask").number_or_null(best_ask);
    json.key("update_count").integer(update_count);
    json.key("pressure").number(pressure);
    json.key("pressure_z").number_or_null(pressure_z);
    json.key("cumulative_delta").number(cumulative_delta);
    // The tick counts are widened to std::uint64_t before they are written.
    json.key("upticks").integer(std::uint64_t{upticks});
    json.key("downticks").integer(std::uint64_t{downticks});
    json.key("total_volume").number(total_volume);
    json.key("vwap").number(vwap);
    json.end_object();
}

} // namespace vexmoor::gui
