// Decoding one snapshot side, naming the message field it came from in error texts: from a
// decoded value, or straight from the frame, where the rows are checked and kept in wire form.
#pragma once

#include "vexmoor/wire.hpp"
#include "wire/decode_error.hpp"
#include "wire/frame_fields.hpp"
#include "wire/msgpack_reader.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace vexmoor::wire {

// `list` is the "bids" or "asks" field of a snapshot message; null when the side stands alone.
bool decode_snapshot_side(const WireValue& side, const FieldPlace* list, std::vector<SnapshotEntry>& out,
                          DecodeError& error);

// The side whose head was read at nesting `level`; its rows follow at the cursor.
Read read_snapshot_side(MsgpackReader& reader, unsigned level, const ValueHead& side, const FieldPlace* list,
                        SnapshotRows& out, DecodeError& error);

// One row at the cursor, standing at `level`, into `entry`, which may hold an earlier row.
Read read_snapshot_row(MsgpackReader& reader, unsigned level, const FieldPlace& place, SnapshotEntry& entry,
                       DecodeError& error);

struct SnapshotRowsAccess {
    // `rows` were each read by read_snapshot_row.
    static void keep_checked(SnapshotRows& out, std::span<const std::uint8_t> rows, std::size_t count)
    {
        out.made_.clear();
        out.rows_.assign(rows.begin(), rows.end());
        out.encoded_count_ = count;
    }
};

} // namespace vexmoor::wire
