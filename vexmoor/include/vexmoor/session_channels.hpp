// The six bounded channels of one session: the relay client holds the sending ends, one feed
// task each of the receiving ends.
//
//   auto [senders, receivers] = make_session_channels();
//   auto [senders, receivers] = make_session_channels({.depth = 1});   // a depth consumer that lags
#pragma once

#include "vexmoor/records.hpp"
#include "vexmoor/rt/channel.hpp"

#include <cstddef>
#include <string>

namespace vexmoor {

// The sending ends of one session's channels, owned by its relay client.
struct MessageSenders {
    rt::Sender<DepthRow> depth_tx;
    rt::Sender<TradeRow> trade_tx;
    rt::Sender<VolumeRow> volume_tx;
    rt::Sender<ContractInfoRow> contract_info_tx;
    rt::Sender<std::string> depth_status_tx;
    rt::Sender<LuldRow> luld_tx;
};

// The receiving ends that match MessageSenders.
struct MessageReceivers {
    rt::Receiver<DepthRow> depth_rx;
    rt::Receiver<TradeRow> trade_rx;
    rt::Receiver<VolumeRow> volume_rx;
    rt::Receiver<ContractInfoRow> contract_info_rx;
    rt::Receiver<std::string> depth_status_rx;
    rt::Receiver<LuldRow> luld_rx;
};

// How far each consumer may fall behind the relay client before the client waits. The defaults
// are a session's.
struct ChannelCapacities {
    std::size_t depth = 1000;
    std::size_t trade = 1000;
    std::size_t volume = 200;
    std::size_t contract_info = 4;
    std::size_t depth_status = 16;
    std::size_t luld = 50;
};

struct SessionChannels {
    MessageSenders senders;
    MessageReceivers receivers;
};

SessionChannels make_session_channels(const ChannelCapacities& capacities = {});

} // namespace vexmoor
