// A cursor over one frame's MessagePack bytes: reads value headers, scalar values and whole
// values, and never reads past the frame. Texts, bytes and extension data are views of the frame.
#pragma once

#include "vexmoor/wire.hpp"
#include "wire/decode_error.hpp"
#include "wire/utf8.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vexmoor::wire {

// Arrays, maps and extensions nest at most this deep, the envelope map being level 1.
inline constexpr unsigned max_nesting = 1023;

// The most room reserved ahead for one list or map, whatever its header announces.
inline constexpr std::size_t max_reservation_bytes = std::size_t{1} << 20;

// The start of one value: its marker and, for fixed-size families, the whole value.
struct Header {
    std::size_t offset = 0; // of the marker
    std::uint8_t marker = 0;
    WireValue::Kind kind = WireValue::Kind::Nil; // any str is Text until its bytes are checked
    WidthClass width = WidthClass::W8;
    std::int8_t ext_type = 0;
    std::uint32_t length = 0; // data bytes of a str, bin or ext; elements of an array; pairs of a map
    std::uint64_t bits = 0;   // an integer's value, a float's bits, a boolean
};

// "uint 16", "fixstr", "map 32", ...: the family of a marker, for error texts.
std::string_view family_name(std::uint8_t marker);

// "array of 3 elements", "str 8 of 5 bytes", "unsigned integer 7": a header for error texts.
std::string describe(const Header& header);

class MsgpackReader {
public:
    explicit MsgpackReader(std::span<const std::uint8_t> frame)
        : begin_(frame.data()), pos_(frame.data()), end_(frame.data() + frame.size()),
          reservation_budget_(frame.size())
    {}

    [[nodiscard]] std::size_t offset() const { return static_cast<std::size_t>(pos_ - begin_); }
    [[nodiscard]] std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

    // Reads a marker and what fixes the value's size: a length, a count, or the scalar itself.
    std::expected<Header, DecodeError> read_header();

    // Completes a value that is neither an array nor a map from its header, reading the bytes of
    // a str, bin or ext. An extension's nesting level is the caller's to check.
    std::expected<WireValue, DecodeError> finish_scalar(const Header& header);

    // One whole value, any kind. `level` is the nesting level an array, map or extension at this
    // place would have. Nested values are read with an explicit stack, not by recursion.
    std::expected<WireValue, DecodeError> read_value(unsigned level);

    // How many elements to reserve for a list or map announcing `count`: no more than the frame
    // could still hold, than 1 MiB worth, or than the frame's bytes summed over all reservations.
    std::size_t reservation(std::uint64_t count, std::size_t min_encoded_size, std::size_t element_size);

    // Errors found at the cursor.
    [[nodiscard]] DecodeError truncated(const Header& inside) const;
    [[nodiscard]] DecodeError truncated_before_value() const;
    [[nodiscard]] DecodeError nesting_error(const Header& header) const;

private:
    template <class T>
    T load_big_endian(std::size_t at) const
    {
        T value;
        std::memcpy(&value, pos_ + at, sizeof value);
        if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) {
            value = std::byteswap(value);
        }
        return value;
    }

    std::expected<WireValue, DecodeError> read_container(const Header& header, unsigned level);

    const std::uint8_t* begin_;
    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    std::size_t reservation_budget_;
};

