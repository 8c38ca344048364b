// Building the texts of decode errors. Only the failure path formats anything.
#pragma once

#include "vexmoor/wire.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vexmoor::wire {

// Where a field stands, for error texts: "`price` of `depth`", "`side` of row 3 of `bids`",
// "`seq`".
struct FieldPlace {
    std::string_view field;
    std::string_view record; // the message's "type" name; empty for the envelope and for rows
    std::string_view list;   // "bids" or "asks" for a row of a message's snapshot side
    std::size_t row = 0;
    bool in_row = false;
};

// "`price` of `depth`"
std::string name_text(const FieldPlace& place);
// "field `price` of `depth`"
std::string field_text(const FieldPlace& place);
// Where a key of the place's record stands: "key of a `depth` field", "key in row 3 of `bids`".
std::string key_text(const FieldPlace& place);
// Where a row stands: "row 3 of `bids`", "snapshot row 3".
std::string row_text(const FieldPlace& place);

// "unsigned integer 5 (width class 16)", "text \"Depth\"", "array of 3 elements", ...
std::string describe(const WireValue& value);
// "array of 3 elements", "map of 1 pair": an array or map by its size alone.
std::string describe_array(std::size_t elements);
std::string describe_map(std::size_t pairs);

DecodeError make_error(DecodeErrorKind kind, std::string_view detail);

// "<kind>: <where>: found <found>, wanted <wanted>"
DecodeError found_error(DecodeErrorKind kind, std::string_view where, std::string_view found,
                        std::string_view wanted);

} // namespace vexmoor::wire
