// Strict UTF-8 validation for outside text (command-line arguments, files): shortest forms only,
// no surrogate code points, nothing above U+10FFFF.
#pragma once

#include <string_view>

namespace vexmoor {

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

} // namespace vexmoor
