#include "wire/field_conversion.hpp"

#include "wire/snapshot_side.hpp"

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

bool convert_field(const WireValue& value, std::vector<SnapshotEntry>& out, const FieldPlace& place,
                   DecodeError& error)
{
    return decode_snapshot_side(value, &place, out, error);
}

} // namespace vexmoor::wire
