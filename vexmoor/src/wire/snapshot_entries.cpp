// Snapshot sides: an array of rows, each a map keyed like a message or an array in field order.
#include "wire/field_conversion.hpp"
#include "wire/record_fields.hpp"
#include "wire/snapshot_side.hpp"

namespace vexmoor::wire {
namespace {

constexpr std::size_t row_fields_min = 4; // `exchange`, the last, may be left out
constexpr std::size_t row_fields_max = 5;

[[gnu::cold]] bool fail_row(DecodeErrorKind kind, const WireValue& row, const FieldPlace& place,
                            std::string_view wanted, DecodeError& error)
{
    error = found_error(kind, row_text(place), describe(row), wanted);
    return false;
}

[[gnu::cold]] bool fail_side(const WireValue& side, const FieldPlace* list, DecodeError& error)
{
    error = found_error(DecodeErrorKind::Type, list != nullptr ? field_text(*list) : "snapshot side",
                        describe(side), "an array of snapshot rows");
    return false;
}

bool decode_row_array(const WireValue& row, FieldPlace place, SnapshotEntry& entry, DecodeError& error)
{
    const auto values = std::get<WireValue::Array>(row.value).elements();
    if (values.size() < row_fields_min || values.size() > row_fields_max) {
        return fail_row(DecodeErrorKind::Length, row, place, "an array of 4 or 5 elements", error);
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        place.field = field_names<SnapshotEntry>[i];
        if (!set_field(entry, i, values[i], place, error)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool decode_snapshot_side(const WireValue& side, const FieldPlace* list, std::vector<SnapshotEntry>& out,
                          DecodeError& error)
{
    const auto* rows = std::get_if<WireValue::Array>(&side.value);
    if (rows == nullptr) {
        return fail_side(side, list, error);
    }
    FieldPlace place{.list = list != nullptr ? list->field : std::string_view{}, .in_row = true};
    out.clear();
    out.reserve(rows->size);
    for (const auto& row : rows->elements()) {
        SnapshotEntry& entry = out.emplace_back();
        bool ok = false;
        if (const auto* map = std::get_if<WireValue::Map>(&row.value)) {
            ok = decode_record(map->pairs(), place, entry, error);
        } else if (row.kind() == WireValue::Kind::Array) {
            ok = decode_row_array(row, place, entry, error);
        } else {
            ok = fail_row(DecodeErrorKind::Type, row, place, "a map or an array", error);
        }
        if (!ok) {
            return false;
        }
        ++place.row;
    }
    return true;
}

} // namespace vexmoor::wire

namespace vexmoor {

std::expected<std::vector<SnapshotEntry>, DecodeError> decode_snapshot_entries(const WireValue& side)
{
    std::vector<SnapshotEntry> entries;
    DecodeError error;
    if (!wire::decode_snapshot_side(side, nullptr, entries, error)) {
        return std::unexpected(std::move(error));
    }
    return entries;
}

} // namespace vexmoor
