#include "vexmoor/dispatch.hpp"

#include "vexmoor/log.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vexmoor {

// Records are queued without waiting when there is room, and only a record that finds its channel
// full waits, in a coroutine of its own: the common case takes no frame, and the dispatch's own
// frame stays small enough for Asio to recycle. Rows are named before they are awaited
// (CONTRIBUTING.md, "Coroutines and g++ 12").

namespace {

// Where a message type stands among L2Message's alternatives: the switch's cases by name.
template <class T, class... Alternatives>
consteval std::size_t position_in(const std::variant<Alternatives...>*)
{
    constexpr std::array<bool, sizeof...(Alternatives)> same{std::is_same_v<T, Alternatives>...};
    static_assert(std::ranges::count(same, true) == 1);
    return static_cast<std::size_t>(std::ranges::find(same, true) - same.begin());
}

template <class T>
constexpr std::size_t case_of = position_in<T>(static_cast<const L2Message*>(nullptr));

DepthRow depth_row(DepthMessage&& message)
{
    return {
        .exchange = std::move(message.exchange),
        .price = message.price,
        .size = message.size,
        .position = message.position,
        .side = is_bid_side(message.side) ? Side::Bid : Side::Ask,
        .op = depth_op_from_wire(message.operation),
    };
}

// Entries are read in place, so only the exchange text is copied.
DepthRow snapshot_row(const SnapshotEntry& entry)
{
    return {
        .exchange = entry.exchange,
        .price = entry.price,
        .size = entry.size,
        .position = entry.position,
        .side = is_bid_side(entry.side) ? Side::Bid : Side::Ask,
        .op = DepthOp::Insert,
    };
}

// A record that found its channel full waits for room here, kept in the wait's own frame. True
// when the receiver is gone.
template <class T>
Awaitable<bool> wait_to_send(const rt::Sender<T>& tx, T record)
{
    auto sent = co_await tx.send(std::move(record));
    co_return !sent;
}

// Queues the record when its channel has room: nothing to await, and no coroutine frame. Otherwise
// the wait for room, which yields true when the receiver is gone.
template <class T>
std::optional<Awaitable<bool>> send_or_wait(const rt::Sender<T>& tx, T&& record)
{
    auto queued = tx.try_send(std::move(record));
    if (queued)
        return std::nullopt;
    return wait_to_send(tx, std::move(queued.error()));
}

// True when every row was sent; false when the depth consumer is gone.
Awaitable<bool> send_snapshot(const SnapshotMessage& snapshot, const rt::Sender<DepthRow>& depth_tx)
{
    for (const auto* side : {&snapshot.bids, &snapshot.asks})
        for (const auto& entry : *side) {
            auto wait = send_or_wait(depth_tx, snapshot_row(entry));
            if (!wait)
                continue;
            if (co_await std::move(*wait))
                co_return false;
        }
    co_return true;
}

} // namespace

bool is_bid_side(std::string_view side)
{
    return side == "bid";
}

DepthOp depth_op_from_wire(std::int32_t operation)
{
    switch (operation) {
    case 0:
        return DepthOp::Insert;
    case 2:
        return DepthOp::Delete;
    default:
        return DepthOp::Update;
    }
}

Awaitable<bool> dispatch_l2_message(L2Message&& message, const MessageSenders& senders)
{
    switch (message.index()) {
    case case_of<DepthMessage>: {
        auto wait = send_or_wait(senders.depth_tx, depth_row(std::get<DepthMessage>(std::move(message))));
        if (!wait)
            co_return false;
        co_return co_await std::move(*wait);
    }
    case case_of<TradeMessage>: {
        auto& trade = std::get<TradeMessage>(message);
        auto wait = send_or_wait(senders.trade_tx, TradeRow{
                                                       .time = std::move(trade.time),
                                                       .price = trade.price,
                                                       .size = trade.size,
                                                       .exchange = std::move(trade.exchange),
                                                   });
        if (!wait)
            co_return false;
        co_return co_await std::move(*wait);
    }
    case case_of<RtVolumeMessage>: {
        const auto& volume = std::get<RtVolumeMessage>(message);
        auto wait = send_or_wait(senders.volume_tx, VolumeRow{volume.total_volume, volume.vwap});
        if (!wait)
            co_return false;
        co_return co_await std::move(*wait);
    }
    case case_of<ContractInfoMessage>: {
        // A gone consumer of what is not depth, trades or volume ends nothing.
        auto& info = std::get<ContractInfoMessage>(message);
        auto wait = send_or_wait(senders.contract_info_tx, ContractInfoRow{
                                                               .long_name = std::move(info.long_name),
                                                               .industry = std::move(info.industry),
                                                               .category = std::move(info.category),
                                                           });
        if (wait)
            co_await std::move(*wait);
        co_return false;
    }
    case case_of<SnapshotMessage>:
        // A lost depth consumer drops the rest of the snapshot; the next depth message ends the client.
        co_await send_snapshot(std::get<SnapshotMessage>(message), senders.depth_tx);
        co_return false;
    case case_of<DepthStatusMessage>: {
        auto wait =
            send_or_wait(senders.depth_status_tx, std::move(std::get<DepthStatusMessage>(message).message));
        if (wait)
            co_await std::move(*wait);
        co_return false;
    }
    case case_of<LuldMessage>: {
        const auto& luld = std::get<LuldMessage>(message);
        auto wait = send_or_wait(senders.luld_tx, LuldRow{luld.limit_up, luld.limit_down});
        if (wait)
            co_await std::move(*wait);
        co_return false;
    }
    }
    co_return false;
}

void check_seq_gap(std::uint64_t seq, std::uint64_t& last_seq, SeqGapClient client, RepeatedWarning& gaps)
{
    if (last_seq != 0 && seq > last_seq + 1) {
        const std::uint64_t missed = seq - last_seq - 1;
        gaps.warn(fmt::format("{} seq gap: {} messages missed (last={}, got={})",
                              client == SeqGapClient::WebSocket ? "L2" : "L2 QUIC", missed, last_seq, seq));
    }
    last_seq = seq;
}

void check_seq_gap(std::uint64_t seq, std::uint64_t& last_seq, SeqGapClient client)
{
    if (last_seq == 0 || seq <= last_seq + 1) {
        last_seq = seq;
        return;
    }
    RepeatedWarning gaps(log::get(client == SeqGapClient::WebSocket ? log::ws_client : log::quic_client));
    check_seq_gap(seq, last_seq, client, gaps);
}

} // namespace vexmoor
