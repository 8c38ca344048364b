#include "vexmoor/quic_client.hpp"

#include "link_reports.hpp"
#include "quic_handover.hpp"
#include "vexmoor/log.hpp"
#include "vexmoor/log_repeats.hpp"
#include "vexmoor/quic_setup.hpp"
#include "vexmoor/quic_url.hpp"
#include "vexmoor/rt/operation.hpp"
#include "vexmoor/rt/select.hpp"
#include "vexmoor/rt/timer.hpp"
#include "vexmoor/rt/wake_up.hpp"
#include "vexmoor/wire.hpp"
#include "vexmoor/ws_protocol.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fmt/format.h>
#include <random>

namespace vexmoor {

namespace {

enum class Turn { go_on, end };

// The stop is looked at first in every wait of a connection.
enum Source : std::size_t { stop_source, datagram_source, stream_source, handover_source };
// The reconnect wait looks at these two in no order of priority.
enum ReconnectSource : std::size_t { reconnect_timer_source, reconnect_stop_source };

// A source looked at only while nothing is set in `off`.
struct Unless {
    const quic::Source& source;
    const std::optional<std::string>& off;
    [[nodiscard]] bool ready() const { return !off && source.ready(); }
};

// What the relay's traffic can repeat many times a second, written at most once a second.
struct RepeatedWarnings {
    RepeatedWarning gaps{log::get(log::quic_client)};
    RepeatedWarning too_large{log::get(log::quic_client)};
};

// Gap check, then dispatch; `end` when a depth, trade or volume consumer is gone.
Awaitable<Turn> handle_envelope(L2Envelope envelope, std::uint64_t& last_seq, const MessageSenders& senders,
                                RepeatedWarning& gaps)
{
    check_seq_gap(envelope.seq, last_seq, SeqGapClient::Quic, gaps);
    const bool consumer_gone = co_await dispatch_l2_message(std::move(envelope.message), senders);
    co_return consumer_gone ? Turn::end : Turn::go_on;
}

// parse_quic_url on a worker of the pool: the system resolver may take seconds, and the task's
// strand is shared with the session's other tasks.
Awaitable<std::expected<QuicTarget, std::string>> locate(std::string url)
{
    const Executor home = co_await asio::this_coro::executor;
    const Executor pool = rt::pool_of(home);
    auto parse = [url = std::move(url)]() -> Awaitable<std::expected<QuicTarget, std::string>> {
        co_return parse_quic_url(url);
    };
    auto target = co_await asio::co_spawn(pool, std::move(parse), asio::use_awaitable);
    co_return target;
}

// What a failed connection says of the relay: what failed before the connection was live tells
// an unanswered relay from a refused key or another failure; a live one that ends is lost.
LinkCause cause_before_live(std::string_view error)
{
    if (is_name_failure(error))
        return LinkCause::unreachable;
    if (is_auth_refusal(error))
        return LinkCause::key_refused;
    return LinkCause::failed;
}

} // namespace

namespace {

Awaitable<std::optional<quic::Bytes>> read_uni_frame(quic::RecvStream& stream, RepeatedWarning& too_large)
{
    std::array<std::uint8_t, 4> header{};
    if (const auto read = co_await stream.read_exact(header); !read)
        co_return std::nullopt;
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length > max_quic_frame) {
        too_large.warn(fmt::format("QUIC reliable stream payload too large: {} bytes", length));
        co_return std::nullopt;
    }
    quic::Bytes payload(length);
    if (const auto read = co_await stream.read_exact(payload); !read)
        co_return std::nullopt;
    co_return payload;
}

// Streams one connection (and the successors that take over from it) until it ends or the stop.
Awaitable<std::expected<void, std::string>> serve_connection(QuicTaskParams& params, const rt::WakeUp& wake,
                                                             quic::Connection& connection,
                                                             quic::BidiStream& control,
                                                             QuicHandover& handover)
{
    const auto log = log::get(log::quic_client);
    std::uint64_t last_seq = 0;
    RepeatedWarnings repeated; // written out at the connection's end at the latest

    // The current connection's failure or its used-up streams, kept while a successor is on its
    // way; the sources of what can bring nothing more are no longer looked at.
    std::optional<std::string> failure;
    std::optional<std::string> streams_spent;
    quic::Source datagrams = connection.datagram();
    quic::Source streams = connection.uni_stream();
    const Unless live_datagrams{datagrams, failure};
    const Unless live_streams{streams, streams_spent};
    for (;;) {
        switch (co_await rt::first_ready(wake, params.stop, live_datagrams, live_streams, handover)) {
        case stop_source: {
            if (!params.stop.read_or_gone())
                break;
            log->info("L2 QUIC: shutdown signal for {}", params.symbol);
            connection.close(0, "shutdown");
            handover.close(0, "shutdown");
            co_return std::expected<void, std::string>{};
        }
        case datagram_source: {
            // Ready, so taken without a wait (and the coroutine frames one costs).
            auto taken = connection.try_recv_datagram();
            if (!taken)
                break;
            auto& datagram = *taken;
            if (!datagram) {
                if (handover.under_way()) {
                    failure = datagram.error().text;
                    handover.current_spent();
                    break;
                }
                log->error("QUIC datagram read error: {}", datagram.error().text);
                co_return std::unexpected(datagram.error().text);
            }
            if (handover.is_repeat(OverlapFilter::Kind::datagram, *datagram))
                break;
            auto envelope = decode_envelope(*datagram);
            if (!envelope) {
                log->debug("Failed to decode QUIC datagram: {}", envelope.error().text);
                break;
            }
            if (co_await handle_envelope(std::move(*envelope), last_seq, params.senders, repeated.gaps) ==
                Turn::end)
                co_return std::expected<void, std::string>{};
            break;
        }
        case stream_source: {
            auto stream = co_await connection.accept_uni();
            if (!stream) {
                if (handover.under_way()) {
                    streams_spent = stream.error().text;
                    handover.current_spent();
                    break;
                }
                log->error("QUIC uni stream accept error: {}", stream.error().text);
                co_return std::unexpected(stream.error().text);
            }
            handover.after_stream(connection);
            const auto payload = co_await read_uni_frame(*stream, repeated.too_large);
            if (!payload || handover.is_repeat(OverlapFilter::Kind::stream, *payload))
                break;
            auto envelope = decode_envelope(*payload);
            if (!envelope) {
                log->debug("Failed to decode QUIC stream payload: {}", envelope.error().text);
                break;
            }
            if (co_await handle_envelope(std::move(*envelope), last_seq, params.senders, repeated.gaps) ==
                Turn::end)
                co_return std::expected<void, std::string>{};
            break;
        }
        case handover_source: {
            auto outcome = handover.take();
            if (outcome.dial_error) {
                log->warn("L2 QUIC connection error for {}: {}", params.symbol, *outcome.dial_error);
                // Without a successor, what the current connection could not do ends it as before.
                if (failure) {
                    log->error("QUIC datagram read error: {}", *failure);
                    co_return std::unexpected(*failure);
                }
                if (streams_spent) {
                    log->error("QUIC uni stream accept error: {}", *streams_spent);
                    co_return std::unexpected(*streams_spent);
                }
            }
            if (outcome.take_over) {
                // The old connection goes with its last handle; last_seq carries on, so that a
                // gap across the move still shows.
                connection = std::move(outcome.take_over->connection);
                control = std::move(outcome.take_over->control);
                datagrams = connection.datagram();
                streams = connection.uni_stream();
                failure.reset();
                streams_spent.reset();
            }
            break;
        }
        }
    }
}

} // namespace

