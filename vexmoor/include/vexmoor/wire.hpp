// The relay's wire messages and their decoding. Every relay frame (a WebSocket binary message, a
// QUIC datagram, or the payload of one QUIC stream frame) is one MessagePack map: a sequence
// number under "seq" and a message tagged by "type", the map's other keys being its fields.
//
//   auto envelope = decode_envelope(frame_bytes);
//   if (!envelope) log->debug("...: {}", envelope.error().text);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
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
};

struct SnapshotMessage {
    std::string symbol;
    std::vector<SnapshotEntry> bids;
    std::vector<SnapshotEntry> asks;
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

// Why a frame did not decode: which kind of error, the field, what was found and what was wanted.
struct DecodeError {
    std::string text;
};

// Decodes one frame. Keeps no state between calls; safe on any thread. Bytes after the
// envelope map are ignored.
std::expected<L2Envelope, DecodeError> decode_envelope(std::span<const std::uint8_t> frame);

} // namespace vexmoor
