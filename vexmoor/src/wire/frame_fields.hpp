// Filling records straight from the frame's bytes: each value is converted where it stands into
// the field its key names; arrays and maps are never built, and foreign values are only checked
// and skipped. The same rules as record_fields.hpp, over a reader instead of decoded pairs.
#pragma once

#include "vexmoor/wire.hpp"
#include "wire/decode_error.hpp"
#include "wire/field_conversion.hpp"
#include "wire/msgpack_reader.hpp"
#include "wire/record_fields.hpp"
#include "wire/record_schemas.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexmoor::wire {

// How reading one value into a record went.
enum class Read : std::uint8_t {
    Done,      // converted; the cursor stands past the value
    Refused,   // the value does not fit: `error` says why; the cursor stands somewhere inside it
    Malformed, // the bytes are not well-formed MessagePack: the reader's error says why
};

[[gnu::cold]] Read refuse_container(const ValueHead& head, const FieldPlace& place, std::string_view wanted,
                                    DecodeError& error);
[[gnu::cold]] bool fail_key(const ValueHead& key, const FieldPlace& place, DecodeError& error);

// An array or map for a field of a scalar type is refused.
template <class T>
Read read_container_field(MsgpackReader&, unsigned, const ValueHead& head, T& out, const FieldPlace& place,
                          DecodeError& error)
{
    return refuse_container(head, place, wanted(out), error);
}

// A snapshot side: an array of rows, read on from the cursor.
Read read_container_field(MsgpackReader& reader, unsigned level, const ValueHead& head, SnapshotRows& out,
                          const FieldPlace& place, DecodeError& error);

template <class Record>
[[gnu::noinline]] Read read_uncommon_field_at(Record& record, std::size_t index, MsgpackReader& reader,
                                              unsigned level, const FieldPlace& place, DecodeError& error)
{
    ValueHead head;
    if (!reader.read_head(level, head)) {
        return Read::Malformed;
    }
    if (!head.is_container()) {
        return set_field(record, index, head.scalar, place, error) ? Read::Done : Read::Refused;
    }
    return with_field(Schema<Record>::fields, index, [&](const auto& spec) {
        return read_container_field(reader, level, head, record.*spec.member, place, error);
    });
}

// The record's field at `index` (below the number of fields) from the value at the cursor, which
// stands at nesting `level`. The scalars relay frames carry all the time take the short way.
template <class Record>
[[gnu::always_inline]] inline Read read_field_at(Record& record, std::size_t index, MsgpackReader& reader,
                                                 unsigned level, const FieldPlace& place, DecodeError& error)
{
    WireValue value;
    if (reader.read_common_scalar(value)) [[likely]] {
        return set_field(record, index, value, place, error) ? Read::Done : Read::Refused;
    }
    return read_uncommon_field_at(record, index, reader, level, place, error);
}

// The value of one pair, its key having given `index` (a field_index result): skipped when the key
// is foreign, refused when it names no field or a field met before (`seen`), else converted.
// `place` names the record in error texts; its field is set here.
template <class Record, class Key>
[[gnu::always_inline]] inline Read read_pair_value(Record& record, std::ptrdiff_t index, const Key& key,
                                                   MsgpackReader& reader, unsigned level, std::uint32_t& seen,
                                                   FieldPlace& place, DecodeError& error)
{
    if (index == foreign_key) {
        return reader.skip_value(level) ? Read::Done : Read::Malformed;
    }
    if (index == bad_key) [[unlikely]] {
        fail_key(key, place, error);
        return Read::Refused;
    }
    if (!claim_field<Record>(index, seen, place, error)) {
        return Read::Refused;
    }
    return read_field_at(record, static_cast<std::size_t>(index), reader, level, place, error);
}

// A record from the `pairs` pairs of a map whose head was read at `level`, then the check for
// missing required fields. Keys may be of any kind.
template <class Record>
Read read_record(MsgpackReader& reader, std::uint32_t pairs, unsigned level, FieldPlace place, Record& record,
                 DecodeError& error)
{
    std::uint32_t seen = 0;
    for (std::uint32_t i = 0; i < pairs; ++i) {
        ValueHead key;
        if (!reader.read_head(level + 1, key)) {
            return Read::Malformed;
        }
        const std::ptrdiff_t index = key.is_container() ? bad_key : field_index<Record>(key.scalar);
        if (const Read read = read_pair_value(record, index, key, reader, level + 1, seen, place, error);
            read != Read::Done) {
            return read;
        }
    }
    return finish_record<Record>(seen, place, error) ? Read::Done : Read::Refused;
}

} // namespace vexmoor::wire
