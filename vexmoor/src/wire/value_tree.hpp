// Whole values as WireValue trees: the form in which decode_tagged_message and
// decode_snapshot_entries take the buffered pairs and snapshot sides. decode_envelope never
// builds them; it reads fields straight from the frame.
#pragma once

#include "vexmoor/wire.hpp"
#include "wire/msgpack_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <vector>

namespace vexmoor::wire {

class ValueTreeReader {
public:
    // Elements and pairs go to `storage`, which must outlive the values read.
    ValueTreeReader(MsgpackReader& reader, std::pmr::memory_resource& storage)
        : reader_(reader), storage_(&storage), pending_(&storage), open_(&storage)
    {}

    // One whole value at `level`, with the reader's errors. Nested values are read with an
    // explicit stack, not by recursion.
    bool read_value(unsigned level, WireValue& out);

private:
    bool read_nested(const Header& header, unsigned level, WireValue& out);
    WireValue close_container(WireValue::Kind kind, std::size_t first_child);

    // A container being read: its kind, the values still to come (two per map pair), and
    // where its finished children start in pending_.
    struct Open {
        WireValue::Kind kind;
        std::uint64_t remaining;
        std::size_t first_child;
    };

    MsgpackReader& reader_;
    std::pmr::memory_resource* storage_;
    std::pmr::vector<WireValue> pending_; // finished children of the open containers, in order
    std::pmr::vector<Open> open_;
};

} // namespace vexmoor::wire
