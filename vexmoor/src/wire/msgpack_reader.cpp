/*
 * Turns marker bytes into headers, heads and error texts, and moves past whole values. read_header
 * decodes the one-byte families inline and hands 0xc0 to 0xdf to read_header_tail, which checks
 * that the whole header fits before loading it and leaves any data bytes for finish_scalar or
 * skip_data. read_head_slow and skip_value both start with read_header and within_nesting, so a
 * value past max_nesting fails the same way whether it is read or skipped. skip_nested walks
 * nested contents with a fixed stack of counters. Every failure goes through fail, which keeps the
 * reason for error() and returns false.
 */
#include "wire/msgpack_reader.hpp"

#include "wire/decode_error.hpp"

#include <array>
#include <fmt/format.h>

namespace vexmoor::wire {

// The checks run in this order so that only 0xc0 to 0xdf reach the table: 0xe0 and up is taken
// first, and the fixmap, fixarray and fixstr bounds each rely on the checks above them.
std::string_view family_name(std::uint8_t marker)
{
    if (marker <= 0x7f) {
        return "positive fixint";
    }
    if (marker >= 0xe0) {
        return "negative fixint";
    }
    if (marker <= 0x8f) {
        return "fixmap";
    }
    if (marker <= 0x9f) {
        return "fixarray";
    }
    if (marker <= 0xbf) {
        return "fixstr";
    }
    static constexpr std::string_view names[32] = {
        "nil",       "reserved", "false",    "true",     "bin 8",    "bin 16",   "bin 32",   "ext 8",
        "ext 16",    "ext 32",   "float 32", "float 64", "uint 8",   "uint 16",  "uint 32",  "uint 64",
        "int 8",     "int 16",   "int 32",   "int 64",   "fixext 1", "fixext 2", "fixext 4", "fixext 8",
        "fixext 16", "str 8",    "str 16",   "str 32",   "array 16", "array 32", "map 16",   "map 32"};
    return names[marker - 0xc0];
}

// Signed bits hold a sign-extended value, so the cast prints it back: an int 8 of 0xff prints as
// -1. Nil, booleans and floats fall to the default and show their family alone, such as "true" or
// "float 64".
std::string describe(const Header& h)
{
    using Kind = WireValue::Kind;
    const auto family = family_name(h.marker);
    const auto plural = h.length == 1 ? "" : "s";
    switch (h.kind) {
    case Kind::Array:
        return fmt::format("array of {} element{} ({})", h.length, plural, family);
    case Kind::Map:
        return fmt::format("map of {} pair{} ({})", h.length, plural, family);
    case Kind::Extension:
        return fmt::format("extension of type {} with {} byte{} ({})", h.ext_type, h.length, plural, family);
    case Kind::Text:
    case Kind::Bytes:
        return fmt::format("{} of {} byte{}", family, h.length, plural);
    case Kind::Unsigned:
        return fmt::format("unsigned integer {} ({})", h.bits, family);
    case Kind::Signed:
        return fmt::format("signed integer {} ({})", static_cast<std::int64_t>(h.bits), family);
    default:
        return std::string(family);
    }
}

// Arrays and maps carry only a count, so they are described from it; any other head holds its
// complete scalar.
std::string describe(const ValueHead& head)
{
    if (head.kind == WireValue::Kind::Array) {
        return describe_array(head.count);
    }
    if (head.kind == WireValue::Kind::Map) {
        return describe_map(head.count);
    }
    return describe(head.scalar);
}

// The families from 0xc0 to 0xdf: a marker followed by a length, a count or a fixed-size value.
bool MsgpackReader::read_header_tail(Header& h)
{
    using Kind = WireValue::Kind;
    const std::uint8_t m = h.marker;
    // Bytes after the marker, for 0xc0 to 0xdf.
    static constexpr std::uint8_t extra[32] = {0, 0, 0, 0, 1, 2, 4, 2, 3, 5, 4, 8, 1, 2, 4, 8,
                                               1, 2, 4, 8, 1, 1, 1, 1, 1, 1, 2, 4, 2, 4, 2, 4};
    // The reserved marker is refused before the size check, so a 0xc1 as the frame's last byte
    // reports as reserved, not truncated.
    if (m == 0xc1) {
        return fail_reserved();
    }
    // The size counts the marker and the rest of the header, never data: uint 16 (0xcd) gives 1 +
    // 2 = 3, and ext 8 (0xc7) gives 1 + 2 for its length byte and type byte. This one check covers
    // every load below.
    const std::size_t size = 1 + extra[m - 0xc0];
    if (remaining() < size) {
        return fail_truncated(h);
    }
    // Sign-extends a same-width load: int 16 bytes ff fe load as 0xfffe, become -2, and are stored
    // as the 64-bit pattern of -2.
    const auto signed_bits = [](auto narrow) {
        using Signed = std::make_signed_t<decltype(narrow)>;
        return static_cast<std::uint64_t>(std::int64_t{static_cast<Signed>(narrow)});
    };
    // The cursor still stands at the marker, so each load starts at offset 1; fields not set here
    // keep read_header's defaults, so false (0xc2) has bits 0 and uint 8 has width W8.
    switch (m) {
    case 0xc0:
        h.kind = Kind::Nil;
        break;
    case 0xc2:
        h.kind = Kind::Boolean;
        break;
    case 0xc3:
        h.kind = Kind::Boolean;
        h.bits = 1;
        break;
    case 0xc4:
        h.kind = Kind::Bytes;
        h.length = load_big_endian<std::uint8_t>(1);
        break;
    case 0xc5:
        h.kind = Kind::Bytes;
        h.length = load_big_endian<std::uint16_t>(1);
        break;
    case 0xc6:
        h.kind = Kind::Bytes;
        h.length = load_big_endian<std::uint32_t>(1);
        break;
    case 0xc7:
        h.kind = Kind::Extension;
        h.length = load_big_endian<std::uint8_t>(1);
        break;
    case 0xc8:
        h.kind = Kind::Extension;
        h.length = load_big_endian<std::uint16_t>(1);
        break;
    case 0xc9:
        h.kind = Kind::Extension;
        h.length = load_big_endian<std::uint32_t>(1);
        break;
    case 0xca:
        h.kind = Kind::Float32;
        h.bits = load_big_endian<std::uint32_t>(1);
        break;
    case 0xcb:
        h.kind = Kind::Float64;
        h.bits = load_big_endian<std::uint64_t>(1);
        break;
    case 0xcc:
        h.kind = Kind::Unsigned;
        h.bits = load_big_endian<std::uint8_t>(1);
        break;
    case 0xcd:
        h.kind = Kind::Unsigned;
        h.width = WidthClass::W16;
        h.bits = load_big_endian<std::uint16_t>(1);
        break;
    case 0xce:
        h.kind = Kind::Unsigned;
        h.width = WidthClass::W32;
        h.bits = load_big_endian<std::uint32_t>(1);
        break;
    case 0xcf:
        h.kind = Kind::Unsigned;
        h.width = WidthClass::W64;
        h.bits = load_big_endian<std::uint64_t>(1);
        break;
    case 0xd0:
        h.kind = Kind::Signed;
        h.bits = signed_bits(load_big_endian<std::uint8_t>(1));
        break;
    case 0xd1:
        h.kind = Kind::Signed;
        h.width = WidthClass::W16;
        h.bits = signed_bits(load_big_endian<std::uint16_t>(1));
        break;
    case 0xd2:
        h.kind = Kind::Signed;
        h.width = WidthClass::W32;
        h.bits = signed_bits(load_big_endian<std::uint32_t>(1));
        break;
    case 0xd3:
        h.kind = Kind::Signed;
        h.width = WidthClass::W64;
        h.bits = load_big_endian<std::uint64_t>(1);
        break;
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
        h.kind = Kind::Extension;
        // fixext 1 to fixext 16: 0xd4 gives 1 << 0 = 1 data byte, and 0xd8 gives 1 << 4 = 16.
        h.length = 1U << (m - 0xd4);
        break;
    case 0xd9:
        h.kind = Kind::Text;
        h.length = load_big_endian<std::uint8_t>(1);
        break;
    case 0xda:
        h.kind = Kind::Text;
        h.length = load_big_endian<std::uint16_t>(1);
        break;
    case 0xdb:
        h.kind = Kind::Text;
        h.length = load_big_endian<std::uint32_t>(1);
        break;
    case 0xdc:
        h.kind = Kind::Array;
        h.length = load_big_endian<std::uint16_t>(1);
        break;
    case 0xdd:
        h.kind = Kind::Array;
        h.length = load_big_endian<std::uint32_t>(1);
        break;
    case 0xde:
        h.kind = Kind::Map;
        h.length = load_big_endian<std::uint16_t>(1);
        break;
    case 0xdf:
        h.kind = Kind::Map;
        h.length = load_big_endian<std::uint32_t>(1);
        break;
    default:
        break;
    }
    if (h.kind == Kind::Extension) {
        h.ext_type = static_cast<std::int8_t>(pos_[size - 1]); // the type code ends the header
    }
    // The cursor moves past the header only; str, bin and ext data are left for finish_scalar or
    // skip_data.
    pos_ += size;
    return true;
}

// The nesting check covers extensions here, because finish_scalar leaves that check to its caller.
bool MsgpackReader::read_head_slow(unsigned level, ValueHead& head)
{
    Header h;
    if (!read_header(h) || !within_nesting(h, level)) {
        return false;
    }
    if (h.kind == WireValue::Kind::Array || h.kind == WireValue::Kind::Map) {
        head.kind = h.kind;
        head.count = h.length;
        return true;
    }
    if (!finish_scalar(h, head.scalar)) {
        return false;
    }
    head.kind = head.scalar.kind(); // a str that is not UTF-8 is bytes
    return true;
}

bool MsgpackReader::skip_value(unsigned level)
{
    Header h;
    if (!read_header(h) || !within_nesting(h, level)) {
        return false;
    }
    if (h.kind == WireValue::Kind::Array) {
        return skip_nested(h.length, level + 1);
    }
    if (h.kind == WireValue::Kind::Map) {
        // The pair count is widened before it is doubled, so a map 32 of 0xffffffff pairs gives
        // 8589934590 values and does not wrap.
        return skip_nested(std::uint64_t{h.length} * 2, level + 1);
    }
    return skip_data(h);
}

// The head's elements or pairs stand one level below it.
bool MsgpackReader::skip_contents(const ValueHead& head, unsigned level)
{
    const std::uint64_t values =
        head.kind == WireValue::Kind::Map ? std::uint64_t{head.count} * 2 : head.count;
    return skip_nested(values, level + 1);
}

// The bytes of a str, bin or ext after its header; nothing for other scalars.
bool MsgpackReader::skip_data(const Header& h)
{
    // Fixed-size scalars have length 0, so nothing moves for them; their bytes were taken with the
    // header.
    if (remaining() < h.length) [[unlikely]] {
        return fail_truncated(h);
    }
    pos_ += h.length;
    return true;
}

// `values` values standing at `level` (two per map pair), and all they hold.
bool MsgpackReader::skip_nested(std::uint64_t values, unsigned level)
{
    // The values still to come in each open container, the caller's first: one per level at most.
    std::array<std::uint64_t, max_nesting + 1> remaining;
    // depth counts open containers, with the caller's values first; a value at stack depth d
    // stands at level + d - 1. Because within_nesting refuses any container past max_nesting,
    // depth stays within the array's max_nesting + 1 entries.
    std::size_t depth = 1;
    remaining[0] = values;
    while (depth != 0) {
        if (remaining[depth - 1] == 0) {
            --depth;
            continue;
        }
        // The count drops before the value is read, so an exhausted child pops onto a parent that
        // already counts it. For [1, [2]] skipped as one value: the outer count goes 1 → 0 and
        // pushes 2, which drops for 1 and for [2]; [2] pushes 1, which drops for 2; then all three
        // pop. An empty container pushes 0 and pops on the next pass.
        --remaining[depth - 1];
        Header h;
        if (!read_header(h) || !within_nesting(h, level + static_cast<unsigned>(depth) - 1)) {
            return false;
        }
        if (h.kind == WireValue::Kind::Array) {
            remaining[depth++] = h.length;
        } else if (h.kind == WireValue::Kind::Map) {
            remaining[depth++] = std::uint64_t{h.length} * 2;
        } else if (!skip_data(h)) {
            return false;
        }
    }
    return true;
}

// Keeps the reason for error() and returns false, so each failure path can end with return
// fail(...).
bool MsgpackReader::fail(DecodeError error)
{
    error_ = std::move(error);
    return false;
}

// Says where the frame ends by its length, and names the value by its family and the offset of its
// marker.
bool MsgpackReader::fail_truncated(const Header& inside)
{
    return fail(make_error(DecodeErrorKind::Truncated,
                           fmt::format("the frame ends at byte {} inside the {} that begins at byte {}",
                                       end_ - begin_, family_name(inside.marker), inside.offset)));
}

bool MsgpackReader::fail_truncated_before_value()
{
    return fail(
        make_error(DecodeErrorKind::Truncated,
                   fmt::format("the frame ends at byte {} where a value should begin", end_ - begin_)));
}

// read_header_tail has not moved the cursor yet, so offset() is the position of the 0xc1 itself.
bool MsgpackReader::fail_reserved()
{
    return fail(make_error(DecodeErrorKind::ReservedByte, fmt::format("0xc1 at byte {}", offset())));
}

// The text gives max_nesting + 1 as the level, the first level past the limit, and not the level
// passed in.
bool MsgpackReader::fail_nesting(const Header& header)
{
    return fail(
        make_error(DecodeErrorKind::NestingLimit,
                   fmt::format("the {} at byte {} would be level {}; at most {} levels",
                               family_name(header.marker), header.offset, max_nesting + 1, max_nesting)));
}

} // namespace vexmoor::wire
