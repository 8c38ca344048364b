// Filling a record from map pairs: keys name fields by text, bytes or position; foreign keys
// are skipped; a field met twice, a failed conversion or a missing required field ends it.
#pragma once

#include "vexmoor/wire.hpp"
#include "wire/decode_error.hpp"
#include "wire/field_conversion.hpp"
#include "wire/record_schemas.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

namespace vexmoor::wire {

// True when the key is the text or the bytes `name`, exactly.
inline bool key_is(const WireValue& key, std::string_view name)
{
    if (const auto* text = std::get_if<WireValue::Text>(&key.value)) {
        return text->value == name;
    }
    if (const auto* bytes = std::get_if<WireValue::Bytes>(&key.value)) {
        return bytes->value.size() == name.size() &&
               std::memcmp(bytes->value.data(), name.data(), name.size()) == 0;
    }
    return false;
}

template <class Record>
inline constexpr auto field_names = std::apply(
    [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.name...}; },
    Schema<Record>::fields);

template <class Record>
inline constexpr auto field_required =
    std::apply([](const auto&... field) { return std::array<bool, sizeof...(field)>{field.required...}; },
               Schema<Record>::fields);

// Calls `visit` with the field spec at a position known only at run time.
template <class Tuple, class Visit>
auto with_field(const Tuple& fields, std::size_t index, Visit&& visit)
{
    using Result = decltype(visit(std::get<0>(fields)));
    return [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        Result result{};
        (void)((index == I && ((result = visit(std::get<I>(fields))), true)) || ...);
        return result;
    }
    (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

inline constexpr std::ptrdiff_t foreign_key = -1;

// The field a key names, or foreign_key; any key that is neither a name nor a position of
// width class 8 or 64 is a type error.
template <std::size_t N>
std::expected<std::ptrdiff_t, DecodeError>
field_index(const WireValue& key, const std::array<std::string_view, N>& names, const FieldPlace& place)
{
    std::string_view name;
    if (const auto* text = std::get_if<WireValue::Text>(&key.value)) {
        name = text->value;
    } else if (const auto* bytes = std::get_if<WireValue::Bytes>(&key.value)) {
        name = {reinterpret_cast<const char*>(bytes->value.data()), bytes->value.size()};
    } else if (const auto* position = std::get_if<WireValue::Unsigned>(&key.value);
               position != nullptr &&
               (position->width == WidthClass::W8 || position->width == WidthClass::W64)) {
        return position->value < N ? static_cast<std::ptrdiff_t>(position->value) : foreign_key;
    } else {
        return std::unexpected(found_error(DecodeErrorKind::Type, key_text(place), describe(key),
                                           "text, bytes or an unsigned integer of width class 8 or 64"));
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return foreign_key;
}

// Converts one value into the record's field at `index`.
template <class Record>
Converted set_field(Record& record, std::size_t index, const WireValue& value, const FieldPlace& place)
{
    return with_field(Schema<Record>::fields, index,
                      [&](const auto& spec) { return convert_field(value, record.*spec.member, place); });
}

// The required field missing first in wire order, as an error; none when all are there.
template <class Record>
Converted check_required(std::uint32_t seen, FieldPlace place)
{
    constexpr auto& names = field_names<Record>;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (field_required<Record>[i] && (seen & (1U << i)) == 0) {
            place.field = names[i];
            return std::unexpected(make_error(DecodeErrorKind::MissingField, name_text(place)));
        }
    }
    return {};
}

// `place` names the record (and the row) in error texts. Pairs keyed "type" are skipped when
// `skip_tag` is set: the message's tag has been read already.
template <class Record>
std::expected<Record, DecodeError> decode_record(std::span<const WirePair> pairs, FieldPlace place,
                                                 bool skip_tag)
{
    constexpr auto& names = field_names<Record>;
    static_assert(names.size() <= 32);
    Record record{};
    std::uint32_t seen = 0;
    for (const auto& pair : pairs) {
        if (skip_tag && key_is(pair.key, "type")) {
            continue;
        }
        const auto index = field_index(pair.key, names, place);
        if (!index) {
            return std::unexpected(std::move(index.error()));
        }
        if (*index == foreign_key) {
            continue;
        }
        place.field = names[static_cast<std::size_t>(*index)];
        const std::uint32_t bit = 1U << *index;
        if ((seen & bit) != 0) {
            return std::unexpected(make_error(DecodeErrorKind::DuplicateField, name_text(place)));
        }
        seen |= bit;
        if (auto converted = set_field(record, static_cast<std::size_t>(*index), pair.value, place);
            !converted) {
            return std::unexpected(std::move(converted.error()));
        }
    }
    if (auto complete = check_required<Record>(seen, place); !complete) {
        return std::unexpected(std::move(complete.error()));
    }
    return record;
}

} // namespace vexmoor::wire
