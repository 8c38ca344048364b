#include "wire/field_conversion.hpp"

#include "wire/snapshot_side.hpp"
#include "wire/utf8.hpp"

#include <limits>

namespace vexmoor::wire {
namespace {

DecodeError wrong_kind(const WireValue& value, const FieldPlace& place, std::string_view wanted)
{
    return found_error(DecodeErrorKind::Type, field_text(place), describe(value), wanted);
}

DecodeError out_of_range(const WireValue& value, const FieldPlace& place, std::string_view wanted)
{
    return found_error(DecodeErrorKind::OutOfRange, field_text(place), describe(value), wanted);
}

constexpr std::string_view text_wanted = "text";
constexpr std::string_view int32_wanted = "a signed 32-bit integer";
constexpr std::string_view int64_wanted = "a signed 64-bit integer";

} // namespace

Converted convert_field(const WireValue& value, std::string& out, const FieldPlace& place)
{
    if (const auto* text = std::get_if<WireValue::Text>(&value.value)) {
        out.assign(text->value);
        return {};
    }
    if (const auto* bytes = std::get_if<WireValue::Bytes>(&value.value)) {
        if (!is_valid_utf8(bytes->value)) {
            return std::unexpected(
                found_error(DecodeErrorKind::InvalidValue, field_text(place), describe(value), "UTF-8 text"));
        }
        out.assign(reinterpret_cast<const char*>(bytes->value.data()), bytes->value.size());
        return {};
    }
    return std::unexpected(wrong_kind(value, place, text_wanted));
}

Converted convert_field(const WireValue& value, std::optional<std::string>& out, const FieldPlace& place)
{
    if (value.kind() == WireValue::Kind::Nil) {
        out.reset();
        return {};
    }
    return convert_field(value, out.emplace(), place);
}

Converted convert_field(const WireValue& value, std::int32_t& out, const FieldPlace& place)
{
    constexpr auto low = std::numeric_limits<std::int32_t>::min();
    constexpr auto high = std::numeric_limits<std::int32_t>::max();
    if (const auto* u = std::get_if<WireValue::Unsigned>(&value.value)) {
        if (u->value > static_cast<std::uint64_t>(high)) {
            return std::unexpected(out_of_range(value, place, int32_wanted));
        }
        out = static_cast<std::int32_t>(u->value);
        return {};
    }
    if (const auto* s = std::get_if<WireValue::Signed>(&value.value)) {
        if (s->value < low || s->value > high) {
            return std::unexpected(out_of_range(value, place, int32_wanted));
        }
        out = static_cast<std::int32_t>(s->value);
        return {};
    }
    return std::unexpected(wrong_kind(value, place, int32_wanted));
}

Converted convert_field(const WireValue& value, std::int64_t& out, const FieldPlace& place)
{
    if (const auto* u = std::get_if<WireValue::Unsigned>(&value.value)) {
        if (u->value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(out_of_range(value, place, int64_wanted));
        }
        out = static_cast<std::int64_t>(u->value);
        return {};
    }
    if (const auto* s = std::get_if<WireValue::Signed>(&value.value)) {
        out = s->value;
        return {};
    }
    return std::unexpected(wrong_kind(value, place, int64_wanted));
}

Converted convert_field(const WireValue& value, double& out, const FieldPlace& place)
{
    switch (value.kind()) {
    case WireValue::Kind::Float64:
        out = std::get<WireValue::Float64>(value.value).value;
        return {};
    case WireValue::Kind::Float32:
        out = std::get<WireValue::Float32>(value.value).value;
        return {};
    case WireValue::Kind::Unsigned:
        out = static_cast<double>(std::get<WireValue::Unsigned>(value.value).value);
        return {};
    case WireValue::Kind::Signed:
        out = static_cast<double>(std::get<WireValue::Signed>(value.value).value);
        return {};
    default:
        return std::unexpected(wrong_kind(value, place, "a 64-bit float or an integer"));
    }
}

Converted convert_field(const WireValue& value, std::vector<SnapshotEntry>& out, const FieldPlace& place)
{
    auto entries = decode_snapshot_side(value, &place);
    if (!entries) {
        return std::unexpected(std::move(entries.error()));
    }
    out = std::move(*entries);
    return {};
}

} // namespace vexmoor::wire
