/*
 * Resolves a message's "type" tag to one of the seven L2Message alternatives and fills that record
 * from the message's other pairs. A tag is either a name, given as text or bytes and matched
 * against the schema names, or an unsigned index of width class W8 or W64. decode_message first
 * finds the single tag. It then lets with_record make the record and passes every other pair to
 * add_field in wire order, and finish_record judges the fields seen. Error texts are built in
 * cold, out-of-line helpers, and decode_tagged_message wraps the result in std::expected.
 */
#include "wire/tagged_message.hpp"

#include "wire/record_fields.hpp"

#include <array>
#include <fmt/format.h>

namespace vexmoor::wire {
namespace {

// Names in the order of L2Message's alternatives, which is also the tag's integer index.
constexpr std::array<std::string_view, std::variant_size_v<L2Message>> variant_names = {
    Schema<DepthMessage>::name,        Schema<TradeMessage>::name,    Schema<RtVolumeMessage>::name,
    Schema<ContractInfoMessage>::name, Schema<SnapshotMessage>::name, Schema<DepthStatusMessage>::name,
    Schema<LuldMessage>::name};

constexpr std::string_view tag_wanted = "a variant name, or an index of width class 8 or 64";

// Out of line, with the texts built here: a failure's temporaries in the caller's frame would
// cost every tag a stack guard in the hardened build.
template <class Tag>
[[gnu::cold, gnu::noinline]] bool fail_tag(DecodeErrorKind kind, const Tag& tag, std::string_view wanted,
                                           DecodeError& error)
{
    // The place named is the `type` field; `describe` renders the tag, whether a full value or a
    // head.
    error = found_error(kind, field_text(FieldPlace{.field = tag_field}), describe(tag), wanted);
    return false;
}

[[gnu::cold, gnu::noinline]] bool fail_unknown_tag(const WireValue& tag, DecodeError& error)
{
    // The wanted text lists every name: "one of depth, trade, rt_volume, contract_info, snapshot,
    // depth_status, luld".
    return fail_tag(DecodeErrorKind::UnknownVariant, tag,
                    fmt::format("one of {}", fmt::join(variant_names, ", ")), error);
}

} // namespace

bool resolve_tag(const WireValue& tag, std::size_t& variant, DecodeError& error)
{
    std::string_view name;
    if (const auto* text = std::get_if<WireValue::Text>(&tag.value)) {
        name = text->value;
    } else if (const auto* bytes = std::get_if<WireValue::Bytes>(&tag.value)) {
        // Bytes are matched as a name in the same way as text.
        name = {reinterpret_cast<const char*>(bytes->value.data()), bytes->value.size()};
    } else if (const auto* index = std::get_if<WireValue::Unsigned>(&tag.value);
               index != nullptr && (index->width == WidthClass::W8 || index->width == WidthClass::W64)) {
        // An index of 7 or above is refused; 0 to 6 map straight onto the alternatives, e.g. 4
        // selects snapshot.
        if (index->value >= variant_names.size()) {
            return fail_tag(DecodeErrorKind::OutOfRange, tag, "a variant index from 0 to 6", error);
        }
        variant = static_cast<std::size_t>(index->value);
        return true;
    } else {
        // Any other value, including an unsigned of another width class, is a type error.
        return fail_tag(DecodeErrorKind::Type, tag, tag_wanted, error);
    }
    // A negative index means no name matched.
    if (const auto index = known_name_index<variant_names>(name); index >= 0) {
        variant = static_cast<std::size_t>(index);
        return true;
    }
    return fail_unknown_tag(tag, error);
}

bool resolve_tag(const ValueHead& tag, std::size_t& variant, DecodeError& error)
{
    // Only the scalar part of a head can be a tag.
    if (tag.is_container()) {
        return fail_tag(DecodeErrorKind::Type, tag, tag_wanted, error);
    }
    return resolve_tag(tag.scalar, variant, error);
}

bool decode_message(std::span<const WirePair> pairs, L2Message& out, DecodeError& error)
{
    const WirePair* tag = nullptr;
    std::size_t variant = 0;
    // The first pass looks only at `type` keys, so the tag may stand anywhere among the pairs; a
    // second `type` is refused even if it names the same record.
    for (const auto& pair : pairs) {
        if (!key_is(pair.key, tag_field)) {
            continue;
        }
        if (tag != nullptr) {
            error = make_error(DecodeErrorKind::DuplicateField, "`type`");
            return false;
        }
        if (!resolve_tag(pair.value, variant, error)) {
            return false;
        }
        tag = &pair;
    }
    if (tag == nullptr) {
        error = make_error(DecodeErrorKind::MissingField, "`type`");
        return false;
    }
    // The second pass skips the tag by address and hands each other pair, in order, to add_field,
    // which accumulates `seen` for finish_record.
    return with_record(variant, out, [&]<class Record>(Record& record) {
        FieldPlace place = message_place<Record>();
        std::uint32_t seen = 0;
        for (const auto& pair : pairs) {
            if (&pair != tag && !add_field(record, pair, seen, place, error)) {
                return false;
            }
        }
        return finish_record<Record>(seen, place, error);
    });
}

} // namespace vexmoor::wire

namespace vexmoor {

// Public entry point that turns decode_message's error out-parameter into std::expected.
std::expected<L2Message, DecodeError> decode_tagged_message(std::span<const WirePair> pairs)
{
    L2Message message;
    DecodeError error;
    if (!wire::decode_message(pairs, message, error)) {
        return std::unexpected(std::move(error));
    }
    return message;
}

} // namespace vexmoor
