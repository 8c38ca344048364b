// UTF-8 well-formedness: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstdint>
#include <span>

namespace vexmoor::wire {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);

} // namespace vexmoor::wire
