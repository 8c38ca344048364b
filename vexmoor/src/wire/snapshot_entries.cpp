// Snapshot sides: an array of rows, each a map keyed like a message or an array in field order.
#include "wire/field_conversion.hpp"
#include "wire/frame_fields.hpp"
#include "wire/record_fields.hpp"
#include "wire/snapshot_side.hpp"

#include <algorithm>

namespace vexmoor::wire {
namespace {

using Kind = WireValue::Kind;

constexpr std::size_t row_fields_min = 4; // `exchange`, the last, may be left out
constexpr std::size_t row_fields_max = 5;
constexpr std::string_view row_length_wanted = "an array of 4 or 5 elements";
constexpr std::string_view row_wanted = "a map or an array";
// Room reserved before the rows are decoded is bounded by 1 MiB worth.
constexpr std::size_t reserved_rows_max = (std::size_t{1} << 20) / sizeof(SnapshotEntry);

// Records a row failure naming the row's place, and returns false so callers can return it
// directly.
[[gnu::cold]] bool fail_row(DecodeErrorKind kind, std::string_view found, const FieldPlace& place,
                            std::string_view wanted, DecodeError& error)
{
    error = found_error(kind, row_text(place), found, wanted);
    return false;
}

// Without a list field the side is named only as "snapshot side", as when decode_snapshot_entries
// decodes one on its own.
[[gnu::cold]] bool fail_side(std::string_view found, const FieldPlace* list, DecodeError& error)
{
    error = found_error(DecodeErrorKind::Type, list != nullptr ? field_text(*list) : "snapshot side", found,
                        "an array of snapshot rows");
    return false;
}

bool fits_row_length(std::size_t values)
{
    return values >= row_fields_min && values <= row_fields_max;
}

// Room for one more row: doubling as rows arrive, never past the `announced` count.
void make_room(std::vector<SnapshotEntry>& out, std::size_t announced)
{
    if (out.size() == out.capacity()) {
        // Taken alone, with announced 3 and nothing reserved, capacity goes 1, 2, then min(3, 4) =
        // 3.
        out.reserve(std::min(announced, std::max<std::size_t>(2 * out.capacity(), 1)));
    }
}

// Positional row: element i fills the field at index i of the SnapshotEntry schema, so a 4-element
// row leaves `exchange` untouched. The length check comes first because it keeps i inside
// field_names. `place` is a copy, so naming each field here does not change the caller's place.
bool decode_row_array(const WireValue& row, FieldPlace place, SnapshotEntry& entry, DecodeError& error)
{
    const auto values = std::get<WireValue::Array>(row.value).elements();
    if (!fits_row_length(values.size())) {
        return fail_row(DecodeErrorKind::Length, describe(row), place, row_length_wanted, error);
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        place.field = field_names<SnapshotEntry>[i];
        if (!set_field(entry, i, values[i], place, error)) {
            return false;
        }
    }
    return true;
}

// An array row whose head was read at `level`.
Read read_row_array(MsgpackReader& reader, const ValueHead& row, unsigned level, FieldPlace place,
                    SnapshotEntry& entry, DecodeError& error)
{
    // Checked from the announced count before any element is read.
    if (!fits_row_length(row.count)) {
        fail_row(DecodeErrorKind::Length, describe(row), place, row_length_wanted, error);
        return Read::Refused;
    }
    for (std::size_t i = 0; i < row.count; ++i) {
        place.field = field_names<SnapshotEntry>[i];
        // Elements stand one level below the row; any result other than Done is passed up
        // unchanged.
        if (const Read read = read_field_at(entry, i, reader, level + 1, place, error); read != Read::Done) {
            return read;
        }
    }
    return Read::Done;
}

} // namespace

// `out` is cleared first. On a failure it keeps the rows before the bad one, plus the bad one
// partly filled, since each entry is added before it is decoded.
bool decode_snapshot_side(const WireValue& side, const FieldPlace* list, std::vector<SnapshotEntry>& out,
                          DecodeError& error)
{
    const auto* rows = std::get_if<WireValue::Array>(&side.value);
    if (rows == nullptr) {
        return fail_side(describe(side), list, error);
    }
    FieldPlace place{.list = list != nullptr ? list->field : std::string_view{}, .in_row = true};
    out.clear();
    // The array's count sizes the first reservation, capped so that a huge count reserves at most
    // about 1 MiB; past the cap, make_room grows the vector by doubling.
    out.reserve(std::min(rows->size, reserved_rows_max));
    for (const auto& row : rows->elements()) {
        make_room(out, rows->size);
        SnapshotEntry& entry = out.emplace_back();
        bool ok = false;
        if (const auto* map = std::get_if<WireValue::Map>(&row.value)) {
            ok = decode_record(map->pairs(), place, entry, error);
        } else if (row.kind() == Kind::Array) {
            ok = decode_row_array(row, place, entry, error);
        } else {
            ok = fail_row(DecodeErrorKind::Type, describe(row), place, row_wanted, error);
        }
        if (!ok) {
            return false;
        }
        // Counts rows so that error texts can say which row failed.
        ++place.row;
    }
    return true;
}

Read read_snapshot_row(MsgpackReader& reader, unsigned level, const FieldPlace& place, SnapshotEntry& entry,
                       DecodeError& error)
{
    ValueHead row;
    if (!reader.read_head(level, row)) {
        return Read::Malformed;
    }
    // Only `exchange` may be left out, but a row read over another must not keep any of it.
    entry.position = 0;
    entry.side.clear();
    entry.price = 0.0;
    entry.size = 0;
    entry.exchange.clear();
    // A map row has its keys matched against the SnapshotEntry schema by read_record, given the
    // pair count from the head.
    if (row.kind == Kind::Map) {
        return read_record(reader, row.count, level, place, entry, error);
    }
    if (row.kind == Kind::Array) {
        return read_row_array(reader, row, level, place, entry, error);
    }
    fail_row(DecodeErrorKind::Type, describe(row), place, row_wanted, error);
    return Read::Refused;
}

// Each row is decoded into one scratch entry only to check it. What is kept is the raw bytes of
// all rows, from `rows_at` to where the last row ended, together with their count. On any failure
// `out` is left as it was.
Read read_snapshot_side(MsgpackReader& reader, unsigned level, const ValueHead& side, const FieldPlace* list,
                        SnapshotRows& out, DecodeError& error)
{
    if (side.kind != Kind::Array) {
        fail_side(describe(side), list, error);
        return Read::Refused;
    }
    FieldPlace place{.list = list != nullptr ? list->field : std::string_view{}, .in_row = true};
    const std::size_t rows_at = reader.offset();
    SnapshotEntry checked; // each row is decoded once here to check it, and kept in wire form
    for (std::uint32_t i = 0; i < side.count; ++i) {
        if (const Read read = read_snapshot_row(reader, level + 1, place, checked, error);
            read != Read::Done) {
            return read;
        }
        ++place.row;
    }
    SnapshotRowsAccess::keep_checked(out, reader.read_since(rows_at), side.count);
    return Read::Done;
}

} // namespace vexmoor::wire

namespace vexmoor {

// Decodes one side standing alone, so error texts name no message field.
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