inline std::expected<Header, DecodeError> MsgpackReader::read_header()
{
    using Kind = WireValue::Kind;
    if (pos_ == end_) {
        return std::unexpected(truncated_before_value());
    }
    Header h;
    h.offset = offset();
    h.marker = *pos_;
    const std::uint8_t m = h.marker;
    std::size_t size = 1; // bytes of the header, marker included

    if (m <= 0x7f) {
        h.kind = Kind::Unsigned;
        h.bits = m;
    } else if (m >= 0xe0) {
        h.kind = Kind::Signed;
        h.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(m)));
    } else if (m <= 0x8f) {
        h.kind = Kind::Map;
        h.length = m & 0x0fU;
    } else if (m <= 0x9f) {
        h.kind = Kind::Array;
        h.length = m & 0x0fU;
    } else if (m <= 0xbf) {
        h.kind = Kind::Text;
        h.length = m & 0x1fU;
    } else {
        // Sizes of what follows the marker, for 0xc0 to 0xdf.
        static constexpr std::uint8_t extra[32] = {0, 0, 0, 0, 1, 2, 4, 2, 3, 5, 4, 8, 1, 2, 4, 8,
                                                   1, 2, 4, 8, 1, 1, 1, 1, 1, 1, 2, 4, 2, 4, 2, 4};
        if (m == 0xc1) {
            return std::unexpected(
                make_error(DecodeErrorKind::ReservedByte, "0xc1 at byte " + std::to_string(h.offset)));
        }
        size = 1 + extra[m - 0xc0];
        if (remaining() < size) {
            return std::unexpected(truncated(h));
        }
        switch (m) {
        case 0xc0:
            h.kind = Kind::Nil;
            break;
        case 0xc2:
            h.kind = Kind::Boolean;
            h.bits = 0;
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
        case 0xc8:
        case 0xc9:
            h.kind = Kind::Extension;
            h.length = m == 0xc7   ? load_big_endian<std::uint8_t>(1)
                       : m == 0xc8 ? load_big_endian<std::uint16_t>(1)
                                   : load_big_endian<std::uint32_t>(1);
            h.ext_type = static_cast<std::int8_t>(pos_[size - 1]);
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
            h.bits = static_cast<std::uint64_t>(
                std::int64_t{static_cast<std::int8_t>(load_big_endian<std::uint8_t>(1))});
            break;
        case 0xd1:
            h.kind = Kind::Signed;
            h.width = WidthClass::W16;
            h.bits = static_cast<std::uint64_t>(
                std::int64_t{static_cast<std::int16_t>(load_big_endian<std::uint16_t>(1))});
            break;
        case 0xd2:
            h.kind = Kind::Signed;
            h.width = WidthClass::W32;
            h.bits = static_cast<std::uint64_t>(
                std::int64_t{static_cast<std::int32_t>(load_big_endian<std::uint32_t>(1))});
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
            h.ext_type = static_cast<std::int8_t>(pos_[1]);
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
    }
    pos_ += size;
    return h;
}

inline std::expected<WireValue, DecodeError> MsgpackReader::finish_scalar(const Header& h)
{
    using Kind = WireValue::Kind;
    switch (h.kind) {
    case Kind::Unsigned:
        return WireValue{WireValue::Unsigned{h.bits, h.width}};
    case Kind::Signed:
        return WireValue{WireValue::Signed{static_cast<std::int64_t>(h.bits), h.width}};
    case Kind::Float32:
        return WireValue{WireValue::Float32{std::bit_cast<float>(static_cast<std::uint32_t>(h.bits))}};
    case Kind::Float64:
        return WireValue{WireValue::Float64{std::bit_cast<double>(h.bits)}};
    case Kind::Nil:
        return WireValue{WireValue::Nil{}};
    case Kind::Boolean:
        return WireValue{WireValue::Boolean{h.bits != 0}};
    case Kind::Text:
    case Kind::Bytes:
    case Kind::Extension: {
        if (remaining() < h.length) {
            return std::unexpected(truncated(h));
        }
        const std::span<const std::uint8_t> data(pos_, h.length);
        pos_ += h.length;
        if (h.kind == Kind::Extension) {
            return WireValue{WireValue::Extension{h.ext_type, data}};
        }
        if (h.kind == Kind::Text && is_valid_utf8(data)) {
            return WireValue{WireValue::Text{{reinterpret_cast<const char*>(data.data()), data.size()}}};
        }
        return WireValue{WireValue::Bytes{data}};
    }
    case Kind::Array:
    case Kind::Map:
        break;
    }
    return WireValue{};
}

inline std::expected<WireValue, DecodeError> MsgpackReader::read_value(unsigned level)
{
    auto header = read_header();
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    const auto kind = header->kind;
    if (kind == WireValue::Kind::Array || kind == WireValue::Kind::Map ||
        kind == WireValue::Kind::Extension) {
        if (level > max_nesting) {
            return std::unexpected(nesting_error(*header));
        }
        if (kind != WireValue::Kind::Extension) {
            return read_container(*header, level);
        }
    }
    return finish_scalar(*header);
}

} // namespace vexmoor::wire
