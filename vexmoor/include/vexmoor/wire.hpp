// The relay's wire messages and their decoding. Every relay frame (a WebSocket binary message, a
// QUIC datagram, or the payload of one QUIC stream frame) is one MessagePack map: a sequence
// number under "seq" and a message tagged by "type", the map's other keys being its fields.
//
//   auto envelope = decode_envelope(frame_bytes);
//   if (!envelope) log->debug("...: {}", envelope.error().text);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexmoor {

struct DepthMessage {
    std::string symbol;
    std::int32_t position = 0;
    std::int32_t operation = 0; // 0 insert, 2 delete, anything else update
    std::string side;           // "bid" for the bid side, any other text the ask side
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange; // empty when the relay sent none
};

struct TradeMessage {
    std::string symbol;
    std::string time; // as sent, never parsed
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

struct RtVolumeMessage {
    std::string symbol;
    double total_volume = 0.0;
    double vwap = 0.0;
};

struct ContractInfoMessage {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;
};

// One row of a snapshot side.
struct SnapshotEntry {
    std::int32_t position = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const SnapshotEntry&) const = default;
};

namespace wire {
struct SnapshotRowsAccess;
}

// The rows of one snapshot side, in the order sent. Rows decoded from a frame keep their wire
// form, checked when the frame was decoded, and each becomes a SnapshotEntry only as it is read:
// a frame of many small rows would otherwise take many times its own size at once. Rows made by
// hand are kept as they are given.
//
//   for (const SnapshotEntry& entry : snapshot.bids) { ... }
class SnapshotRows {
public:
    class Iterator;

    SnapshotRows() = default;
    SnapshotRows(std::vector<SnapshotEntry> entries); // not explicit: a list of entries is rows
    SnapshotRows(std::initializer_list<SnapshotEntry> entries);

    [[nodiscard]] std::size_t size() const { return encoded() ? encoded_count_ : made_.size(); }
    [[nodiscard]] bool empty() const { return size() == 0; }

    // One pass over the rows; each iterator decodes its rows anew.
    [[nodiscard]] Iterator begin() const;
    [[nodiscard]] std::default_sentinel_t end() const { return {}; }

    // Every row at once.
    [[nodiscard]] std::vector<SnapshotEntry> entries() const;

    // The same rows in the same order, however each side holds them.
    friend bool operator==(const SnapshotRows& a, const SnapshotRows& b);

private:
    friend struct wire::SnapshotRowsAccess;

    // Rows from a frame always have bytes; an empty side reads the same either way.
    [[nodiscard]] bool encoded() const { return !rows_.empty(); }

    std::vector<SnapshotEntry> made_;
    std::vector<std::uint8_t> rows_; // the encoded rows, one MessagePack value after another
    std::size_t encoded_count_ = 0;
};

class SnapshotRows::Iterator {
public:
    using value_type = SnapshotEntry;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;

    const SnapshotEntry& operator*() const { return made_ != nullptr ? made_[index_] : row_; }
    const SnapshotEntry* operator->() const { return &**this; }
    Iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return index_ == count_; }

private:
    friend class SnapshotRows;

    void read_row();

    const SnapshotEntry* made_ = nullptr;
    std::span<const std::uint8_t> rows_;
    std::size_t offset_ = 0; // where the next encoded row begins
    std::size_t index_ = 0;
    std::size_t count_ = 0;
    SnapshotEntry row_; // the encoded row at `index_`, decoded
};

struct SnapshotMessage {
    std::string symbol;
    SnapshotRows bids;
    SnapshotRows asks;
};

struct DepthStatusMessage {
    std::string symbol;
    std::string message;
};

struct LuldMessage {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;
};

// Alternatives in the order of their wire index ("type" sent as an integer).
using L2Message = std::variant<DepthMessage, TradeMessage, RtVolumeMessage, ContractInfoMessage,
                               SnapshotMessage, DepthStatusMessage, LuldMessage>;

