/*
 * Session tasks that forward one channel each. Every task waits through RecordWait, which ends on
 * stop or when the channel closes, and turns each record into a GUI event or a store into the
 * shared state. Trades and depth status text become events. Volume rows only update the totals
 * that the depth picture reads. Company info is stored and then emitted. LULD bands are emitted
 * with the session's symbol, framed by LULD connection status events.
 */
#include "vexmoor/gui/feeds.hpp"

#include "record_wait.hpp"
#include "vexmoor/gui/events.hpp"

namespace vexmoor::gui {

namespace {

// A bare JSON string as the whole payload.
struct TextPayload {
    // Holds a reference, so the payload must not outlive the string it wraps; here each one lives
    // only for one emit.
    const std::string& text;
    void serialize(shell::JsonWriter& json) const { json.string(text); }
};

} // namespace

Awaitable<void> forward_trades(shell::App& app, rt::Receiver<TradeRow> trades, rt::StopReceiver stop)
{
    RecordWait<TradeRow> wait(trades, stop);
    while (auto row = co_await wait.next()) {
        const TradeUpdatePayload payload{std::move(row->time), row->price, row->size,
                                         std::move(row->exchange)};
        (void)emit_payload(app, event::trade_update, payload);
    }
}

Awaitable<void> forward_volume(std::shared_ptr<AppState> state, rt::Receiver<VolumeRow> volumes,
                               rt::StopReceiver stop)
{
    RecordWait<VolumeRow> wait(volumes, stop);
    while (auto row = co_await wait.next()) {
        // `> 0` is false for NaN too.
        if (row->total_volume > 0)
            co_await store(state->total_volume, row->total_volume);
        // A zero or negative value keeps the previous total, so a row that carries only one of the
        // two values does not clear the other.
        if (row->vwap > 0)
            co_await store(state->vwap, row->vwap);
    }
}

Awaitable<void> forward_company_info(shell::App& app, std::shared_ptr<AppState> state,
                                     rt::Receiver<ContractInfoRow> infos, rt::StopReceiver stop)
{
    RecordWait<ContractInfoRow> wait(infos, stop);
    while (auto row = co_await wait.next()) {
        CompanyInfoPayload info{std::move(row->long_name), std::move(row->industry),
                                std::move(row->category)};
        // Stored first, so that a get_state answered after the event already carries it.
        std::optional<CompanyInfoPayload> stored = info;
        co_await store(state->company_info, std::move(stored));
        (void)emit_payload(app, event::company_info, info);
    }
}

Awaitable<void> forward_depth_status(shell::App& app, rt::Receiver<std::string> texts, rt::StopReceiver stop)
{
    RecordWait<std::string> wait(texts, stop);
    while (auto text = co_await wait.next())
        (void)emit_payload(app, event::depth_status, TextPayload{*text});
}

Awaitable<void> forward_luld(shell::App& app, std::shared_ptr<AppState> state, std::string symbol,
                             rt::Receiver<LuldRow> bands, rt::StopReceiver stop)
{
    RecordWait<LuldRow> wait(bands, stop);
    // The connected status is sent only when LULD is enabled, but the disconnected status after
    // the loop is sent however the loop ends.
    if (co_await load(state->luld_enabled))
        (void)emit_luld_connection_status(app, true);
    while (auto band = co_await wait.next()) {
        // The symbol is the one the session started with, not one taken from the band, and the
        // indicator is always null here.
        const LuldUpdatePayload payload{symbol, band->limit_up, band->limit_down, std::nullopt};
        (void)emit_payload(app, event::luld_update, payload);
    }
    (void)emit_luld_connection_status(app, false);
}

} // namespace vexmoor::gui
