// Snapshot sides: an array of rows, each a map keyed like a message or an array in field order.
#include "wire/field_conversion.hpp"
#include "wire/record_fields.hpp"
#include "wire/snapshot_side.hpp"

#include <fmt/format.h>

namespace vexmoor::wire {
namespace {

constexpr std::size_t row_fields_min = 4; // `exchange`, the last, may be left out
constexpr std::size_t row_fields_max = 5;

std::expected<SnapshotEntry, DecodeError> decode_row_array(const WireValue::Array& row,
                                                           const WireValue& value, FieldPlace place)
{
    if (row.elements.size() < row_fields_min || row.elements.size() > row_fields_max) {
        return std::unexpected(found_error(DecodeErrorKind::Length, row_text(place), describe(value),
                                           "an array of 4 or 5 elements"));
    }
    SnapshotEntry entry;
    for (std::size_t i = 0; i < row.elements.size(); ++i) {
        place.field = field_names<SnapshotEntry>[i];
        if (auto converted = set_field(entry, i, row.elements[i], place); !converted) {
            return std::unexpected(std::move(converted.error()));
        }
    }
    return entry;
}

} // namespace

std::expected<std::vector<SnapshotEntry>, DecodeError> decode_snapshot_side(const WireValue& side,
                                                                            const FieldPlace* list)
{
    const auto* rows = std::get_if<WireValue::Array>(&side.value);
    if (rows == nullptr) {
        const std::string where = list != nullptr ? field_text(*list) : "snapshot side";
        return std::unexpected(
            found_error(DecodeErrorKind::Type, where, describe(side), "an array of snapshot rows"));
    }
    FieldPlace place{.list = list != nullptr ? list->field : std::string_view{}, .in_row = true};
    std::vector<SnapshotEntry> entries;
    entries.reserve(rows->elements.size());
    for (const auto& row : rows->elements) {
        std::expected<SnapshotEntry, DecodeError> entry;
        if (const auto* map = std::get_if<WireValue::Map>(&row.value)) {
            entry = decode_record<SnapshotEntry>(map->pairs, place, false);
        } else if (const auto* array = std::get_if<WireValue::Array>(&row.value)) {
            entry = decode_row_array(*array, row, place);
        } else {
            return std::unexpected(
                found_error(DecodeErrorKind::Type, row_text(place), describe(row), "a map or an array"));
        }
        if (!entry) {
            return std::unexpected(std::move(entry.error()));
        }
        entries.push_back(std::move(*entry));
        ++place.row;
    }
    return entries;
}

} // namespace vexmoor::wire

namespace vexmoor {

std::expected<std::vector<SnapshotEntry>, DecodeError> decode_snapshot_entries(const WireValue& side)
{
    return wire::decode_snapshot_side(side, nullptr);
}

} // namespace vexmoor
