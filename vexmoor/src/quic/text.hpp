// Small text helpers for what peers send: UTF-8 checking and making a peer's text safe to log.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::quic::detail {

// Where the first bad UTF-8 sequence starts, and whether it was cut short by the end of the text.
struct Utf8Fault {
    std::size_t index;
    bool incomplete;
};
std::optional<Utf8Fault> check_utf8(std::string_view text);

// The text with control characters and bytes that are not UTF-8 written as \xNN.
std::string printable(std::string_view text);

} // namespace vexmoor::quic::detail