// One relay message.
struct L2Envelope {
    std::uint64_t seq = 0;
    L2Message message;
};

enum class DecodeErrorKind : std::uint8_t {
    Type,           // a key or value of a kind its target does not take
    OutOfRange,     // an integer outside its field's range, a variant index of 7 or more
    InvalidValue,   // bytes that are not UTF-8 where text is wanted
    Length,         // a snapshot row sent as an array of the wrong length
    MissingField,   // a required field, "seq" or "type" absent
    DuplicateField, // a field, "seq" or "type" met a second time
    UnknownVariant, // a "type" name that names no message
    ReservedByte,   // the never-used marker 0xc1
    NestingLimit,   // arrays, maps and extensions more than 1023 levels deep
    Truncated,      // the frame ends inside a value or where a value should begin
};

// Why a frame did not decode: which kind of error, the field, what was found and what was wanted.
struct DecodeError {
    std::string text;
    DecodeErrorKind kind{};
};

// The family an integer arrived in, not the size of its value: 5 sent as uint 16 has width
// class 16. Positive and negative fixints are width class 8.
enum class WidthClass : std::uint8_t { W8, W16, W32, W64 };

struct WirePair;

// One MessagePack value as it arrived, keeping its kind. A small, trivially copyable view:
// texts, bytes and extension data view the frame's bytes, and the elements of arrays and maps
// view storage that the decoder keeps for the length of one decode, so a WireValue must not
// outlive the frame nor the call it came from.
struct WireValue {
    struct Nil {};
    struct Unsigned {
        std::uint64_t value;
        WidthClass width;
    };
    struct Signed {
        std::int64_t value;
        WidthClass width;
    };
    struct Float32 {
        float value;
    };
    struct Float64 {
        double value;
    };
    struct Boolean {
        bool value;
    };
    // A str whose bytes are valid UTF-8.
    struct Text {
        std::string_view value;
    };
    // A bin, or a str whose bytes are not valid UTF-8.
    struct Bytes {
        std::span<const std::uint8_t> value;
    };
    struct Array {
        const WireValue* data;
        std::size_t size;
        [[nodiscard]] std::span<const WireValue> elements() const;
    };
    struct Map {
        const WirePair* data;
        std::size_t size;
        [[nodiscard]] std::span<const WirePair> pairs() const;
    };
    struct Extension {
        std::int8_t type;
        std::span<const std::uint8_t> data;
    };

    // In the order of `Variant`'s alternatives. A default-made value is nil.
    enum class Kind : std::uint8_t {
        Nil,
        Unsigned,
        Signed,
        Float32,
        Float64,
        Boolean,
        Text,
        Bytes,
        Array,
        Map,
        Extension
    };
    using Variant =
        std::variant<Nil, Unsigned, Signed, Float32, Float64, Boolean, Text, Bytes, Array, Map, Extension>;

    Variant value;

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(value.index()); }
};

struct WirePair {
    WireValue key;
    WireValue value;
};

inline std::span<const WireValue> WireValue::Array::elements() const
{
    return {data, size};
}

inline std::span<const WirePair> WireValue::Map::pairs() const
{
    return {data, size};
}

// Decodes one frame. Keeps no state between calls; safe on any thread. Bytes after the
// envelope map are ignored.
std::expected<L2Envelope, DecodeError> decode_envelope(std::span<const std::uint8_t> frame);

// The second stage of decoding, by the rules decode_envelope applies: the message from the
// envelope map's pairs other than "seq", in arrival order. The tag under "type" may stand
// anywhere among them.
std::expected<L2Message, DecodeError> decode_tagged_message(std::span<const WirePair> pairs);

// One side of a snapshot (the value of "bids" or "asks"): an array whose rows are maps keyed by
// the entry's field names or positions, or arrays of 4 or 5 values in field order.
std::expected<std::vector<SnapshotEntry>, DecodeError> decode_snapshot_entries(const WireValue& side);

} // namespace vexmoor
