// Converting one decoded value to the type of the record field it fills.
#pragma once

#include "vexmoor/wire.hpp"
#include "wire/decode_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vexmoor::wire {

using Converted = std::expected<void, DecodeError>;

// Text; bytes that are valid UTF-8.
Converted convert_field(const WireValue& value, std::string& out, const FieldPlace& place);
// nil gives absent; anything else as for text.
Converted convert_field(const WireValue& value, std::optional<std::string>& out, const FieldPlace& place);
// Any integer from -2^31 to 2^31 - 1, whatever its width class.
Converted convert_field(const WireValue& value, std::int32_t& out, const FieldPlace& place);
// Any signed integer; an unsigned one up to 2^63 - 1.
Converted convert_field(const WireValue& value, std::int64_t& out, const FieldPlace& place);
// Float 64; float 32 widened; any integer rounded to the nearest double.
Converted convert_field(const WireValue& value, double& out, const FieldPlace& place);
// An array of snapshot rows.
Converted convert_field(const WireValue& value, std::vector<SnapshotEntry>& out, const FieldPlace& place);

} // namespace vexmoor::wire
