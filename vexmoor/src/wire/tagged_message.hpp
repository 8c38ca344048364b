// The second stage of decoding: the "type" tag selects a message, whose record is then filled
// from the other pairs.
#pragma once

#include "vexmoor/wire.hpp"
#include "wire/decode_error.hpp"
#include "wire/msgpack_reader.hpp"
#include "wire/record_schemas.hpp"

#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

namespace vexmoor::wire {

inline constexpr std::string_view tag_field = "type";

// The variant a tag's value selects: a name, or an index of width class 8 or 64. False with
// the reason in `error` otherwise.
bool resolve_tag(const WireValue& tag, std::size_t& variant, DecodeError& error);
// The same for a tag read up to its contents: an array or a map is refused.
bool resolve_tag(const ValueHead& tag, std::size_t& variant, DecodeError& error);

// Makes `message` hold the selected variant's record, empty, and calls `fill` with that record,
// so that the caller's code is compiled once per record type.
template <class Fill>
bool with_record(std::size_t variant, L2Message& message, Fill&& fill)
{
    static_assert(std::variant_size_v<L2Message> == 7);
    const auto select = [&](auto index) {
        auto* record = std::get_if<index>(&message); // a fresh message already holds the first variant
        if (record == nullptr) {
            record = &message.template emplace<index>();
        }
        return fill(*record);
    };
    switch (variant) {
    case 0:
        return select(std::integral_constant<std::size_t, 0>{});
    case 1:
        return select(std::integral_constant<std::size_t, 1>{});
    case 2:
        return select(std::integral_constant<std::size_t, 2>{});
    case 3:
        return select(std::integral_constant<std::size_t, 3>{});
    case 4:
        return select(std::integral_constant<std::size_t, 4>{});
    case 5:
        return select(std::integral_constant<std::size_t, 5>{});
    default:
        return select(std::integral_constant<std::size_t, 6>{});
    }
}

// Names the record in error texts.
template <class Record>
FieldPlace message_place()
{
    return FieldPlace{.record = Schema<Record>::name};
}

// The whole second stage over buffered pairs: finds the tag among them, then fills the record
// from the other pairs, in order.
bool decode_message(std::span<const WirePair> pairs, L2Message& out, DecodeError& error);

} // namespace vexmoor::wire
