// Decoding a frame in one pass over the envelope map: "seq" is taken out, and the other pairs,
// views into the frame, are held until the message's tag is known.
#include "wire/decode_error.hpp"
#include "wire/msgpack_reader.hpp"
#include "wire/record_fields.hpp"
#include "wire/tagged_message.hpp"

#include <array>
#include <cstddef>
#include <memory_resource>
#include <vector>

namespace vexmoor {
namespace {

using Kind = WireValue::Kind;

constexpr std::string_view seq_field = "seq";
// Stack room for the pairs held before the tag and for the rows of a small snapshot.
constexpr std::size_t inline_storage_bytes = 4096;

bool is_nested_kind(Kind kind)
{
    return kind == Kind::Array || kind == Kind::Map || kind == Kind::Extension;
}

[[gnu::cold]] bool fail_seq(wire::MsgpackReader& reader, DecodeErrorKind kind, std::string found)
{
    return reader.fail(wire::found_error(kind, wire::field_text(wire::FieldPlace{.field = seq_field}), found,
                                         "an unsigned 64-bit integer"));
}

bool read_seq(wire::MsgpackReader& reader, std::uint64_t& seq)
{
    wire::Header header;
    if (!reader.read_header(header)) {
        return false;
    }
    if (header.kind == Kind::Unsigned) {
        seq = header.bits;
        return true;
    }
    if (is_nested_kind(header.kind)) {
        return fail_seq(reader, DecodeErrorKind::Type, wire::describe(header));
    }
    WireValue value;
    if (!reader.finish_scalar(header, value)) {
        return false;
    }
    if (const auto* signed_value = std::get_if<WireValue::Signed>(&value.value)) {
        if (signed_value->value >= 0) {
            seq = static_cast<std::uint64_t>(signed_value->value);
            return true;
        }
        return fail_seq(reader, DecodeErrorKind::OutOfRange, wire::describe(value));
    }
    return fail_seq(reader, DecodeErrorKind::Type, wire::describe(value));
}

// A key of the envelope map other than a fixstr: anything but an array, a map or an extension.
bool read_key(wire::MsgpackReader& reader, WireValue& key)
{
    if (reader.read_common_scalar(key)) {
        return true;
    }
    wire::Header header;
    if (!reader.read_header(header)) {
        return false;
    }
    if (is_nested_kind(header.kind)) {
        return reader.fail(wire::found_error(DecodeErrorKind::Type, "key of the envelope map",
                                             wire::describe(header),
                                             "text, bytes, a number, nil or a boolean"));
    }
    return reader.finish_scalar(header, key);
}

// Decoding order: errors of the envelope map itself end decoding where they are found; the
// missing "seq" comes next, then problems of the tag, the missing tag, the first problem of a
// field pair, and last the missing required fields. Pairs are held only until the tag is known;
// later field pairs go straight into the message, and their first problem is held until the
// map is read, since the errors above outrank it.
class EnvelopeDecoder {
public:
    EnvelopeDecoder(wire::MsgpackReader& reader, std::pmr::memory_resource& storage, L2Envelope& envelope)
        : reader_(reader), envelope_(envelope), before_tag_(&storage)
    {}

    bool decode()
    {
        wire::Header map;
        if (!reader_.read_header(map)) {
            return false;
        }
        if (map.kind != Kind::Map) {
            return reader_.fail(
                wire::found_error(DecodeErrorKind::Type, "frame", wire::describe(map), "a map"));
        }
        for (std::uint32_t i = 0; i < map.length; ++i) {
            Pair p;
            if (!read_pair(p)) {
                return false;
            }
            if (p.role == Role::Field) {
                if (held_ == Held::Nothing) {
                    hold(p);
                }
                continue;
            }
            if (p.role != Role::Tag) {
                continue;
            }
            if (held_ == Held::TagError) {
                continue; // the first tag failed; later ones change nothing
            }
            std::size_t variant = 0;
            if (!wire::resolve_tag(p.pair.value, variant, held_error_)) {
                held_ = Held::TagError;
                before_tag_.clear();
                continue;
            }
            const std::uint32_t rest = map.length - i - 1;
            return wire::with_record(variant, envelope_.message,
                                     [&](auto& record) { return read_fields(record, rest); });
        }
        return finish_without_tag();
    }

private:
    enum class Role : std::uint8_t { Seq, Tag, Field };
    enum class Held : std::uint8_t { Nothing, TagError, FieldError };

