/*
 * Builds one bounded channel per market-data stream, each with its own capacity from the given
 * settings. It splits the ends into two groups: all sending ends go into the first member of the
 * result and all receiving ends into the second, both in the same stream order.
 */
#include "vexmoor/session_channels.hpp"

#include <utility>

namespace vexmoor {

SessionChannels make_session_channels(const ChannelCapacities& capacities)
{
    auto [depth_tx, depth_rx] = rt::make_channel<DepthRow>(capacities.depth);
    auto [trade_tx, trade_rx] = rt::make_channel<TradeRow>(capacities.trade);
    auto [volume_tx, volume_rx] = rt::make_channel<VolumeRow>(capacities.volume);
    auto [info_tx, info_rx] = rt::make_channel<ContractInfoRow>(capacities.contract_info);
    auto [status_tx, status_rx] = rt::make_channel<std::string>(capacities.depth_status);
    auto [luld_tx, luld_rx] = rt::make_channel<LuldRow>(capacities.luld);
    return {
        {std::move(depth_tx), std::move(trade_tx), std::move(volume_tx), std::move(info_tx),
         std::move(status_tx), std::move(luld_tx)},
        {std::move(depth_rx), std::move(trade_rx), std::move(volume_rx), std::move(info_rx),
         std::move(status_rx), std::move(luld_rx)},
    };
}

} // namespace vexmoor
