// UTF-8 for outside text (environment values, settings files, relay replies, typed symbols):
// validation, decoding one character, and the encoding of one code point. Well-formed means no
// overlong forms, no surrogates and nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor {

// One character of a UTF-8 text.
struct Utf8Char {
    char32_t code_point;
    std::size_t length; // in bytes, 1 to 4
};

// The well-formed character that `text` starts with, or none when `text` is empty or starts with
// a bad or cut-short sequence.
//
//   decode_utf8("\xc3\xa9t")  // {U+00E9, 2}
//   decode_utf8("\xc0\xaf")   // none (an overlong "/")
std::optional<Utf8Char> decode_utf8(std::string_view text) noexcept;

// The byte index of the first invalid sequence, or none when `text` is well-formed UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text)
{
    return !first_invalid_utf8(text);
}

// Appends the UTF-8 form of one code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

} // namespace vexmoor
