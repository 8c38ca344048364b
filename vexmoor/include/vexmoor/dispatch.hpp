// What a relay client does with each decoded envelope: check its sequence number for gaps, then
// turn its message into records on the session's six channels.
#pragma once

#include "vexmoor/log_repeats.hpp"
#include "vexmoor/records.hpp"
#include "vexmoor/rt/asio.hpp"
#include "vexmoor/session_channels.hpp"
#include "vexmoor/wire.hpp"

#include <cstdint>
#include <string_view>

namespace vexmoor {

// True exactly for the three bytes "bid": no trimming, no case folding.
bool is_bid_side(std::string_view side);

// Wire operation 0 is Insert, 2 Delete, every other value Update.
DepthOp depth_op_from_wire(std::int32_t operation);

// Sends the message's records, waiting while a channel is full. Returns true when the depth,
// trade or volume consumer is gone and the client is to stop; a lost contract-information,
// depth-status or LULD consumer only drops that record. A lost depth consumer met during a
// snapshot drops the rest of the snapshot and returns false. The message is consumed: its fields
// are moved into the records (taken by reference so that the wait's frame stays small).
Awaitable<bool> dispatch_l2_message(L2Message&& message, const MessageSenders& senders);

// Which relay client checks the sequence: decides the warning's text and log target.
enum class SeqGapClient { WebSocket, Quic };

// Warns once when `seq` skips ahead of `last_seq` (unless last_seq is 0), then stores seq.
void check_seq_gap(std::uint64_t seq, std::uint64_t& last_seq, SeqGapClient client);

// The same, the warning written through `gaps` (made on the client's logger), which sums up the
// gaps that come faster than one a second.
void check_seq_gap(std::uint64_t seq, std::uint64_t& last_seq, SeqGapClient client, RepeatedWarning& gaps);

} // namespace vexmoor
