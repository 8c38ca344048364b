// Decoding one snapshot side, naming the message field it came from in error texts: from a
// decoded value, or straight from the frame.
#pragma once

#include "vexmoor/wire.hpp"
#include "wire/decode_error.hpp"
#include "wire/frame_fields.hpp"
#include "wire/msgpack_reader.hpp"

#include <vector>

namespace vexmoor::wire {

// `list` is the "bids" or "asks" field of a snapshot message; null when the side stands alone.
bool decode_snapshot_side(const WireValue& side, const FieldPlace* list, std::vector<SnapshotEntry>& out,
                          DecodeError& error);

// The side whose head was read at nesting `level`; its rows follow at the cursor.
Read read_snapshot_side(MsgpackReader& reader, unsigned level, const ValueHead& side, const FieldPlace* list,
                        std::vector<SnapshotEntry>& out, DecodeError& error);

} // namespace vexmoor::wire
