// The Unicode default full upper-case mapping as a table sorted by code point (generated).
#pragma once

#include <cstdint>
#include <span>

namespace vexmoor::gui::detail {

struct UpperCaseMapping {
    char32_t from;
    std::uint8_t length; // 1 to 3
    char32_t to[3];
};

// Every code point whose upper-case form differs from itself, ascending.
std::span<const UpperCaseMapping> upper_case_table();

} // namespace vexmoor::gui::detail
