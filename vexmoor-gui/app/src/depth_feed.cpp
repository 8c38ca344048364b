/*
 * Runs a session's depth task. It applies each depth row from its channel to the shared order book
 * as the row arrives. On a timer tick, it builds one picture of the book and its statistics and
 * emits it as a depth_update event, but only if a row arrived or a refresh was asked for since the
 * last picture. A burst of rows therefore costs at most one event per tick. The loop ends on the
 * stop signal, or when the row channel closes, in which case the stream end is reported as a
 * connection status.
 */
#include "vexmoor/gui/depth_feed.hpp"

#include "vexmoor/gui/depth_update.hpp"
#include "vexmoor/gui/events.hpp"
#include "vexmoor/log.hpp"
#include "vexmoor/rt/select.hpp"
#include "vexmoor/rt/timer.hpp"
#include "vexmoor/rt/wake_up.hpp"

#include <boost/asio/this_coro.hpp>

namespace vexmoor::gui {

namespace {

// The values follow the order of the sources passed to first_ready after the wake-up (stop, rows,
// tick), so each case names the source that became ready.
enum Source : std::size_t { stop_source, row_source, tick_source };

// One picture of the book and its statistics step; each field under its own lock.
Awaitable<DepthUpdatePayload> picture(AppState& state)
{
    DepthUpdatePayload payload;
    const std::uint64_t depth = co_await load(state.depth);
    {
        auto book = co_await state.book.lock();
        // true marks the bid side and false the ask side; both sides use the same depth, read
        // before the lock was taken.
        payload.bids = aggregate_side(book->bids(), depth, true);
        payload.asks = aggregate_side(book->asks(), depth, false);
        payload.best_bid = best_bid(*book);
        payload.best_ask = best_ask(*book);
        payload.update_count = book->update_count();
    }
    // A spread exists only when both sides have a best price, e.g. best bid 10.00 and best ask
    // 10.02 give 0.02; an empty side leaves it unset, and it is written as null.
    if (payload.best_bid && payload.best_ask)
        payload.spread = *payload.best_ask - *payload.best_bid;
    {
        // The statistics lock is taken only after the book lock is released, so this function
        // never holds both locks at once.
        auto stats = co_await state.book_stats.lock();
        const BookStatsValues values = stats->update(payload.bids, payload.asks, payload.best_bid);
        payload.pressure = values.pressure;
        payload.pressure_z = values.pressure_z;
        payload.cumulative_delta = values.cumulative_delta;
        payload.upticks = values.upticks;
        payload.downticks = values.downticks;
    }
    payload.total_volume = co_await load(state.total_volume);
    payload.vwap = co_await load(state.vwap);
    co_return payload;
}

// Marks the session disconnected and emits a status with the symbol and row count; unlike
// connect_session, it leaves the payload's connected field unset.
Awaitable<void> report_stream_end(shell::App& app, AppState& state)
{
    log::get(log::gui)->info("WS depth stream ended");
    co_await store(state.connected, false);
    ConnectionStatusPayload status;
    status.symbol = co_await load(state.symbol);
    status.ibkr_rows = co_await load(state.ibkr_rows);
    (void)emit_connection_status(app, std::move(status));
}

} // namespace

Awaitable<void> run_depth_feed(shell::App& app, std::shared_ptr<AppState> state, rt::Receiver<DepthRow> rows,
                               rt::StopReceiver stop)
{
    // One wake-up serves stop, rows and the tick timer, so a single wait covers all three.
    rt::WakeUp wake;
    stop.watch(wake);
    rows.watch(wake);
    rt::Interval tick(co_await asio::this_coro::executor, depth_tick_period, wake);
    // Set when a row changed the book after the last emitted picture.
    bool dirty = false;

    for (;;) {
        switch (co_await rt::first_ready(wake, stop, rows, tick)) {
        case stop_source:
            // A wake-up on the stop source that does not read as stopped goes back to waiting.
            if (stop.read_or_gone()) {
                log::get(log::gui)->info("WS depth background task shutting down");
                co_return;
            }
            break;
        case row_source: {
            auto row = rows.try_recv();
            if (row) {
                auto book = co_await state->book.lock();
                book->apply_row(*row);
                dirty = true;
            } else if (row.error() == rt::RecvError::closed) {
                co_await report_stream_end(app, *state);
                co_return;
            }
            break;
        }
        case tick_source: {
            tick.take();
            // The request is cleared before the picture is built, so a request made while building
            // is kept for the next tick.
            const bool refresh = state->depth_refresh.exchange(false);
            if (!refresh && !dirty)
                break;
            const DepthUpdatePayload payload = co_await picture(*state);
            // A payload that cannot be written or sent is dropped; the next one waits for a new
            // row or refresh request all the same.
            (void)emit_payload(app, event::depth_update, payload);
            dirty = false;
            break;
        }
        }
    }
}

} // namespace vexmoor::gui
