// A cursor over one frame's MessagePack bytes: reads value headers, scalar values and the heads
// of arrays and maps, checks and skips whole values, and never reads past the frame. Texts, bytes
// and extension data are views of the frame. Nothing here allocates.
//
// Every read returns false on failure and leaves the reason in error(). A value the cursor has
// read or skipped once without failing reads again, from its offset, without failing.
#pragma once

#include "vexmoor/wire.hpp"
#include "wire/utf8.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace vexmoor::wire {

// Arrays, maps and extensions nest at most this deep, the envelope map being level 1.
inline constexpr unsigned max_nesting = 1023;

// The start of one value: its marker and, for fixed-size families, the whole value.
struct Header {
    std::size_t offset; // of the marker
    std::uint8_t marker;
    WireValue::Kind kind; // any str is Text until its bytes are checked
    WidthClass width;
    std::int8_t ext_type;
    std::uint32_t length; // data bytes of a str, bin or ext; elements of an array; pairs of a map
    std::uint64_t bits;   // an integer's value, a float's bits, a boolean
};

// A value read up to its contents: a scalar whole, an array or a map by its header alone, the
// cursor then standing at its first element or pair.
struct ValueHead {
    WireValue scalar; // any kind but an array or a map
    WireValue::Kind kind = WireValue::Kind::Nil;
    std::uint32_t count = 0; // an array's elements, a map's pairs

    [[nodiscard]] bool is_container() const
    {
        return kind == WireValue::Kind::Array || kind == WireValue::Kind::Map;
    }
};

// "uint 16", "fixstr", "map 32", ...: the family of a marker, for error texts.
std::string_view family_name(std::uint8_t marker);

// "array of 3 elements (fixarray)", "str 8 of 5 bytes", ...: a header, for error texts.
std::string describe(const Header& header);

// As describe(const WireValue&) gives the value the head begins.
std::string describe(const ValueHead& head);

class MsgpackReader {
public:
    explicit MsgpackReader(std::span<const std::uint8_t> frame)
        : begin_(frame.data()), pos_(frame.data()), end_(frame.data() + frame.size())
    {}

    [[nodiscard]] std::size_t offset() const { return static_cast<std::size_t>(pos_ - begin_); }
    [[nodiscard]] std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

    // Puts the cursor back at `offset`, the start of a value read before, to read it again.
    void move_to(std::size_t offset) { pos_ = begin_ + offset; }

    // The bytes from `offset`, read before, up to the cursor.
    [[nodiscard]] std::span<const std::uint8_t> read_since(std::size_t offset) const
    {
        return {begin_ + offset, pos_};
    }

    // Reads a marker and what fixes the value's size: a length, a count, or the scalar itself.
    bool read_header(Header& header);

    // Completes a value that is neither an array nor a map from its header, reading the bytes of
    // a str, bin or ext. An extension's nesting level is the caller's to check.
    bool finish_scalar(const Header& header, WireValue& out);

    // False with a nesting error when an array, map or extension with this header would stand
    // at `level`, the envelope map being level 1.
    bool within_nesting(const Header& header, unsigned level)
    {
        const bool nests = header.kind == WireValue::Kind::Array || header.kind == WireValue::Kind::Map ||
                           header.kind == WireValue::Kind::Extension;
        return !nests || level <= max_nesting || fail_nesting(header);
    }

    // Reads the value at `level` up to its contents (see ValueHead).
    bool read_head(unsigned level, ValueHead& head);

    // Checks one whole value at `level` and moves past it, finding the errors that reading it
    // would, in the same order. Nested values take an explicit stack, not recursion.
    bool skip_value(unsigned level);

    // The contents of an array or map whose head read_head gave at `level`.
    bool skip_contents(const ValueHead& head, unsigned level);

    // Reads the bytes of a complete fixstr at the cursor, unchecked: a map key is looked up by
    // its bytes, text or not. Otherwise returns false and reads nothing.
    bool read_fixstr_bytes(std::string_view& bytes)
    {
        if (pos_ == end_ || (*pos_ & 0xe0) != 0xa0) {
            return false;
        }
        const std::size_t length = *pos_ & 0x1fU;
        if (remaining() <= length) {
            return false;
        }
        bytes = {reinterpret_cast<const char*>(pos_ + 1), length};
        pos_ += 1 + length;
        return true;
    }

    // Reads the value at the cursor when it is of a family relay frames use all the time and
    // complete: fixints, fixstr, nil, booleans, floats, uint 8 to 64. Otherwise returns false
    // and reads nothing, for the general path to read it or report what is wrong.
    bool read_common_scalar(WireValue& out);

    [[nodiscard]] DecodeError& error() { return error_; }

    // Records an error found by the caller; returns false.
    bool fail(DecodeError error);

private:
    bool read_header_tail(Header& header);
    bool read_head_slow(unsigned level, ValueHead& head);
    bool skip_data(const Header& header);
    bool skip_nested(std::uint64_t values, unsigned level);

    [[gnu::cold]] bool fail_truncated(const Header& inside);
    [[gnu::cold]] bool fail_truncated_before_value();
    [[gnu::cold]] bool fail_reserved();
    [[gnu::cold]] bool fail_nesting(const Header& header);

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

    const std::uint8_t* begin_;
    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    DecodeError error_;
};

