// The failure paths of filling a record from map pairs.
#include "wire/record_fields.hpp"

namespace vexmoor::wire {

bool fail_key(const WireValue& key, const FieldPlace& place, DecodeError& error)
{
    return fail_key(describe(key), place, error);
}

// Every failure here returns false, so callers can return its result directly; the expected text
// lists the key kinds field_index accepts as names or positions.
bool fail_key(std::string_view found, const FieldPlace& place, DecodeError& error)
{
    error = found_error(DecodeErrorKind::Type, key_text(place), found,
                        "text, bytes or an unsigned integer of width class 8 or 64");
    return false;
}

// place.field was set by claim_field or finish_record, so name_text names the field that was
// duplicated or missing.
bool fail_duplicate(const FieldPlace& place, DecodeError& error)
{
    error = make_error(DecodeErrorKind::DuplicateField, name_text(place));
    return false;
}

bool fail_missing(const FieldPlace& place, DecodeError& error)
{
    error = make_error(DecodeErrorKind::MissingField, name_text(place));
    return false;
}

} // namespace vexmoor::wire
