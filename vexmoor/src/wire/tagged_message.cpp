// The second stage of decoding: find the "type" tag among the buffered pairs, then let the
// variant it names read its fields from the other pairs.
#include "wire/record_fields.hpp"

#include <array>
#include <fmt/format.h>

namespace vexmoor {
namespace {

// Names in the order of L2Message's alternatives, which is also the tag's integer index.
constexpr std::array<std::string_view, std::variant_size_v<L2Message>> variant_names = {
    wire::Schema<DepthMessage>::name,    wire::Schema<TradeMessage>::name,
    wire::Schema<RtVolumeMessage>::name, wire::Schema<ContractInfoMessage>::name,
    wire::Schema<SnapshotMessage>::name, wire::Schema<DepthStatusMessage>::name,
    wire::Schema<LuldMessage>::name};

constexpr std::string_view tag_field = "type";

std::expected<std::size_t, DecodeError> resolve_tag(const WireValue& tag)
{
    const wire::FieldPlace place{.field = tag_field};
    std::string_view name;
    if (const auto* text = std::get_if<WireValue::Text>(&tag.value)) {
        name = text->value;
    } else if (const auto* bytes = std::get_if<WireValue::Bytes>(&tag.value)) {
        name = {reinterpret_cast<const char*>(bytes->value.data()), bytes->value.size()};
    } else if (const auto* index = std::get_if<WireValue::Unsigned>(&tag.value);
               index != nullptr && (index->width == WidthClass::W8 || index->width == WidthClass::W64)) {
        if (index->value >= variant_names.size()) {
            return std::unexpected(wire::found_error(DecodeErrorKind::OutOfRange, wire::field_text(place),
                                                     wire::describe(tag), "a variant index from 0 to 6"));
        }
        return static_cast<std::size_t>(index->value);
    } else {
        return std::unexpected(wire::found_error(DecodeErrorKind::Type, wire::field_text(place),
                                                 wire::describe(tag),
                                                 "a variant name, or an index of width class 8 or 64"));
    }
    for (std::size_t i = 0; i < variant_names.size(); ++i) {
        if (variant_names[i] == name) {
            return i;
        }
    }
    return std::unexpected(wire::found_error(DecodeErrorKind::UnknownVariant, wire::field_text(place),
                                             wire::describe(tag),
                                             fmt::format("one of {}", fmt::join(variant_names, ", "))));
}

template <std::size_t Index>
std::expected<L2Message, DecodeError> decode_variant(std::span<const WirePair> pairs)
{
    using Record = std::variant_alternative_t<Index, L2Message>;
    auto record =
        wire::decode_record<Record>(pairs, wire::FieldPlace{.record = wire::Schema<Record>::name}, true);
    if (!record) {
        return std::unexpected(std::move(record.error()));
    }
    return L2Message{std::in_place_index<Index>, std::move(*record)};
}

} // namespace

std::expected<L2Message, DecodeError> decode_tagged_message(std::span<const WirePair> pairs)
{
    std::optional<std::size_t> variant;
    for (const auto& pair : pairs) {
        if (!wire::key_is(pair.key, tag_field)) {
            continue;
        }
        if (variant) {
            return std::unexpected(wire::make_error(DecodeErrorKind::DuplicateField, "`type`"));
        }
        auto resolved = resolve_tag(pair.value);
        if (!resolved) {
            return std::unexpected(std::move(resolved.error()));
        }
        variant = *resolved;
    }
    if (!variant) {
        return std::unexpected(wire::make_error(DecodeErrorKind::MissingField, "`type`"));
    }
    switch (*variant) {
    case 0:
        return decode_variant<0>(pairs);
    case 1:
        return decode_variant<1>(pairs);
    case 2:
        return decode_variant<2>(pairs);
    case 3:
        return decode_variant<3>(pairs);
    case 4:
        return decode_variant<4>(pairs);
    case 5:
        return decode_variant<5>(pairs);
    default:
        return decode_variant<6>(pairs);
    }
}

} // namespace vexmoor