inline bool MsgpackReader::read_header(Header& h)
{
    using Kind = WireValue::Kind;
    if (pos_ == end_) [[unlikely]] {
        return fail_truncated_before_value();
    }
    h.offset = offset();
    const std::uint8_t m = *pos_;
    h.marker = m;
    h.width = WidthClass::W8;
    h.ext_type = 0;
    h.length = 0;
    h.bits = 0;
    if (m <= 0x7f) {
        h.kind = Kind::Unsigned;
        h.bits = m;
    } else if (m >= 0xe0) {
        h.kind = Kind::Signed;
        h.bits = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int8_t>(m)});
    } else if (m >= 0xa0 && m <= 0xbf) {
        h.kind = Kind::Text;
        h.length = m & 0x1fU;
    } else if (m <= 0x8f) {
        h.kind = Kind::Map;
        h.length = m & 0x0fU;
    } else if (m <= 0x9f) {
        h.kind = Kind::Array;
        h.length = m & 0x0fU;
    } else {
        return read_header_tail(h);
    }
    ++pos_;
    return true;
}

inline bool MsgpackReader::finish_scalar(const Header& h, WireValue& out)
{
    using Kind = WireValue::Kind;
    switch (h.kind) {
    case Kind::Unsigned:
        out.value.emplace<WireValue::Unsigned>(h.bits, h.width);
        return true;
    case Kind::Signed:
        out.value.emplace<WireValue::Signed>(static_cast<std::int64_t>(h.bits), h.width);
        return true;
    case Kind::Float32:
        out.value.emplace<WireValue::Float32>(std::bit_cast<float>(static_cast<std::uint32_t>(h.bits)));
        return true;
    case Kind::Float64:
        out.value.emplace<WireValue::Float64>(std::bit_cast<double>(h.bits));
        return true;
    case Kind::Nil:
        out.value.emplace<WireValue::Nil>();
        return true;
    case Kind::Boolean:
        out.value.emplace<WireValue::Boolean>(h.bits != 0);
        return true;
    case Kind::Text:
    case Kind::Bytes:
    case Kind::Extension: {
        if (remaining() < h.length) [[unlikely]] {
            return fail_truncated(h);
        }
        const std::span<const std::uint8_t> data(pos_, h.length);
        pos_ += h.length;
        if (h.kind == Kind::Extension) {
            out.value.emplace<WireValue::Extension>(h.ext_type, data);
        } else if (h.kind == Kind::Text && is_valid_utf8(data)) {
            out.value.emplace<WireValue::Text>(
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        } else {
            out.value.emplace<WireValue::Bytes>(data);
        }
        return true;
    }
    case Kind::Array:
    case Kind::Map:
        break;
    }
    return false;
}

inline bool MsgpackReader::read_common_scalar(WireValue& out)
{
    if (pos_ == end_) {
        return false;
    }
    const std::uint8_t m = *pos_;
    if (m <= 0x7f) {
        out.value.emplace<WireValue::Unsigned>(m, WidthClass::W8);
        ++pos_;
        return true;
    }
    if ((m & 0xe0) == 0xa0) {
        const std::size_t length = m & 0x1fU;
        if (remaining() <= length) {
            return false;
        }
        const std::span<const std::uint8_t> data(pos_ + 1, length);
        if (!is_valid_utf8(data)) {
            return false;
        }
        out.value.emplace<WireValue::Text>(
            std::string_view(reinterpret_cast<const char*>(data.data()), length));
        pos_ += 1 + length;
        return true;
    }
    if (m >= 0xe0) {
        out.value.emplace<WireValue::Signed>(std::int64_t{static_cast<std::int8_t>(m)}, WidthClass::W8);
        ++pos_;
        return true;
    }
    const auto take = [this](std::size_t size) {
        if (remaining() < size) {
            return false;
        }
        pos_ += size;
        return true;
    };
    switch (m) {
    case 0xc0:
        out.value.emplace<WireValue::Nil>();
        return take(1);
    case 0xc2:
        out.value.emplace<WireValue::Boolean>(false);
        return take(1);
    case 0xc3:
        out.value.emplace<WireValue::Boolean>(true);
        return take(1);
    case 0xca:
        if (remaining() < 5) {
            return false;
        }
        out.value.emplace<WireValue::Float32>(std::bit_cast<float>(load_big_endian<std::uint32_t>(1)));
        return take(5);
    case 0xcb:
        if (remaining() < 9) {
            return false;
        }
        out.value.emplace<WireValue::Float64>(std::bit_cast<double>(load_big_endian<std::uint64_t>(1)));
        return take(9);
    case 0xcc:
        if (remaining() < 2) {
            return false;
        }
        out.value.emplace<WireValue::Unsigned>(load_big_endian<std::uint8_t>(1), WidthClass::W8);
        return take(2);
    case 0xcd:
        if (remaining() < 3) {
            return false;
        }
        out.value.emplace<WireValue::Unsigned>(load_big_endian<std::uint16_t>(1), WidthClass::W16);
        return take(3);
    case 0xce:
        if (remaining() < 5) {
            return false;
        }
        out.value.emplace<WireValue::Unsigned>(load_big_endian<std::uint32_t>(1), WidthClass::W32);
        return take(5);
    case 0xcf:
        if (remaining() < 9) {
            return false;
        }
        out.value.emplace<WireValue::Unsigned>(load_big_endian<std::uint64_t>(1), WidthClass::W64);
        return take(9);
    default:
        return false;
    }
}

inline bool MsgpackReader::read_head(unsigned level, ValueHead& head)
{
    if (read_common_scalar(head.scalar)) [[likely]] {
        head.kind = head.scalar.kind();
        return true;
    }
    return read_head_slow(level, head);
}

} // namespace vexmoor::wire
