// The fields of each record in wire order: the order that numbers them when a key is sent as an
// integer. Every field is required unless marked optional.
#pragma once

#include "vexmoor/wire.hpp"

#include <string_view>
#include <tuple>

namespace vexmoor::wire {

// One field of a record: the key it has on the wire, the member it fills, and whether a record may
// lack it. A Schema lists these in a tuple whose index is the field's integer key.
template <class Record, class Member>
struct FieldSpec {
    std::string_view name;
    Member Record::*member;
    // Defaults to true, so a spec built without the helpers below is required.
    bool required = true;
};

// Deduces Record and Member from the member pointer, so a schema entry needs only a name and
// `&Record::member`.
template <class Record, class Member>
constexpr FieldSpec<Record, Member> required(std::string_view name, Member Record::*member)
{
    return {name, member, true};
}

// Like required, but marks a field a record may lack. In every schema here such fields come last,
// so a positional row can stop before them.
template <class Record, class Member>
constexpr FieldSpec<Record, Member> optional(std::string_view name, Member Record::*member)
{
    return {name, member, false};
}

// Declared only: a record type with no specialisation below fails to compile wherever its schema
// is used.
template <class Record>
struct Schema;

template <>
struct Schema<DepthMessage> {
    // Names the record in error texts; for the seven message schemas it is also the tag name that
    // selects the record.
    static constexpr std::string_view name = "depth";
    // With integer keys, `symbol` is 0 and `price` is 4, and `exchange`, at 6, is the only field
    // that may be absent.
    static constexpr auto fields = std::tuple{
        required("symbol", &DepthMessage::symbol),       required("position", &DepthMessage::position),
        required("operation", &DepthMessage::operation), required("side", &DepthMessage::side),
        required("price", &DepthMessage::price),         required("size", &DepthMessage::size),
        optional("exchange", &DepthMessage::exchange)};
};

template <>
struct Schema<TradeMessage> {
    static constexpr std::string_view name = "trade";
    // `time` is key 1; `exchange`, key 4, may be absent.
    static constexpr auto fields =
        std::tuple{required("symbol", &TradeMessage::symbol), required("time", &TradeMessage::time),
                   required("price", &TradeMessage::price), required("size", &TradeMessage::size),
                   optional("exchange", &TradeMessage::exchange)};
};

template <>
struct Schema<RtVolumeMessage> {
    static constexpr std::string_view name = "rt_volume";
    static constexpr auto fields = std::tuple{required("symbol", &RtVolumeMessage::symbol),
                                              required("total_volume", &RtVolumeMessage::total_volume),
                                              required("vwap", &RtVolumeMessage::vwap)};
};

template <>
struct Schema<ContractInfoMessage> {
    static constexpr std::string_view name = "contract_info";
    static constexpr auto fields = std::tuple{required("symbol", &ContractInfoMessage::symbol),
                                              required("long_name", &ContractInfoMessage::long_name),
                                              required("industry", &ContractInfoMessage::industry),
                                              required("category", &ContractInfoMessage::category)};
};

template <>
struct Schema<SnapshotMessage> {
    static constexpr std::string_view name = "snapshot";
    // `bids` and `asks` hold whole snapshot sides, whose rows are decoded against the
    // SnapshotEntry schema below.
    static constexpr auto fields =
        std::tuple{required("symbol", &SnapshotMessage::symbol), required("bids", &SnapshotMessage::bids),
                   required("asks", &SnapshotMessage::asks)};
};

template <>
struct Schema<DepthStatusMessage> {
    static constexpr std::string_view name = "depth_status";
    static constexpr auto fields = std::tuple{required("symbol", &DepthStatusMessage::symbol),
                                              required("message", &DepthStatusMessage::message)};
};

template <>
struct Schema<LuldMessage> {
    static constexpr std::string_view name = "luld";
    // `indicator`, key 3, is the only optional field.
    static constexpr auto fields = std::tuple{
        required("symbol", &LuldMessage::symbol), required("limit_up", &LuldMessage::limit_up),
        required("limit_down", &LuldMessage::limit_down), optional("indicator", &LuldMessage::indicator)};
};

template <>
struct Schema<SnapshotEntry> {
    // Not a tag name: this schema serves rows inside a snapshot side. Those rows come as maps, or
    // as arrays of 4 or 5 elements in this order, where a 4-element row leaves out `exchange`.
    static constexpr std::string_view name = "snapshot row";
    static constexpr auto fields =
        std::tuple{required("position", &SnapshotEntry::position), required("side", &SnapshotEntry::side),
                   required("price", &SnapshotEntry::price), required("size", &SnapshotEntry::size),
                   optional("exchange", &SnapshotEntry::exchange)};
};

} // namespace vexmoor::wire
