// Test frames from an independent MessagePack encoder (python3-msgpack): each expression is a
// Python value as msgpack_fixtures.py reads it, e.g. {"seq": 1, "type": u16(0)}.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vexmoor::test {

using Bytes = std::vector<std::uint8_t>;

// Encodes all expressions in one run of the interpreter; throws when it fails.
std::vector<Bytes> encode_msgpack(std::span<const std::string> expressions);

// One expression.
Bytes encode_msgpack(const std::string& expression);

} // namespace vexmoor::test
