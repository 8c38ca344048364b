// A small MessagePack writer for the relay simulator: whole relay envelopes of every kind, and
// the raw pieces to build odd or broken frames by hand.
//
//   MsgpackWriter w;
//   w.map(2).str("seq").uint(7).str("type").byte(0xc1);  // a reserved byte where the tag belongs
//   auto frame = w.take();
//   auto depth = encode_envelope({.seq = 8, .message = vexmoor::DepthMessage{...}});
#pragma once

#include "vexmoor/wire.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace relay_sim {

class MsgpackWriter {
public:
    // The shortest form of each value.
    MsgpackWriter& nil();
    MsgpackWriter& boolean(bool value);
    MsgpackWriter& uint(std::uint64_t value);
    MsgpackWriter& sint(std::int64_t value); // non-negative values take the unsigned forms
    MsgpackWriter& f32(float value);
    MsgpackWriter& f64(double value);
    MsgpackWriter& str(std::string_view text);
    MsgpackWriter& bin(std::span<const std::uint8_t> data);
    MsgpackWriter& array(std::uint32_t count);
    MsgpackWriter& map(std::uint32_t pairs);
    MsgpackWriter& ext(std::int8_t type, std::span<const std::uint8_t> data);

    // Bytes as they are (a reserved 0xc1, a cut-off tail, ...).
    MsgpackWriter& raw(std::span<const std::uint8_t> data);
    MsgpackWriter& byte(std::uint8_t value);

    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    // A format byte, then `value` big-endian in `width` bytes.
    MsgpackWriter& head(std::uint8_t format, std::uint64_t value, int width);
    std::vector<std::uint8_t> out_;
};

// A relay envelope as the relay sends it: a map with "seq", "type" as the variant's name, then
// the message's fields by name in wire order. An empty `exchange` and an absent `indicator`
// are left out; snapshot rows are maps.
std::vector<std::uint8_t> encode_envelope(const vexmoor::L2Envelope& envelope);

// Writes the message's own pairs (without "seq" and "type") after a map header the caller wrote;
// returns how many pairs it wrote.
std::uint32_t write_message_fields(MsgpackWriter& writer, const vexmoor::L2Message& message);

// How many pairs write_message_fields writes for this message.
std::uint32_t message_field_count(const vexmoor::L2Message& message);

// The wire name of a message's variant ("depth", "trade", ...).
std::string_view message_type_name(const vexmoor::L2Message& message);

} // namespace relay_sim