namespace {

// GCC 12 pairs the sized operator delete of Asio's coroutine frames with the aligned_alloc inlined
// into their operator new and calls them mismatched (GCC bug 109224); they are one class's pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// One connection, reporting it connecting and live; `cause` says what a failure means for the link.
Awaitable<std::expected<void, std::string>> connect_and_stream(QuicTaskParams& params, LinkReports& link,
                                                               LinkCause& cause)
{
    const auto log = log::get(log::quic_client);
    rt::WakeUp wake;
    params.stop.watch(wake);
    link.connecting();
    cause = LinkCause::failed;

    // A stop leaves a slow resolver behind: the lookup owns all it uses.
    auto lookup = locate(params.quic_url);
    auto located =
        co_await rt::Operation<std::expected<QuicTarget, std::string>>::start(std::move(lookup), wake);
    if (co_await rt::first_ready(wake, params.stop, located) == stop_source)
        co_return std::expected<void, std::string>{};
    const auto target = located.take();
    if (!target) {
        cause = cause_before_live(target.error());
        co_return std::unexpected(target.error());
    }
    const Executor executor = co_await asio::this_coro::executor;
    auto connection = quic_connect(executor, *target, params.trust, params.transport);
    if (!connection)
        co_return std::unexpected(connection.error());

    connection->watch(wake);

    // A stop abandons the attempt; its value is read by the caller. The source holds the
    // connection, so it must not outlive a move to a successor.
    {
        const quic::Source establishment = connection->establishment();
        if (co_await rt::first_ready(wake, params.stop, establishment) == stop_source)
            co_return std::expected<void, std::string>{};
    }
    if (const auto established = co_await connection->established(); !established) {
        if (established.error().kind == quic::ErrorKind::timed_out)
            cause = LinkCause::unreachable;
        co_return std::unexpected(established.error().text);
    }
    log->info("L2 QUIC: connected to {}", quic::format_endpoint(target->remote));

    // A relay may never answer the auth line, or never take the lines: the stop ends the wait
    // as it ends the attempt to connect.
    auto lines = quic_auth_and_subscribe(*connection, params.api_key, params.symbol, params.luld_enabled);
    auto auth =
        co_await rt::Operation<std::expected<quic::BidiStream, std::string>>::start(std::move(lines), wake);
    if (co_await rt::first_ready(wake, params.stop, auth) == stop_source) {
        co_await auth.abort();
        co_return std::expected<void, std::string>{};
    }
    auto control = auth.take(); // replaced when a successor takes over
    if (!control) {
        cause = cause_before_live(control.error());
        co_return std::unexpected(control.error());
    }
    log->info("L2 QUIC: authenticated and subscribed to {}{}", params.symbol,
              params.luld_enabled ? " (with LULD)" : "");
    link.live();
    cause = LinkCause::lost;
    // The relay's streams on one connection are bounded; a successor takes over before they end.
    QuicHandover handover(params, co_await asio::this_coro::executor, wake);
    auto served = co_await serve_connection(params, wake, *connection, *control, handover);
    // A successor still being set up ends first, so that nothing of it comes after the client's end.
    co_await handover.end_dial();
    co_return served;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace

Awaitable<std::optional<quic::Bytes>> read_uni_frame(quic::RecvStream& stream)
{
    RepeatedWarning too_large(log::get(log::quic_client));
    co_return co_await read_uni_frame(stream, too_large);
}

Awaitable<std::expected<void, std::string>> quic_connect_and_stream(QuicTaskParams& params)
{
    LinkReports link(params.report_link, redact_url(params.quic_url));
    LinkCause cause = LinkCause::failed;
    co_return co_await connect_and_stream(params, link, cause);
}

Awaitable<void> run_quic_task(QuicTaskParams params)
{
    const auto log = log::get(log::quic_client);
    std::minstd_rand rng(std::random_device{}());
    LinkReports link(std::move(params.report_link), redact_url(params.quic_url));
    for (;;) {
        if (params.stop.read()) {
            log->info("L2 QUIC task: shutdown before connect for {}", params.symbol);
            co_return;
        }
        LinkCause cause = LinkCause::failed;
        const auto result = co_await connect_and_stream(params, link, cause);
        if (result)
            log->info("L2 QUIC: clean disconnect for {}", params.symbol);
        else
            log->warn("L2 QUIC connection error for {}: {}", params.symbol, result.error());
        if (params.stop.read())
            co_return;
        log->info("L2 QUIC disconnected for {}, reconnecting in {}...", params.symbol,
                  delay_text(params.reconnect_delay));
        link.down(result ? LinkCause::lost : cause, result ? std::string() : result.error(),
                  params.reconnect_delay);

        rt::WakeUp wake;
        params.stop.watch(wake);
        const rt::Deadline reconnect(co_await asio::this_coro::executor, params.reconnect_delay, wake);
        // No priority between the two: whichever the random start looks at first.
        if (co_await rt::any_ready(rng, wake, reconnect, params.stop) == reconnect_stop_source)
            co_return;
    }
}

} // namespace vexmoor
