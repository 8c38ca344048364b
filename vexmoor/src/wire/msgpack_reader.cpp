#include "wire/msgpack_reader.hpp"

#include "wire/decode_error.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <memory>
#include <type_traits>

namespace vexmoor::wire {

static_assert(std::is_trivially_copyable_v<WireValue> && std::is_trivially_destructible_v<WirePair>,
              "decoded values are views; storage for them is released without destructors");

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

// The families from 0xc0 to 0xdf: a marker followed by a length, a count or a fixed-size value.
bool MsgpackReader::read_header_tail(Header& h)
{
    using Kind = WireValue::Kind;
    const std::uint8_t m = h.marker;
    // Bytes after the marker, for 0xc0 to 0xdf.
    static constexpr std::uint8_t extra[32] = {0, 0, 0, 0, 1, 2, 4, 2, 3, 5, 4, 8, 1, 2, 4, 8,
                                               1, 2, 4, 8, 1, 1, 1, 1, 1, 1, 2, 4, 2, 4, 2, 4};
    if (m == 0xc1) {
        return fail_reserved();
    }
    const std::size_t size = 1 + extra[m - 0xc0];
    if (remaining() < size) {
        return fail_truncated(h);
    }
    const auto signed_bits = [](auto narrow) {
        using Signed = std::make_signed_t<decltype(narrow)>;
        return static_cast<std::uint64_t>(std::int64_t{static_cast<Signed>(narrow)});
    };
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
    pos_ += size;
    return true;
}

bool MsgpackReader::read_value_slow(unsigned level, WireValue& out)
{
    using Kind = WireValue::Kind;
    Header h;
    if (!read_header(h)) {
        return false;
    }
    if (h.kind == Kind::Array || h.kind == Kind::Map || h.kind == Kind::Extension) {
        if (level > max_nesting) {
            return fail_nesting(h);
        }
        if (h.kind != Kind::Extension) {
            return read_nested(h, level, out);
        }
    }
    return finish_scalar(h, out);
}

bool MsgpackReader::fail(DecodeError error)
{
    error_ = std::move(error);
    return false;
}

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

bool MsgpackReader::fail_reserved()
{
    return fail(make_error(DecodeErrorKind::ReservedByte, fmt::format("0xc1 at byte {}", offset())));
}

bool MsgpackReader::fail_nesting(const Header& header)
{
    return fail(
        make_error(DecodeErrorKind::NestingLimit,
                   fmt::format("the {} at byte {} would be level {}; at most {} levels",
                               family_name(header.marker), header.offset, max_nesting + 1, max_nesting)));
}

// Moves the finished children of a container from pending_ into storage of their own, sized by
// what arrived rather than by what the header announced.
WireValue MsgpackReader::close_container(WireValue::Kind kind, std::size_t first_child)
{
    const std::span<const WireValue> children(pending_.data() + first_child, pending_.size() - first_child);
    WireValue done;
    if (kind == WireValue::Kind::Array) {
        WireValue* elements = nullptr;
        if (!children.empty()) {
            elements = static_cast<WireValue*>(
                storage_->allocate(children.size() * sizeof(WireValue), alignof(WireValue)));
            std::uninitialized_copy(children.begin(), children.end(), elements);
        }
        done.value = WireValue::Array{elements, children.size()};
    } else {
        const std::size_t count = children.size() / 2;
        WirePair* pairs = nullptr;
        if (count != 0) {
            pairs = static_cast<WirePair*>(storage_->allocate(count * sizeof(WirePair), alignof(WirePair)));
            for (std::size_t i = 0; i < count; ++i) {
                std::construct_at(pairs + i, WirePair{children[2 * i], children[2 * i + 1]});
            }
        }
        done.value = WireValue::Map{pairs, count};
    }
    pending_.resize(first_child);
    return done;
}

bool MsgpackReader::read_nested(const Header& header, unsigned level, WireValue& out)
{
    using Kind = WireValue::Kind;
    const auto values_of = [](const Header& h) {
        return h.kind == Kind::Map ? std::uint64_t{h.length} * 2 : std::uint64_t{h.length};
    };
    // A value read before may have left children of a failed container behind.
    pending_.clear();
    open_.clear();
    open_.push_back({header.kind, values_of(header), 0});
    for (;;) {
        Open& top = open_.back();
        if (top.remaining == 0) {
            const WireValue done = close_container(top.kind, top.first_child);
            open_.pop_back();
            if (open_.empty()) {
                out = done;
                return true;
            }
            pending_.push_back(done);
            continue;
        }
        --top.remaining;

        if (read_common_scalar(pending_.emplace_back())) {
            continue;
        }
        pending_.pop_back();
        Header h;
        if (!read_header(h)) {
            return false;
        }
        const unsigned child_level = level + static_cast<unsigned>(open_.size());
        if (h.kind == Kind::Array || h.kind == Kind::Map) {
            if (child_level > max_nesting) {
                return fail_nesting(h);
            }
            open_.push_back({h.kind, values_of(h), pending_.size()});
            continue;
        }
        if (h.kind == Kind::Extension && child_level > max_nesting) {
            return fail_nesting(h);
        }
        if (!finish_scalar(h, pending_.emplace_back())) {
            return false;
        }
    }
}

} // namespace vexmoor::wire
