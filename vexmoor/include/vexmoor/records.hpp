// The records a relay client sends to a session's consumers, one channel per kind. They exist
// only inside the process, between a relay client and the tasks that consume its channels.
#pragma once

#include <cstdint>
#include <string>

namespace vexmoor {

// Book side of a depth change: the wire text "bid" (exactly) is Bid, every other text Ask.
enum class Side : std::uint8_t { Bid, Ask };

// Wire operation 0 is Insert, 2 Delete, every other value Update.
enum class DepthOp : std::uint8_t { Insert, Update, Delete };

// One book change on the depth channel.
struct DepthRow {
    std::string exchange;
    double price = 0.0;
    std::int64_t size = 0;
    std::int32_t position = 0;
    Side side = Side::Ask;
    DepthOp op = DepthOp::Update;
};

// One trade on the trade channel; `time` is the relay's text, never parsed.
struct TradeRow {
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

// Total volume and VWAP on the volume channel.
struct VolumeRow {
    double total_volume = 0.0;
    double vwap = 0.0;
};

// Company information on the contract-information channel.
struct ContractInfoRow {
    std::string long_name;
    std::string industry;
    std::string category;
};

// The LULD price band on the LULD channel.
struct LuldRow {
    double limit_up = 0.0;
    double limit_down = 0.0;
};

} // namespace vexmoor
