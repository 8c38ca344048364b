// Decoding one snapshot side, naming the message field it came from in error texts.
#pragma once

#include "vexmoor/wire.hpp"
#include "wire/decode_error.hpp"

#include <vector>

namespace vexmoor::wire {

// `list` is the "bids" or "asks" field of a snapshot message; null when the side stands alone.
bool decode_snapshot_side(const WireValue& side, const FieldPlace* list, std::vector<SnapshotEntry>& out,
                          DecodeError& error);

} // namespace vexmoor::wire
