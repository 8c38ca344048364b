/*
 * Holds the out-of-line failure paths of field conversion, each of which sets `error` to a
 * found/wanted text and returns false, plus the snapshot-rows conversion.
 */
#include "wire/field_conversion.hpp"

#include "wire/snapshot_side.hpp"

#include <vector>

namespace vexmoor::wire {

bool fail_kind(const WireValue& value, const FieldPlace& place, std::string_view wanted, DecodeError& error)
{
    error = found_error(DecodeErrorKind::Type, field_text(place), describe(value), wanted);
    return false;
}

bool fail_range(const WireValue& value, const FieldPlace& place, std::string_view wanted, DecodeError& error)
{
    error = found_error(DecodeErrorKind::OutOfRange, field_text(place), describe(value), wanted);
    return false;
}

bool fail_utf8(const WireValue& value, const FieldPlace& place, DecodeError& error)
{
    error = found_error(DecodeErrorKind::InvalidValue, field_text(place), describe(value), "UTF-8 text");
    return false;
}

// Decodes into a local vector first, so `out` is left unchanged whenever any row fails.
bool convert_field(const WireValue& value, SnapshotRows& out, const FieldPlace& place, DecodeError& error)
{
    std::vector<SnapshotEntry> entries;
    if (!decode_snapshot_side(value, &place, entries, error)) {
        return false;
    }
    out = SnapshotRows(std::move(entries));
    return true;
}

} // namespace vexmoor::wire
