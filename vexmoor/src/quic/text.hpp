// Making a peer's text safe to put into an error text or a log line.
#pragma once

#include <string>
#include <string_view>

namespace vexmoor::quic::detail {

// The text with control characters and bytes that are not UTF-8 written as \xNN.
std::string printable(std::string_view text);

} // namespace vexmoor::quic::detail