    // One pair of the envelope map. Its key is usually a fixstr, looked up by its bytes alone
    // (`named`); any other key is decoded into pair.key.
    struct Pair {
        WirePair pair;
        std::string_view name;
        bool named;
        Role role;
    };

    // Reads one pair of the envelope map; "seq" is consumed here.
    [[gnu::always_inline]] bool read_pair(Pair& p)
    {
        p.named = reader_.read_fixstr_bytes(p.name);
        if (!p.named && !read_key(reader_, p.pair.key)) {
            return false;
        }
        if (p.named ? p.name == seq_field : wire::key_is(p.pair.key, seq_field)) {
            if (have_seq_) {
                return reader_.fail(wire::make_error(DecodeErrorKind::DuplicateField, "`seq`"));
            }
            p.role = Role::Seq;
            have_seq_ = true;
            return read_seq(reader_, envelope_.seq);
        }
        const bool tag = p.named ? p.name == wire::tag_field : wire::key_is(p.pair.key, wire::tag_field);
        p.role = tag ? Role::Tag : Role::Field;
        return reader_.read_value(2, p.pair.value);
    }

    // Keeps a field pair that came before the tag, its key as the value it is.
    void hold(Pair& p)
    {
        if (p.named) {
            const std::span bytes(reinterpret_cast<const std::uint8_t*>(p.name.data()), p.name.size());
            if (wire::is_valid_utf8(bytes)) {
                p.pair.key.value = WireValue::Text{p.name};
            } else {
                p.pair.key.value = WireValue::Bytes{bytes};
            }
        }
        before_tag_.push_back(p.pair);
    }

    // After a valid first tag: the pairs held before it, then the rest of the map.
    template <class Record>
    bool read_fields(Record& record, std::uint32_t rest)
    {
        wire::FieldPlace place = wire::message_place<Record>();
        std::uint32_t seen = 0;
        for (const auto& pair : before_tag_) {
            if (!wire::add_field(record, pair, seen, place, held_error_)) {
                held_ = Held::FieldError;
                break;
            }
        }
        for (std::uint32_t i = 0; i < rest; ++i) {
            Pair p;
            if (!read_pair(p)) {
                return false;
            }
            if (p.role == Role::Field) {
                if (held_ != Held::Nothing) {
                    continue;
                }
                const auto index = p.named ? wire::field_index_of_name<Record>(p.name)
                                           : wire::field_index<Record>(p.pair.key);
                if (!wire::add_field_at(record, index, p.pair, seen, place, held_error_)) {
                    held_ = Held::FieldError;
                }
            } else if (p.role == Role::Tag && held_ != Held::TagError) {
                held_ = Held::TagError; // a second tag outranks field problems
                held_error_ = wire::make_error(DecodeErrorKind::DuplicateField, "`type`");
            }
        }
        if (!have_seq_) {
            return reader_.fail(wire::make_error(DecodeErrorKind::MissingField, "`seq`"));
        }
        if (held_ != Held::Nothing) {
            return reader_.fail(std::move(held_error_));
        }
        return wire::finish_record<Record>(seen, place, reader_.error());
    }

    bool finish_without_tag()
    {
        if (!have_seq_) {
            return reader_.fail(wire::make_error(DecodeErrorKind::MissingField, "`seq`"));
        }
        if (held_ == Held::TagError) {
            return reader_.fail(std::move(held_error_));
        }
        return reader_.fail(wire::make_error(DecodeErrorKind::MissingField, "`type`"));
    }

    wire::MsgpackReader& reader_;
    L2Envelope& envelope_;
    std::pmr::vector<WirePair> before_tag_;
    bool have_seq_ = false;
    Held held_ = Held::Nothing;
    DecodeError held_error_;
};

} // namespace

std::expected<L2Envelope, DecodeError> decode_envelope(std::span<const std::uint8_t> frame)
{
    alignas(std::max_align_t) std::array<std::byte, inline_storage_bytes> buffer;
    std::pmr::monotonic_buffer_resource storage(buffer.data(), buffer.size());
    wire::MsgpackReader reader(frame, storage);
    std::expected<L2Envelope, DecodeError> result; // filled in place
    if (!EnvelopeDecoder(reader, storage, *result).decode()) {
        result = std::unexpected(std::move(reader.error()));
    }
    return result;
}

} // namespace vexmoor
