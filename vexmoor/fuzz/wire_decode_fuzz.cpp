// Any bytes into the frame decoder: it must answer with an envelope or an error, never crash,
// hang or allocate what a header claims. Its answer is checked against the plain two-stage
// rendition (buffer every pair as a decoded value, then decode the tagged message), which
// decode_envelope shortcuts by reading fields straight from the frame.
#include "wire/msgpack_reader.hpp"
#include "wire/record_fields.hpp"
#include "wire/value_tree.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <optional>
#include <span>
#include <vector>
#include <vexmoor/wire.hpp>

namespace {

using vexmoor::DecodeError;
using vexmoor::DecodeErrorKind;
using vexmoor::WirePair;
using vexmoor::WireValue;
using Kind = WireValue::Kind;

bool nested(Kind kind)
{
    return kind == Kind::Array || kind == Kind::Map || kind == Kind::Extension;
}

DecodeError two_stage(std::span<const std::uint8_t> frame, std::optional<vexmoor::L2Message>& decoded,
                      std::uint64_t& seq)
{
    decoded.reset();
    std::pmr::monotonic_buffer_resource storage;
    vexmoor::wire::MsgpackReader reader(frame);
    vexmoor::wire::ValueTreeReader values(reader, storage);
    vexmoor::wire::Header map;
    if (!reader.read_header(map)) {
        return reader.error();
    }
    if (map.kind != Kind::Map) {
        return {"frame", DecodeErrorKind::Type};
    }
    std::pmr::vector<WirePair> pairs(&storage);
    bool have_seq = false;
    for (std::uint32_t i = 0; i < map.length; ++i) {
        WirePair pair;
        vexmoor::wire::Header key;
        if (!reader.read_header(key)) {
            return reader.error();
        }
        if (nested(key.kind)) {
            return {"key", DecodeErrorKind::Type};
        }
        if (!reader.finish_scalar(key, pair.key)) {
            return reader.error();
        }
        if (vexmoor::wire::key_is(pair.key, "seq")) {
            if (have_seq) {
                return {"seq-twice", DecodeErrorKind::DuplicateField};
            }
            have_seq = true;
            vexmoor::wire::Header value;
            if (!reader.read_header(value)) {
                return reader.error();
            }
            if (value.kind == Kind::Unsigned) {
                seq = value.bits;
                continue;
            }
            if (nested(value.kind)) {
                return {"seq", DecodeErrorKind::Type};
            }
            WireValue scalar;
            if (!reader.finish_scalar(value, scalar)) {
                return reader.error();
            }
            if (scalar.kind() != Kind::Signed) {
                return {"seq", DecodeErrorKind::Type};
            }
            if (std::get<WireValue::Signed>(scalar.value).value < 0) {
                return {"seq", DecodeErrorKind::OutOfRange};
            }
            seq = static_cast<std::uint64_t>(std::get<WireValue::Signed>(scalar.value).value);
            continue;
        }
        if (!values.read_value(2, pair.value)) {
            return reader.error();
        }
        pairs.push_back(pair);
    }
    if (!have_seq) {
        return {"no-seq", DecodeErrorKind::MissingField};
    }
    auto message = vexmoor::decode_tagged_message(pairs);
    if (!message) {
        return message.error();
    }
    decoded = std::move(*message);
    return {};
}

// Snapshot rows kept in wire form are read again as they are used; they must read as the
// reference decoded them.
bool same_rows(const vexmoor::L2Message& kept, const vexmoor::L2Message& reference)
{
    const auto* a = std::get_if<vexmoor::SnapshotMessage>(&kept);
    const auto* b = std::get_if<vexmoor::SnapshotMessage>(&reference);
    return a == nullptr || (b != nullptr && a->bids == b->bids && a->asks == b->asks);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span frame(data, size);
    const auto result = vexmoor::decode_envelope(frame);
    if (!result && result.error().text.empty()) {
        std::abort(); // every failure must say why
    }
    std::optional<vexmoor::L2Message> decoded;
    std::uint64_t seq = 0;
    const DecodeError reference = two_stage(frame, decoded, seq);
    // The reference's own errors carry a one-word text; those read by the shared pieces must
    // match word for word.
    const bool same =
        result ? decoded && result->seq == seq && same_rows(result->message, *decoded)
               : !decoded && result.error().kind == reference.kind &&
                     (reference.text.find(' ') == std::string::npos || result.error().text == reference.text);
    if (!same) {
        std::fprintf(stderr, "decode_envelope: %s\ntwo stages: %s\n",
                     result ? "decoded" : result.error().text.c_str(),
                     decoded ? "decoded" : reference.text.c_str());
        std::abort();
    }
    return 0;
}
