// Decoding a frame in one pass over the envelope map: "seq" is taken out, and the message is
// filled from the other pairs straight from the frame's bytes. Field pairs that come before the
// tag are only checked as they arrive, and read again from the frame once the tag is known, so
// no value is ever built: a frame costs no memory beyond the message it decodes to.
#include "wire/decode_error.hpp"
#include "wire/frame_fields.hpp"
#include "wire/msgpack_reader.hpp"
#include "wire/record_fields.hpp"
#include "wire/tagged_message.hpp"

#include <cstddef>
#include <optional>

namespace vexmoor {
namespace {

using Kind = WireValue::Kind;
using wire::Read;

constexpr std::string_view seq_field = "seq";
// The values of the envelope's pairs, the map being level 1.
constexpr unsigned pair_level = 2;

bool is_nested_kind(Kind kind)
{
    return kind == Kind::Array || kind == Kind::Map || kind == Kind::Extension;
}

[[gnu::cold]] bool fail_seq(wire::MsgpackReader& reader, DecodeErrorKind kind, std::string found)
{
    return reader.fail(wire::found_error(kind, wire::field_text(wire::FieldPlace{.field = seq_field}), found,
                                         "an unsigned 64-bit integer"));
}

// Every "seq" but a plain unsigned integer. Out of line with its values and texts, so that the
// common case needs no stack guard in the hardened build.
[[gnu::noinline]] bool read_other_seq(wire::MsgpackReader& reader, const wire::Header& header,
                                      std::uint64_t& seq)
{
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
    return read_other_seq(reader, header, seq);
}

enum class Role : std::uint8_t { Seq, Tag, Field };

// A key of the envelope map. Usually a fixstr, looked up by its bytes alone (`named`); any
// other key is decoded into `value`.
struct Key {
    WireValue value;
    std::string_view name;
    bool named;
    Role role;
};

// A key other than a fixstr: anything but an array, a map or an extension.
bool read_other_key(wire::MsgpackReader& reader, Key& key)
{
    if (!reader.read_common_scalar(key.value)) {
        wire::Header header;
        if (!reader.read_header(header)) {
            return false;
        }
        if (is_nested_kind(header.kind)) {
            return reader.fail(wire::found_error(DecodeErrorKind::Type, "key of the envelope map",
                                                 wire::describe(header),
                                                 "text, bytes, a number, nil or a boolean"));
        }
        if (!reader.finish_scalar(header, key.value)) {
            return false;
        }
    }
    key.role = wire::key_is(key.value, seq_field)         ? Role::Seq
               : wire::key_is(key.value, wire::tag_field) ? Role::Tag
                                                          : Role::Field;
    return true;
}

// Reads a key of the envelope map.
[[gnu::always_inline]] inline bool read_key(wire::MsgpackReader& reader, Key& key)
{
    key.named = reader.read_fixstr_bytes(key.name);
    if (!key.named) {
        return read_other_key(reader, key);
    }
    key.role = key.name == seq_field ? Role::Seq : key.name == wire::tag_field ? Role::Tag : Role::Field;
    return true;
}

template <class Record>
[[gnu::always_inline]] inline std::ptrdiff_t field_index(const Key& key)
{
    return key.named ? wire::field_index_of_name<Record>(key.name) : wire::field_index<Record>(key.value);
}

// Decoding order: errors of the envelope map itself end decoding where they are found; the
// missing "seq" comes next, then problems of the tag, the missing tag, the first problem of a
// field pair, and last the missing required fields. Field pairs after a valid tag go straight
// into the message, and their first problem is held until the map is read, since the errors
// above outrank it.
class EnvelopeDecoder {
public:
    EnvelopeDecoder(std::span<const std::uint8_t> frame, L2Envelope& envelope)
        : frame_(frame), reader_(frame), envelope_(envelope)
    {}

    [[nodiscard]] DecodeError& error() { return reader_.error(); }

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
        std::optional<std::uint32_t> first_held; // the index of the first field pair
        for (std::uint32_t i = 0; i < map.length; ++i) {
            const std::size_t pair_at = reader_.offset();
            Key key;
            if (!read_pair_key(key)) {
                return false;
            }
            if (key.role == Role::Seq) {
                continue;
            }
            if (key.role == Role::Field || held_ == Held::TagError) {
                if (key.role == Role::Field && !first_held) {
                    first_held = i;
                    first_held_at_ = pair_at;
                }
                if (!reader_.skip_value(pair_level)) {
                    return false;
                }
                continue;
            }
            std::size_t variant = 0;
            switch (read_tag(variant)) {
            case Read::Malformed:
                return false;
            case Read::Refused:
                held_ = Held::TagError; // later tags change nothing
                continue;
            case Read::Done:
                break;
            }
            const std::uint32_t held = first_held ? i - *first_held : 0;
            const std::uint32_t rest = map.length - i - 1;
            return wire::with_record(variant, envelope_.message,
                                     [&](auto& record) { return read_fields(record, held, rest); });
        }
        return finish_without_tag();
    }

private:
    enum class Held : std::uint8_t { Nothing, TagError, FieldError };

