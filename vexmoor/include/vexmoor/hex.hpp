// Hexadecimal numbers in outside text (percent escapes in URLs, \u escapes in JSON, payloads in
// relay-sim scripts): digits of either case and nothing else, so a sign, a "0x" or a blank fails.
//
//   parse_hex("5F")    // 0x5F
//   parse_hex("d83d")  // 0xD83D
//   parse_hex("0x1")   // none
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vexmoor {

// The number that `digits` spells, or none when it is empty, longer than eight digits, or holds
// anything but 0-9, a-f and A-F.
std::optional<std::uint32_t> parse_hex(std::string_view digits) noexcept;

} // namespace vexmoor
