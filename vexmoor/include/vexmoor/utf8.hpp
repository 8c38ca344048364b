// UTF-8 for outside text (environment values, settings files, relay replies): validation, and
// the encoding of one code point.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor {

// The byte index of the first invalid sequence, or none when `text` is valid UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF).
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text)
{
    return !first_invalid_utf8(text);
}

// Appends the UTF-8 form of one code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

} // namespace vexmoor
