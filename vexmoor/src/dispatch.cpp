#include "vexmoor/dispatch.hpp"

#include "vexmoor/log.hpp"

#include <type_traits>
#include <utility>

namespace vexmoor {

// Records are built into named locals before each send: g++ 12 destroys an aggregate temporary
// made inside a co_await expression twice.

namespace {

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

// True when every row was sent; false when the depth consumer is gone.
Awaitable<bool> send_snapshot(const SnapshotMessage& snapshot, const rt::Sender<DepthRow>& depth_tx)
{
    for (const auto* side : {&snapshot.bids, &snapshot.asks})
        for (const auto& entry : *side)
            if (!co_await depth_tx.send(snapshot_row(entry)))
                co_return false;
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

Awaitable<bool> dispatch_l2_message(L2Message message, const MessageSenders& senders)
{
    switch (message.index()) {
    case 0: {
        auto sent = co_await senders.depth_tx.send(depth_row(std::get<DepthMessage>(std::move(message))));
        co_return !sent;
    }
    case 1: {
        auto& trade = std::get<TradeMessage>(message);
        TradeRow row{
            .time = std::move(trade.time),
            .price = trade.price,
            .size = trade.size,
            .exchange = std::move(trade.exchange),
        };
        auto sent = co_await senders.trade_tx.send(std::move(row));
        co_return !sent;
    }
    case 2: {
        const auto& volume = std::get<RtVolumeMessage>(message);
        VolumeRow row{volume.total_volume, volume.vwap};
        auto sent = co_await senders.volume_tx.send(row);
        co_return !sent;
    }
    case 3: {
        auto& info = std::get<ContractInfoMessage>(message);
        ContractInfoRow row{
            .long_name = std::move(info.long_name),
            .industry = std::move(info.industry),
            .category = std::move(info.category),
        };
        co_await senders.contract_info_tx.send(std::move(row));
        co_return false;
    }
    case 4:
        // A lost depth consumer drops the rest of the snapshot; the next depth message ends the client.
        co_await send_snapshot(std::get<SnapshotMessage>(message), senders.depth_tx);
        co_return false;
    case 5:
        co_await senders.depth_status_tx.send(std::move(std::get<DepthStatusMessage>(message).message));
        co_return false;
    case 6: {
        const auto& luld = std::get<LuldMessage>(message);
        LuldRow row{luld.limit_up, luld.limit_down};
        co_await senders.luld_tx.send(row);
        co_return false;
    }
    }
    co_return false;
}

void check_seq_gap(std::uint64_t seq, std::uint64_t& last_seq, SeqGapClient client)
{
    if (last_seq != 0 && seq > last_seq + 1) {
        const std::uint64_t missed = seq - last_seq - 1;
        if (client == SeqGapClient::WebSocket)
            log::get(log::ws_client)
                ->warn("L2 seq gap: {} messages missed (last={}, got={})", missed, last_seq, seq);
        else
            log::get(log::quic_client)
                ->warn("L2 QUIC seq gap: {} messages missed (last={}, got={})", missed, last_seq, seq);
    }
    last_seq = seq;
}

} // namespace vexmoor
