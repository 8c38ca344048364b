// The failure paths of filling a record from the frame, and its one field that holds a list.
#include "wire/frame_fields.hpp"

#include "wire/snapshot_side.hpp"

namespace vexmoor::wire {

Read refuse_container(const ValueHead& head, const FieldPlace& place, std::string_view wanted,
                      DecodeError& error)
{
    error = found_error(DecodeErrorKind::Type, field_text(place), describe(head), wanted);
    return Read::Refused;
}

bool fail_key(const ValueHead& key, const FieldPlace& place, DecodeError& error)
{
    return fail_key(describe(key), place, error);
}

Read read_container_field(MsgpackReader& reader, unsigned level, const ValueHead& head, SnapshotRows& out,
                          const FieldPlace& place, DecodeError& error)
{
    return read_snapshot_side(reader, level, head, &place, out, error);
}

} // namespace vexmoor::wire
