// The first stage of decoding: one pass over the envelope map, taking out "seq" and buffering
// every other pair, views into the frame, until the message's tag is known.
#include "wire/decode_error.hpp"
#include "wire/msgpack_reader.hpp"
#include "wire/record_fields.hpp"

#include <array>
#include <cstddef>
#include <memory_resource>
#include <optional>
#include <vector>

namespace vexmoor {
namespace {

using Kind = WireValue::Kind;

constexpr std::string_view seq_field = "seq";
// Room on the stack for the buffered pairs of every ordinary message.
constexpr std::size_t inline_pair_bytes = 32 * sizeof(WirePair);

bool is_nested_kind(Kind kind)
{
    return kind == Kind::Array || kind == Kind::Map || kind == Kind::Extension;
}

std::expected<std::uint64_t, DecodeError> read_seq(wire::MsgpackReader& reader)
{
    static constexpr std::string_view wanted = "an unsigned 64-bit integer";
    const wire::FieldPlace place{.field = seq_field};
    auto header = reader.read_header();
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    if (header->kind == Kind::Unsigned) {
        return header->bits;
    }
    if (is_nested_kind(header->kind)) {
        return std::unexpected(wire::found_error(DecodeErrorKind::Type, wire::field_text(place),
                                                 wire::describe(*header), wanted));
    }
    auto value = reader.finish_scalar(*header);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    if (const auto* signed_value = std::get_if<WireValue::Signed>(&value->value)) {
        if (signed_value->value >= 0) {
            return static_cast<std::uint64_t>(signed_value->value);
        }
        return std::unexpected(wire::found_error(DecodeErrorKind::OutOfRange, wire::field_text(place),
                                                 wire::describe(*value), wanted));
    }
    return std::unexpected(
        wire::found_error(DecodeErrorKind::Type, wire::field_text(place), wire::describe(*value), wanted));
}

} // namespace

std::expected<L2Envelope, DecodeError> decode_envelope(std::span<const std::uint8_t> frame)
{
    wire::MsgpackReader reader(frame);
    auto map = reader.read_header();
    if (!map) {
        return std::unexpected(std::move(map.error()));
    }
    if (map->kind != Kind::Map) {
        return std::unexpected(
            wire::found_error(DecodeErrorKind::Type, "frame", wire::describe(*map), "a map"));
    }

    alignas(WirePair) std::array<std::byte, inline_pair_bytes> arena;
    std::pmr::monotonic_buffer_resource memory(arena.data(), arena.size());
    std::pmr::vector<WirePair> pairs(&memory);
    pairs.reserve(reader.reservation(map->length, 2, sizeof(WirePair)));

    std::optional<std::uint64_t> seq;
    for (std::uint32_t i = 0; i < map->length; ++i) {
        auto key_header = reader.read_header();
        if (!key_header) {
            return std::unexpected(std::move(key_header.error()));
        }
        if (is_nested_kind(key_header->kind)) {
            return std::unexpected(wire::found_error(DecodeErrorKind::Type, "key of the envelope map",
                                                     wire::describe(*key_header),
                                                     "text, bytes, a number, nil or a boolean"));
        }
        auto key = reader.finish_scalar(*key_header);
        if (!key) {
            return std::unexpected(std::move(key.error()));
        }
        if (wire::key_is(*key, seq_field)) {
            if (seq) {
                return std::unexpected(wire::make_error(DecodeErrorKind::DuplicateField, "`seq`"));
            }
            auto value = read_seq(reader);
            if (!value) {
                return std::unexpected(std::move(value.error()));
            }
            seq = *value;
            continue;
        }
        auto value = reader.read_value(2);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        pairs.push_back(WirePair{std::move(*key), std::move(*value)});
    }
    if (!seq) {
        return std::unexpected(wire::make_error(DecodeErrorKind::MissingField, "`seq`"));
    }
    auto message = decode_tagged_message(pairs);
    if (!message) {
        return std::unexpected(std::move(message.error()));
    }
    return L2Envelope{*seq, std::move(*message)};
}

} // namespace vexmoor
