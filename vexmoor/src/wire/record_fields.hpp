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

template <class Tuple, class Visit, std::size_t... I>
[[gnu::always_inline]] inline auto visit_field_at(const Tuple& fields, std::size_t index, Visit& visit,
                                                  std::index_sequence<I...>)
{
    decltype(visit(std::get<0>(fields))) result{};
    (void)((index == I && ((result = visit(std::get<I>(fields))), true)) || ...);
    return result;
}

// Calls `visit` with the field spec at a position known only at run time, which must be below
// the number of fields, and returns what it returns.
template <class Tuple, class Visit>
[[gnu::always_inline]] inline auto with_field(const Tuple& fields, std::size_t index, Visit&& visit)
{
    return visit_field_at(fields, index, visit, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

inline constexpr std::ptrdiff_t foreign_key = -1;
inline constexpr std::ptrdiff_t bad_key = -2;

[[gnu::cold]] bool fail_key(const WireValue& key, const FieldPlace& place, DecodeError& error);
// The same for a key described by `found`.
[[gnu::cold]] bool fail_key(std::string_view found, const FieldPlace& place, DecodeError& error);
[[gnu::cold]] bool fail_duplicate(const FieldPlace& place, DecodeError& error);
[[gnu::cold]] bool fail_missing(const FieldPlace& place, DecodeError& error);

// The position of `name` among `Names`, or -1. Each comparison has a length known at compile
// time, so it compiles to a few word compares.
template <const auto& Names>
std::ptrdiff_t known_name_index(std::string_view name)
{
    return [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        std::ptrdiff_t index = -1;
        (void)((name.size() == Names[I].size() &&
                std::memcmp(name.data(), Names[I].data(), Names[I].size()) == 0 &&
                ((index = static_cast<std::ptrdiff_t>(I)), true)) ||
               ...);
        return index;
    }
    (std::make_index_sequence<Names.size()>{});
}

// The field a text or bytes key names, or foreign_key.
template <class Record>
[[gnu::always_inline]] inline std::ptrdiff_t field_index_of_name(std::string_view name)
{
    const auto index = known_name_index<field_names<Record>>(name);
    return index >= 0 ? index : foreign_key;
}

// The field a key names, foreign_key, or bad_key for a key that is neither a name nor a
// position of width class 8 or 64.
template <class Record>
[[gnu::always_inline]] inline std::ptrdiff_t field_index(const WireValue& key)
{
    constexpr std::size_t count = field_names<Record>.size();
    std::string_view name;
    if (const auto* text = std::get_if<WireValue::Text>(&key.value)) {
        name = text->value;
    } else if (const auto* bytes = std::get_if<WireValue::Bytes>(&key.value)) {
        name = {reinterpret_cast<const char*>(bytes->value.data()), bytes->value.size()};
    } else if (const auto* position = std::get_if<WireValue::Unsigned>(&key.value);
               position != nullptr &&
               (position->width == WidthClass::W8 || position->width == WidthClass::W64)) {
        return position->value < count ? static_cast<std::ptrdiff_t>(position->value) : foreign_key;
    } else {
        return bad_key;
    }
    return field_index_of_name<Record>(name);
}

// Converts one value into the record's field at `index`.
template <class Record>
[[gnu::always_inline]] inline bool set_field(Record& record, std::size_t index, const WireValue& value,
                                             const FieldPlace& place, DecodeError& error)
{
    return with_field(Schema<Record>::fields, index, [&](const auto& spec) {
        return convert_field(value, record.*spec.member, place, error);
    });
}

// Marks the field at `index` (a field of the record) as met, naming it in `place`; a field met
// before is a duplicate, refused before its second value is looked at.
template <class Record>
[[gnu::always_inline]] inline bool claim_field(std::ptrdiff_t index, std::uint32_t& seen, FieldPlace& place,
                                               DecodeError& error)
{
    static_assert(field_names<Record>.size() <= 32);
    place.field = field_names<Record>[static_cast<std::size_t>(index)];
    const std::uint32_t bit = 1U << index;
    if ((seen & bit) != 0) {
        return fail_duplicate(place, error);
    }
    seen |= bit;
    return true;
}

// Fills the field at `index` (a field_index result) from `value`, as pairs arrive; `seen`
// holds the fields met so far. Foreign keys are skipped. `place` names the record in error
// texts; its field is set here.
template <class Record>
[[gnu::always_inline]] inline bool add_field_at(Record& record, std::ptrdiff_t index, const WirePair& pair,
                                                std::uint32_t& seen, FieldPlace& place, DecodeError& error)
{
    if (index == foreign_key) {
        return true;
    }
    if (index == bad_key) {
        return fail_key(pair.key, place, error);
    }
    return claim_field<Record>(index, seen, place, error) &&
           set_field(record, static_cast<std::size_t>(index), pair.value, place, error);
}

template <class Record>
[[gnu::always_inline]] inline bool add_field(Record& record, const WirePair& pair, std::uint32_t& seen,
                                             FieldPlace& place, DecodeError& error)
{
    return add_field_at(record, field_index<Record>(pair.key), pair, seen, place, error);
}

// After the last pair: the required field missing first in wire order is an error.
template <class Record>
bool finish_record(std::uint32_t seen, FieldPlace place, DecodeError& error)
{
    constexpr auto& names = field_names<Record>;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (field_required<Record>[i] && (seen & (1U << i)) == 0) {
            place.field = names[i];
            return fail_missing(place, error);
        }
    }
    return true;
}

// Fills `record` from all the pairs. `place` names the record (and the row) in error texts.
template <class Record>
bool decode_record(std::span<const WirePair> pairs, FieldPlace place, Record& record, DecodeError& error)
{
    std::uint32_t seen = 0;
    for (const auto& pair : pairs) {
        if (!add_field(record, pair, seen, place, error)) {
            return false;
        }
    }
    return finish_record<Record>(seen, place, error);
}

} // namespace vexmoor::wire
