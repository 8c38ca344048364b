// Converting one decoded value to the type of the record field it fills. Each returns false
// with the reason in `error` when the value does not fit.
#pragma once

#include "vexmoor/wire.hpp"
#include "wire/decode_error.hpp"
#include "wire/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::wire {

// The failure paths, kept out of line.
[[gnu::cold]] bool fail_kind(const WireValue& value, const FieldPlace& place, std::string_view wanted,
                             DecodeError& error);
[[gnu::cold]] bool fail_range(const WireValue& value, const FieldPlace& place, std::string_view wanted,
                              DecodeError& error);
[[gnu::cold]] bool fail_utf8(const WireValue& value, const FieldPlace& place, DecodeError& error);

// What a field of each type takes, for error texts.
constexpr std::string_view wanted(const std::string&)
{
    return "text";
}
constexpr std::string_view wanted(const std::optional<std::string>&)
{
    return "text";
}
constexpr std::string_view wanted(const std::int32_t&)
{
    return "a signed 32-bit integer";
}
constexpr std::string_view wanted(const std::int64_t&)
{
    return "a signed 64-bit integer";
}
constexpr std::string_view wanted(const double&)
{
    return "a 64-bit float or an integer";
}

// Copies a text into `out`. Relay texts are short and fit the string's inline buffer: those
// are copied with two overlapping loads instead of assign's general path and a memcpy call.
inline void set_text(std::string& out, const char* data, std::size_t size)
{
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
        const auto copy_ends = [&]<class Word>(Word) {
            Word head;
            Word tail;
            std::memcpy(&head, data, sizeof(Word));
            std::memcpy(&tail, data + size - sizeof(Word), sizeof(Word));
            std::memcpy(p, &head, sizeof(Word));
            std::memcpy(p + size - sizeof(Word), &tail, sizeof(Word));
        };
        if (size > 16) {
            std::memcpy(p, data, size);
        } else if (size >= 8) {
            copy_ends(std::uint64_t{});
        } else if (size >= 4) {
            copy_ends(std::uint32_t{});
        } else if (size >= 2) {
            copy_ends(std::uint16_t{});
        } else if (size == 1) {
            p[0] = data[0];
        }
        return size;
    });
}

// Text; bytes that are valid UTF-8.
inline bool convert_field(const WireValue& value, std::string& out, const FieldPlace& place,
                          DecodeError& error)
{
    const auto set = [&out](const void* data, std::size_t size) {
        set_text(out, static_cast<const char*>(data), size);
    };
    if (const auto* text = std::get_if<WireValue::Text>(&value.value)) {
        set(text->value.data(), text->value.size());
        return true;
    }
    if (const auto* bytes = std::get_if<WireValue::Bytes>(&value.value)) {
        if (!is_valid_utf8(bytes->value)) {
            return fail_utf8(value, place, error);
        }
        set(bytes->value.data(), bytes->value.size());
        return true;
    }
    return fail_kind(value, place, wanted(out), error);
}

// nil gives absent; anything else as for text.
inline bool convert_field(const WireValue& value, std::optional<std::string>& out, const FieldPlace& place,
                          DecodeError& error)
{
    if (value.kind() == WireValue::Kind::Nil) {
        out.reset();
        return true;
    }
    return convert_field(value, out.emplace(), place, error);
}

// Any integer from -2^31 to 2^31 - 1, whatever its width class.
inline bool convert_field(const WireValue& value, std::int32_t& out, const FieldPlace& place,
                          DecodeError& error)
{
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    if (const auto* u = std::get_if<WireValue::Unsigned>(&value.value)) {
        if (u->value > static_cast<std::uint64_t>(high)) {
            return fail_range(value, place, wanted(out), error);
        }
        out = static_cast<std::int32_t>(u->value);
        return true;
    }
    if (const auto* s = std::get_if<WireValue::Signed>(&value.value)) {
        if (s->value < low || s->value > high) {
            return fail_range(value, place, wanted(out), error);
        }
        out = static_cast<std::int32_t>(s->value);
        return true;
    }
    return fail_kind(value, place, wanted(out), error);
}

// Any signed integer; an unsigned one up to 2^63 - 1.
inline bool convert_field(const WireValue& value, std::int64_t& out, const FieldPlace& place,
                          DecodeError& error)
{
    if (const auto* u = std::get_if<WireValue::Unsigned>(&value.value)) {
        if (u->value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail_range(value, place, wanted(out), error);
        }
        out = static_cast<std::int64_t>(u->value);
        return true;
    }
    if (const auto* s = std::get_if<WireValue::Signed>(&value.value)) {
        out = s->value;
        return true;
    }
    return fail_kind(value, place, wanted(out), error);
}

// Float 64; float 32 widened; any integer rounded to the nearest double.
inline bool convert_field(const WireValue& value, double& out, const FieldPlace& place, DecodeError& error)
{
    switch (value.kind()) {
    case WireValue::Kind::Float64:
        out = std::get<WireValue::Float64>(value.value).value;
        return true;
    case WireValue::Kind::Float32:
        out = std::get<WireValue::Float32>(value.value).value;
        return true;
    case WireValue::Kind::Unsigned:
        out = static_cast<double>(std::get<WireValue::Unsigned>(value.value).value);
        return true;
    case WireValue::Kind::Signed:
        out = static_cast<double>(std::get<WireValue::Signed>(value.value).value);
        return true;
    default:
        return fail_kind(value, place, wanted(out), error);
    }
}

// An array of snapshot rows.
bool convert_field(const WireValue& value, SnapshotRows& out, const FieldPlace& place, DecodeError& error);

} // namespace vexmoor::wire
