/*
 * Builds the readable texts of decode errors. The place helpers name where a field, key or row
 * sits. describe renders a wire value as its kind and contents, and for integers its width class.
 * make_error and found_error prefix a label for the error kind and pack the text with the kind
 * into a DecodeError. Quoted texts and bytes show at most 32 bytes.
 */
#include "wire/decode_error.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vexmoor::wire {
namespace {

// The most bytes of a text or byte value shown in an error; a longer value ends with an ellipsis
// after the closing quote.
constexpr std::size_t shown_bytes = 32;

// The fallback after the switch covers a value outside the listed enumerators, such as one cast
// from an integer.
std::string_view label(DecodeErrorKind kind)
{
    switch (kind) {
    case DecodeErrorKind::Type:
        return "type error";
    case DecodeErrorKind::OutOfRange:
        return "out of range";
    case DecodeErrorKind::InvalidValue:
        return "invalid value";
    case DecodeErrorKind::Length:
        return "length error";
    case DecodeErrorKind::MissingField:
        return "missing field";
    case DecodeErrorKind::DuplicateField:
        return "duplicate field";
    case DecodeErrorKind::UnknownVariant:
        return "unknown variant";
    case DecodeErrorKind::ReservedByte:
        return "reserved byte";
    case DecodeErrorKind::NestingLimit:
        return "nesting limit";
    case DecodeErrorKind::Truncated:
        return "truncated data";
    }
    return "decode error";
}

// An unlisted width class shows as 0 bits.
int width_bits(WidthClass width)
{
    switch (width) {
    case WidthClass::W8:
        return 8;
    case WidthClass::W16:
        return 16;
    case WidthClass::W32:
        return 32;
    case WidthClass::W64:
        return 64;
    }
    return 0;
}

// A text quoted with control and non-ASCII bytes escaped, cut after a few dozen bytes.
std::string quoted(std::span<const std::uint8_t> bytes)
{
    std::string out = "\"";
    // Backslash-escapes the quote and the backslash and keeps printable ASCII. Every other byte
    // becomes \x with two hex digits, so a tab becomes \x09.
    for (const std::uint8_t byte : bytes.first(std::min(bytes.size(), shown_bytes))) {
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += static_cast<char>(byte);
        } else {
            out += fmt::format("\\x{:02x}", byte);
        }
    }
    out += bytes.size() > shown_bytes ? "\"..." : "\"";
    return out;
}

// Views the chars as unsigned bytes without copying, so quoted serves texts as well as byte
// values.
std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

// A row place names the row and ignores `record`; otherwise a field with an empty record is named
// alone. Example: field "side", row 3, list "bids" gives "`side` of row 3 of `bids`".
std::string name_text(const FieldPlace& place)
{
    if (place.in_row) {
        return fmt::format("`{}` of {}", place.field, row_text(place));
    }
    if (place.record.empty()) {
        return fmt::format("`{}`", place.field);
    }
    return fmt::format("`{}` of `{}`", place.field, place.record);
}

std::string field_text(const FieldPlace& place)
{
    return "field " + name_text(place);
}

std::string key_text(const FieldPlace& place)
{
    if (place.in_row) {
        return "key in " + row_text(place);
    }
    return fmt::format("key of a `{}` field", place.record);
}

// An empty list gives the unnamed form, such as "snapshot row 3".
std::string row_text(const FieldPlace& place)
{
    if (place.list.empty()) {
        return fmt::format("snapshot row {}", place.row);
    }
    return fmt::format("row {} of `{}`", place.row, place.list);
}

std::string describe(const WireValue& value)
{
    struct Describe {
        std::string operator()(const WireValue::Unsigned& v) const
        {
            return fmt::format("unsigned integer {} (width class {})", v.value, width_bits(v.width));
        }
        std::string operator()(const WireValue::Signed& v) const
        {
            return fmt::format("signed integer {} (width class {})", v.value, width_bits(v.width));
        }
        std::string operator()(const WireValue::Float32& v) const
        {
            return fmt::format("float 32 {}", v.value);
        }
        std::string operator()(const WireValue::Float64& v) const
        {
            return fmt::format("float 64 {}", v.value);
        }
        std::string operator()(const WireValue::Nil&) const { return "nil"; }
        std::string operator()(const WireValue::Boolean& v) const
        {
            return v.value ? "boolean true" : "boolean false";
        }
        std::string operator()(const WireValue::Text& v) const { return "text " + quoted(as_bytes(v.value)); }
        std::string operator()(const WireValue::Bytes& v) const
        {
            return fmt::format("{} bytes {}", v.value.size(), quoted(v.value));
        }
        std::string operator()(const WireValue::Array& v) const { return describe_array(v.size); }
        std::string operator()(const WireValue::Map& v) const { return describe_map(v.size); }
        std::string operator()(const WireValue::Extension& v) const
        {
            return fmt::format("extension of type {} with {} bytes", v.type, v.data.size());
        }
    };
    // std::visit calls the overload for the alternative held, so every alternative of value.value
    // needs one here or the call does not compile.
    return std::visit(Describe{}, value.value);
}

std::string describe_array(std::size_t elements)
{
    // Only exactly one takes the singular: zero gives "array of 0 elements".
    return fmt::format("array of {} element{}", elements, elements == 1 ? "" : "s");
}

std::string describe_map(std::size_t pairs)
{
    return fmt::format("map of {} pair{}", pairs, pairs == 1 ? "" : "s");
}

DecodeError make_error(DecodeErrorKind kind, std::string_view detail)
{
    return DecodeError{fmt::format("{}: {}", label(kind), detail), kind};
}

DecodeError found_error(DecodeErrorKind kind, std::string_view where, std::string_view found,
                        std::string_view wanted)
{
    // Example: kind Type, where "frame", found "nil" and wanted "a map" give "type error: frame:
    // found nil, wanted a map".
    return DecodeError{fmt::format("{}: {}: found {}, wanted {}", label(kind), where, found, wanted), kind};
}

} // namespace vexmoor::wire
