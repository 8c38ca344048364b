/*
 * Starts and stops a symbol's session. Under the connect lock, connect_session stops any running
 * session and resets the book, statistics, symbol and company info. It then starts the relay
 * client, QUIC or WebSocket by the protocol setting, detached on a fresh strand, and reports the
 * connection. Last, it spawns the depth, trade, volume, company, status and LULD tasks on that
 * strand and keeps their handles in state slots. stop_session fires the session stop, aborts and
 * joins each feed task, then does the same for the LULD task through its own signal, and clears
 * the connected flag, volume and VWAP.
 */
#include "vexmoor/gui/session.hpp"

#include "quic_session.hpp"
#include "vexmoor/gui/app_context.hpp"
#include "vexmoor/gui/depth_feed.hpp"
#include "vexmoor/gui/events.hpp"
#include "vexmoor/gui/feeds.hpp"
#include "vexmoor/log.hpp"
#include "vexmoor/rt/stop_signal.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/session_channels.hpp"
#include "vexmoor/ws_client.hpp"
#include "vexmoor/ws_protocol.hpp"

#include <array>
#include <fmt/format.h>

namespace vexmoor::gui {

// Appends the key as a query parameter and percent-encodes every byte outside the RFC 3986
// unreserved set, e.g. key a+b gives api_key=a%2Bb. With no key, the remote is returned unchanged;
// an empty key still adds an empty parameter.
std::string build_ws_url(std::string_view remote, const std::optional<std::string>& key)
{
    std::string url(remote);
    if (!key)
        return url;
    // A remote that already has a query gets the key as one more parameter, joined with '&'.
    url += remote.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
    for (const char c : *key) {
        // Going through unsigned char makes bytes at or above 0x80 format as 0 to 255, so 0xC3
        // becomes %C3 rather than a negative number.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved)
            url += c;
        else
            url += fmt::format("%{:02X}", byte);
    }
    return url;
}

namespace {

void start_ws_client(const rt::Strand& strand, std::string symbol, std::string url, rt::StopReceiver stop,
                     MessageSenders senders, bool luld_enabled, LinkReporter report_link)
{
    WsTaskParams params{std::move(symbol),  std::move(url), std::move(stop),
                        std::move(senders), luld_enabled,   std::move(report_link)};
    rt::Task::detach(strand, "run_ws_task", run_ws_task(std::move(params)));
}

// The handle is kept in its slot so that end_task can later take it out, abort it and join it.
Awaitable<void> install(AppState::TaskSlot& slot, rt::Task task)
{
    std::optional<rt::Task> handle(std::move(task));
    co_await store(slot, std::move(handle));
}

// The signal is taken out of the slot before it is stopped, so a second fire, or one with no
// session, does nothing.
Awaitable<void> fire(AppState::StopSlot& slot)
{
    auto guard = co_await slot.lock();
    if (auto signal = std::exchange(*guard, std::nullopt))
        std::move(*signal).stop();
}

// The slot stays locked while the task ends: nothing that a task does takes a task slot.
Awaitable<void> end_task(AppState::TaskSlot& slot)
{
    auto guard = co_await slot.lock();
    // The handle leaves the slot before the abort, so a later end_task on the same slot finds
    // nothing.
    if (auto task = std::exchange(*guard, std::nullopt)) {
        task->abort();
        co_await task->join();
    }
}

} // namespace

Awaitable<void> stop_session(AppState& state)
{
    // Ending the relay link status first drops any report the old client sends during shutdown;
    // the reporter publishes only while its session is running.
    state.relay_link.end();
    // One signal reaches the relay client and all five feed tasks, which are then joined one at a
    // time.
    co_await fire(state.session_stop);
    for (AppState::TaskSlot* slot :
         {&state.depth_task, &state.trade_task, &state.volume_task, &state.company_task, &state.status_task})
        co_await end_task(*slot);
    // LULD has its own signal, so it is stopped only after the feed tasks have ended.
    co_await fire(state.luld_stop);
    co_await end_task(state.luld_task);
    log::get(log::gui)->info("LULD WS disconnected");
    co_await store(state.connected, false);
    // Zero is a value forward_volume never stores itself, since it keeps only values above zero.
    co_await store(state.total_volume, 0.0);
    co_await store(state.vwap, 0.0);
}

Awaitable<std::expected<void, std::string>> connect_session(shell::App& app, std::shared_ptr<AppState> state,
                                                            std::string symbol)
{
    // The lock is held for the whole call, so two connects cannot interleave their stop and start
    // steps.
    auto session = co_await state->connect_lock.lock();
    co_await stop_session(*state);

    // These resets come before any new task exists, so the first picture shows neither the old
    // book nor a refresh request left over from before.
    state->depth_refresh.store(false);
    co_await store(state->book, OrderBook());
    co_await store(state->book_stats, BookStats());
    co_await store(state->symbol, std::optional<std::string>(symbol));
    co_await store(state->company_info, std::optional<CompanyInfoPayload>());
    // A copy, so later changes to the settings do not reach this session.
    const ConnectionSettings settings = co_await load(state->settings);

    rt::StopSignal session_stop;
    // Every receiver is subscribed before the signal moves into its slot. The client gets one, and
    // each of the five feeds gets one by its index below.
    rt::StopReceiver client_stop = session_stop.subscribe();
    std::array<rt::StopReceiver, 5> feed_stops{session_stop.subscribe(), session_stop.subscribe(),
                                               session_stop.subscribe(), session_stop.subscribe(),
                                               session_stop.subscribe()};
    co_await store(state->session_stop, std::optional<rt::StopSignal>(std::move(session_stop)));
    const bool luld_enabled = co_await load(state->luld_enabled);

    // The relay client and the feed tasks share a strand: a frame goes from the socket to its
    // consumer without a hop between threads.
    const rt::Strand tasks = rt::make_strand(app.executor());
    auto [senders, receivers] = make_session_channels();
    // Any protocol other than "quic" goes over WebSocket.
    if (settings.protocol == "quic") {
        log::get(log::gui)->info("L2 GUI: connecting via QUIC to {} for {}", redact_url(settings.quic_url),
                                 symbol);
        // begin publishes a "connecting" status and returns a reporter tied to this session; only
        // the redacted URL is logged or shown.
        auto report_link = state->relay_link.begin(app, redact_url(settings.quic_url));
        start_quic_client(tasks, symbol, settings, std::move(client_stop), std::move(senders), luld_enabled,
                          std::move(report_link));
    } else {
        // This URL carries the API key in its query, which is why only its redacted form goes to
        // the link status.
        std::string url = build_ws_url(settings.remote, settings.api_key);
        auto report_link = state->relay_link.begin(app, redact_url(url));
        start_ws_client(tasks, symbol, std::move(url), std::move(client_stop), std::move(senders),
                        luld_enabled, std::move(report_link));
    }

    // Connected is stored and reported before any feed task is spawned.
    co_await store(state->connected, true);
    ConnectionStatusPayload status;
    status.connected = true;
    status.symbol = symbol;
    status.ibkr_rows = co_await load(state->ibkr_rows);
    status.protocol = settings.protocol;
    (void)emit_connection_status(app, std::move(status));
    if (auto window = main_window(app)) {
        // The title is the symbol, an em dash, then the product name.
        std::string title = fmt::format("{} \u2014 {}", symbol, product_name);
        (void)co_await window->set_title(std::move(title));
    }

    co_await install(
        state->depth_task,
        rt::Task::spawn(tasks, "run_depth_feed",
                        run_depth_feed(app, state, std::move(receivers.depth_rx), std::move(feed_stops[0]))));
    co_await install(state->trade_task, rt::Task::spawn(tasks, "forward_trades",
                                                        forward_trades(app, std::move(receivers.trade_rx),
                                                                       std::move(feed_stops[1]))));
    co_await install(state->volume_task, rt::Task::spawn(tasks, "forward_volume",
                                                         forward_volume(state, std::move(receivers.volume_rx),
                                                                        std::move(feed_stops[2]))));
    co_await install(state->company_task,
                     rt::Task::spawn(tasks, "forward_company_info",
                                     forward_company_info(app, state, std::move(receivers.contract_info_rx),
                                                          std::move(feed_stops[3]))));
    co_await install(state->status_task,
                     rt::Task::spawn(tasks, "forward_depth_status",
                                     forward_depth_status(app, std::move(receivers.depth_status_rx),
                                                          std::move(feed_stops[4]))));

    // This signal does not come from session_stop, so stop_session can end LULD after the feeds.
    rt::StopSignal luld_stop;
    rt::StopReceiver luld_stop_rx = luld_stop.subscribe();
    co_await store(state->luld_stop, std::optional<rt::StopSignal>(std::move(luld_stop)));
    co_await install(state->luld_task,
                     rt::Task::spawn(tasks, "forward_luld",
                                     forward_luld(app, state, symbol, std::move(receivers.luld_rx),
                                                  std::move(luld_stop_rx))));
    co_return std::expected<void, std::string>{};
}

Awaitable<void> auto_connect(shell::App& app, std::shared_ptr<AppState> state, std::string symbol)
{
    // A failure is only logged; the caller receives no result.
    auto started = co_await connect_session(app, std::move(state), std::move(symbol));
    if (!started)
        log::get(log::gui)->error("Auto-connect failed: {}", started.error());
}

} // namespace vexmoor::gui
