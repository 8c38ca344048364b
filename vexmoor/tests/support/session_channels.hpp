// The six channels of one session, with the capacities a session gives them, for driving a relay
// client task without the desktop core.
#pragma once

#include "vexmoor/dispatch.hpp"
#include "vexmoor/rt/channel.hpp"

#include <string>
#include <utility>

namespace vexmoor::test {

// The receiving ends that match MessageSenders.
struct Consumers {
    rt::Receiver<DepthRow> depth;
    rt::Receiver<TradeRow> trades;
    rt::Receiver<VolumeRow> volume;
    rt::Receiver<ContractInfoRow> contract_info;
    rt::Receiver<std::string> depth_status;
    rt::Receiver<LuldRow> luld;
};

inline std::pair<MessageSenders, Consumers> session_channels(std::size_t depth_capacity = 1000)
{
    auto [depth_tx, depth_rx] = rt::make_channel<DepthRow>(depth_capacity);
    auto [trade_tx, trade_rx] = rt::make_channel<TradeRow>(1000);
    auto [volume_tx, volume_rx] = rt::make_channel<VolumeRow>(200);
    auto [info_tx, info_rx] = rt::make_channel<ContractInfoRow>(4);
    auto [status_tx, status_rx] = rt::make_channel<std::string>(16);
    auto [luld_tx, luld_rx] = rt::make_channel<LuldRow>(50);
    return {MessageSenders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx), std::move(info_tx),
                           std::move(status_tx), std::move(luld_tx)},
            Consumers{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx), std::move(info_rx),
                      std::move(status_rx), std::move(luld_rx)}};
}

} // namespace vexmoor::test