    // Reads the key of one pair of the envelope map; "seq" and its value are consumed here.
    [[gnu::always_inline]] bool read_pair_key(Key& key)
    {
        if (!read_key(reader_, key)) {
            return false;
        }
        if (key.role != Role::Seq) {
            return true;
        }
        if (have_seq_) {
            return reader_.fail(wire::make_error(DecodeErrorKind::DuplicateField, "`seq`"));
        }
        have_seq_ = true;
        return read_seq(reader_, envelope_.seq);
    }

    Read read_tag(std::size_t& variant)
    {
        wire::ValueHead tag;
        if (!reader_.read_head(pair_level, tag) ||
            (tag.is_container() && !reader_.skip_contents(tag, pair_level))) {
            return Read::Malformed;
        }
        return wire::resolve_tag(tag, variant, held_error_) ? Read::Done : Read::Refused;
    }

    // After a valid first tag: the `held` pairs from the first field pair to the tag, then the
    // `rest` of the map.
    template <class Record>
    bool read_fields(Record& record, std::uint32_t held, std::uint32_t rest)
    {
        wire::FieldPlace place = wire::message_place<Record>();
        std::uint32_t seen = 0;
        if (held != 0 && !read_held_fields(record, held, seen, place)) {
            return false;
        }
        for (std::uint32_t i = 0; i < rest; ++i) {
            Key key;
            if (!read_pair_key(key)) {
                return false;
            }
            if (key.role == Role::Seq) {
                continue;
            }
            if (key.role == Role::Tag || held_ != Held::Nothing) {
                if (!reader_.skip_value(pair_level)) {
                    return false;
                }
                if (key.role == Role::Tag && held_ != Held::TagError) {
                    held_ = Held::TagError; // a second tag outranks field problems
                    held_error_ = wire::make_error(DecodeErrorKind::DuplicateField, "`type`");
                }
                continue;
            }
            const std::size_t value_at = reader_.offset();
            switch (wire::read_pair_value(record, field_index<Record>(key), key.value, reader_, pair_level,
                                          seen, place, held_error_)) {
            case Read::Done:
                break;
            case Read::Malformed:
                return false;
            case Read::Refused:
                // The value must still be well-formed: that error would outrank this one.
                held_ = Held::FieldError;
                reader_.move_to(value_at);
                if (!reader_.skip_value(pair_level)) {
                    return false;
                }
                break;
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

    // The pairs before the tag, read again from the frame. They were checked as they arrived, so
    // only their conversions can fail, and the first failure is held.
    template <class Record>
    bool read_held_fields(Record& record, std::uint32_t held, std::uint32_t& seen, wire::FieldPlace& place)
    {
        wire::MsgpackReader again(frame_);
        again.move_to(first_held_at_);
        for (std::uint32_t i = 0; i < held; ++i) {
            Key key;
            Read read = Read::Malformed;
            if (read_key(again, key)) {
                read = key.role == Role::Seq
                           ? (again.skip_value(pair_level) ? Read::Done : Read::Malformed)
                           : wire::read_pair_value(record, field_index<Record>(key), key.value, again,
                                                   pair_level, seen, place, held_error_);
            }
            if (read == Read::Malformed) {
                return reader_.fail(std::move(again.error()));
            }
            if (read == Read::Refused) {
                held_ = Held::FieldError;
                return true;
            }
        }
        return true;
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

    std::span<const std::uint8_t> frame_;
    wire::MsgpackReader reader_;
    L2Envelope& envelope_;
    std::size_t first_held_at_ = 0; // where the first field pair begins
    bool have_seq_ = false;
    Held held_ = Held::Nothing;
    DecodeError held_error_;
};

} // namespace

std::expected<L2Envelope, DecodeError> decode_envelope(std::span<const std::uint8_t> frame)
{
    std::expected<L2Envelope, DecodeError> result; // filled in place
    EnvelopeDecoder decoder(frame, *result);
    if (!decoder.decode()) {
        result = std::unexpected(std::move(decoder.error()));
    }
    return result;
}

} // namespace vexmoor
