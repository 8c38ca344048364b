// Locale-independent Unicode rules for symbols typed by the user: white space is the Unicode
// White_Space property, upper case is the default full upper-case mapping as the system's ICU
// knows it (its root locale), which may turn one character into several: "ß" becomes "SS".
//
//   normalize_symbol("  abat ")   // "ABAT"
//   normalize_symbol("\u3000")    // "" (ideographic space only)
//
// Text is UTF-8. Bytes that do not form a valid sequence are kept as they are and are never
// white space.
#pragma once

#include <string>
#include <string_view>

namespace vexmoor::gui {

// True for the 25 code points with the White_Space property.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;

// `text` without the White_Space characters at both ends; inner ones stay.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// Every character replaced by its full upper-case mapping.
[[nodiscard]] std::string to_upper_full(std::string_view text);

// The symbol as sessions use it: trimmed, then upper-cased. Empty when nothing but white space.
[[nodiscard]] std::string normalize_symbol(std::string_view text);

} // namespace vexmoor::gui
