// The relay client task. Beast lives only in this file: it compiles slowly.
//
// The task waits on one WakeUp and polls its sources (the stop signal, the connection attempt,
// the one outstanding read or send, timers). A Beast operation cannot be polled, so the task
// starts one at a time and its completion marks it done; the next read starts only when the task
// asks for it, so nothing is read while a dispatch waits on a full channel.
//
// Aggregates and closures that own what they hold are named before they are awaited; a closure
// that captures only by reference may stand in a co_await (CONTRIBUTING.md, "Coroutines and g++ 12").
#include "vexmoor/ws_client.hpp"

#include "close_on_exec.hpp"
#include "link_reports.hpp"
#include "vexmoor/log.hpp"
#include "vexmoor/rt/select.hpp"
#include "vexmoor/rt/timer.hpp"
#include "vexmoor/rt/wake_up.hpp"
#include "vexmoor/wire.hpp"
#include "vexmoor/ws_protocol.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vexmoor {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// On the task's strand, by its concrete type: every operation's completion stays on it without
// re-wrapping the executor.
using Socket = asio::basic_stream_socket<tcp, rt::Strand>;
using Resolver = asio::ip::basic_resolver<tcp, rt::Strand>;
using CloseTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                              asio::wait_traits<std::chrono::steady_clock>, rt::Strand>;

// Keep-alive probes and a user time-out: a connection over a path that no longer carries packets
// ends with "Connection timed out" instead of waiting for the next frame for ever.
void notice_dead_paths(Socket& socket, std::chrono::milliseconds timeout, error_code& ec)
{
    const auto seconds = [](std::chrono::seconds s) { return static_cast<int>(s.count()); };
    const int on = 1;
    const int idle = seconds(ws_keepalive_idle);
    const int interval = seconds(ws_keepalive_interval);
    const auto user_timeout = static_cast<unsigned>(timeout.count());
    const int fd = socket.native_handle();
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) != 0)
        ec = error_code(errno, asio::error::get_system_category());
}

// What a failed connection attempt says of the relay: no answer at all, a refused key (the relay
// answers the upgrade with 401 or 403), or an answer that went wrong otherwise.
LinkCause cause_of_connect_failure(const error_code& ec, unsigned refused_with)
{
    if (ec == websocket::error::upgrade_declined)
        return refused_with == 401 || refused_with == 403 ? LinkCause::key_refused : LinkCause::failed;
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data || ec == asio::error::no_recovery || ec == asio::error::not_found ||
        ec == asio::error::connection_refused || ec == asio::error::timed_out ||
        ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
        ec == asio::error::network_down)
        return LinkCause::unreachable;
    return LinkCause::failed;
}

// One asynchronous operation, seen by the task as a pollable source.
struct Completion {
    bool started = false;
    bool done = false;
    error_code ec;

    [[nodiscard]] bool ready() const { return done; }
    void start()
    {
        started = true;
        done = false;
        ec = {};
    }
};

// One connection to the relay, over plain TCP or TLS. The completion handlers hold it, so it
// stays alive until its last operation has finished, however early the task lets go of it.
class Link {
public:
    virtual ~Link() = default;

    virtual void start_connect(WsUrl url) = 0;
    virtual void start_read() = 0;
    // One text frame at a time; the link keeps the text until the write has finished.
    virtual void start_send(std::string text) = 0;
    virtual void start_close() = 0;
    // Shuts the socket down and closes it: every pending operation ends, nothing more is sent.
    virtual void shutdown() = 0;

    Completion connect;
    std::string connect_error;
    unsigned refused_with = 0; // the HTTP status of a refused upgrade
    std::chrono::milliseconds dead_path_timeout = ws_dead_path_timeout;
    std::chrono::milliseconds close_wait = ws_close_wait;
    Completion read;
    bool read_text = false;
    beast::flat_buffer buffer;
    Completion send;
    Completion close;

protected:
    explicit Link(rt::WakeUp wake) : wake_(std::move(wake)) {}
    void finish(Completion& op, error_code ec)
    {
        op.done = true;
        op.ec = ec;
        wake_.notify();
    }

private:
    rt::WakeUp wake_;
};

template <class NextLayer>
class StreamLink final : public Link, public std::enable_shared_from_this<StreamLink<NextLayer>> {
public:
    template <class... Args>
    StreamLink(rt::WakeUp wake, const rt::Strand& strand, Args&&... args)
        : Link(std::move(wake)), resolver_(strand), ws_(strand, std::forward<Args>(args)...),
          close_wait_(strand)
    {}

    void start_connect(WsUrl url) override
    {
        connect.start();
        asio::co_spawn(resolver_.get_executor(), run_connect(this->shared_from_this(), std::move(url)),
                       asio::detached);
    }

    void start_read() override
    {
        read.start();
        ws_.async_read(buffer, [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->read_text = self->ws_.got_text();
            self->close_wait_.cancel();
            self->finish(self->read, self->close_wait_over_ ? beast::error::timeout : ec);
        });
    }

    void start_close() override
    {
        close.start();
        ws_.async_close(websocket::close_reason{},
                        [self = this->shared_from_this()](error_code ec) { self->finish(self->close, ec); });
    }

    void start_send(std::string text) override
    {
        send.start();
        outgoing_ = std::move(text);
        ws_.async_write(
            asio::buffer(outgoing_),
            [self = this->shared_from_this()](error_code ec, std::size_t) { self->finish(self->send, ec); });
    }

    void shutdown() override
    {
        error_code ignored;
        shut_ = true;
        resolver_.cancel();
        auto& socket = beast::get_lowest_layer(ws_);
        // Ends the TCP connection even where another descriptor still refers to the socket.
        socket.shutdown(Socket::shutdown_both, ignored);
        socket.close(ignored);
        close_wait_.cancel();
    }

private:
    static constexpr bool tls = std::is_same_v<NextLayer, ssl::stream<Socket>>;

    static Awaitable<void> run_connect(std::shared_ptr<StreamLink> self, WsUrl url)
    {
        error_code ec;
        std::string detail;
        co_await self->handshake(url, ec, detail);
        self->connect_error = detail.empty() ? ec.message() : fmt::format("{} ({})", ec.message(), detail);
        self->finish(self->connect, ec);
    }

    Awaitable<void> handshake(const WsUrl& url, error_code& ec, std::string& detail)
    {
        auto use = asio::redirect_error(asio::use_awaitable, ec);
        auto endpoints = co_await resolver_.async_resolve(url.host, url.port, use);
        if (ec)
            co_return;
        auto& socket = beast::get_lowest_layer(ws_);
        co_await connect_any(socket, endpoints, ec);
        if (ec)
            co_return;
        // Small frames (pongs above all) must not wait for the Nagle timer.
        socket.set_option(tcp::no_delay(true), ec);
        if (ec)
            co_return;
        if constexpr (tls) {
            if (!verify_peer_name(url.host, ec))
                co_return;
            co_await ws_.next_layer().async_handshake(ssl::stream_base::client, use);
            if (ec) {
                const long verdict = SSL_get_verify_result(ws_.next_layer().native_handle());
                if (verdict != X509_V_OK)
                    detail = X509_verify_cert_error_string(verdict);
                co_return;
            }
        }
        ws_.read_message_max(ws_max_message_bytes);
        ws_.auto_fragment(false);
        ws_.text(true); // the client only ever sends text
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close)
                on_relay_close();
        });
        websocket::response_type response;
        co_await ws_.async_handshake(response, url.host_header, url.target, use);
        if (ec == websocket::error::upgrade_declined) {
            refused_with = response.result_int();
            detail = fmt::format("HTTP {} {}", response.result_int(), std::string_view(response.reason()));
        }
    }

    // Tries the resolved addresses in turn, each with a socket of its own opened close-on-exec.
    Awaitable<void> connect_any(Socket& socket, const Resolver::results_type& endpoints, error_code& ec)
    {
        ec = asio::error::not_found;
        for (const auto& entry : endpoints) {
            error_code ignored;
            socket.close(ignored);
            if (shut_) {
                ec = asio::error::operation_aborted;
                co_return;
            }
            open_close_on_exec(socket, entry.endpoint().protocol(), ec);
            if (!ec)
                notice_dead_paths(socket, this->dead_path_timeout, ec);
            if (ec)
                continue;
            co_await socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
            if (!ec)
                co_return;
        }
    }

    // The certificate must name the URL's host: an IP literal as an address, anything else as a
    // DNS name, which also goes out as SNI.
    bool verify_peer_name(const std::string& host, error_code& ec) requires tls
    {
        SSL* handle = ws_.next_layer().native_handle();
        error_code parse_error;
        asio::ip::make_address(host, parse_error);
        const bool ok = parse_error
                            ? SSL_set_tlsext_host_name(handle, host.c_str()) == 1 &&
                                  SSL_set1_host(handle, host.c_str()) == 1
                            : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1;
        if (!ok)
            ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
        return ok;
    }

    // The relay's Close is answered, and then the read waits for the relay to end the connection.
    // One that keeps it open is given the close wait, as the answer to our own Close is.
    void on_relay_close()
    {
        close_wait_.expires_after(this->close_wait);
        close_wait_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (ec || !self->read.started || self->read.done)
                return;
            self->close_wait_over_ = true;
            self->shutdown();
        });
    }

    Resolver resolver_;
    websocket::stream<NextLayer> ws_;
    std::string outgoing_;
    bool shut_ = false; // shutdown() was called: no new socket is opened
    CloseTimer close_wait_;
    bool close_wait_over_ = false;
};

std::shared_ptr<Link> make_link(const WsUrl& url, const rt::WakeUp& wake, const rt::Strand& strand,
                                std::optional<ssl::context>& tls_context)
{
    if (!url.tls)
        return std::make_shared<StreamLink<Socket>>(wake, strand);
    if (!tls_context) {
        tls_context.emplace(ssl::context::tls_client);
        tls_context->set_default_verify_paths();
        tls_context->set_verify_mode(ssl::verify_peer);
    }
    return std::make_shared<StreamLink<ssl::stream<Socket>>>(wake, strand, *tls_context);
}

// The connection attempt that failed before any socket existed (a malformed URL).
struct FailedAttempt {
    [[nodiscard]] bool ready() const { return true; }
};

std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& buffer)
{
    auto data = buffer.cdata();
    return {static_cast<const std::uint8_t*>(data.data()), data.size()};
}

std::string_view text_of(const beast::flat_buffer& buffer)
{
    auto data = buffer.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
}

// Sends the Close frame and waits for the relay's answer, but no longer than the link's close wait.
Awaitable<void> close_with_frame(Link& link, const rt::WakeUp& wake, const Executor& executor)
{
    link.start_close();
    rt::Deadline limit(executor, link.close_wait, wake);
    co_await rt::first_ready(wake, link.close, limit);
}

// A wait on the stop and one operation looks at the stop first.
enum Source : std::size_t { stop_source, operation_source };
// The reconnect wait looks at these two in no order of priority.
enum ReconnectSource : std::size_t { reconnect_timer_source, reconnect_stop_source };

class WsTask {
public:
    WsTask(WsTaskParams params, Executor executor, rt::Strand strand)
        : params_(std::move(params)), link_(std::move(params_.report_link), redact_url(params_.url)),
          executor_(std::move(executor)), strand_(std::move(strand)), log_(log::get(log::ws_client)),
          rng_(std::random_device{}())
    {
        params_.stop_rx.watch(wake_);
    }

    Awaitable<void> run()
    {
        for (;;) {
            if (params_.stop_rx.value()) {
                log_->info("L2 WS task: shutdown before connect for {}", params_.symbol);
                co_return;
            }
            link_.connecting();
            auto link = co_await connect();
            if (link) {
                auto ended = co_await serve(*link);
                link->shutdown();
                gaps_.flush();
                if (ended == ConnectionEnd::task_ended)
                    co_return;
                if (ended == ConnectionEnd::retry_now)
                    continue;
            } else if (stopped_during_connect_) {
                co_return;
            }
            log_->info("L2 WS disconnected for {}, reconnecting in {}...", params_.symbol,
                       delay_text(params_.reconnect_delay));
            link_.down(ended_.cause, std::exchange(ended_.error, {}), params_.reconnect_delay);
            if (co_await stop_before_timer())
                co_return;
        }
    }

private:
    enum class ConnectionEnd { task_ended, disconnected, retry_now };

    // An open connection, or none after a failure (logged) or a stop (stopped_during_connect_).
    Awaitable<std::shared_ptr<Link>> connect()
    {
        auto url = parse_ws_url(params_.url);
        if (!url) {
            // Still a wait: a stop that is already pending wins over the failure.
            const FailedAttempt failed;
            if (co_await rt::first_ready(wake_, params_.stop_rx, failed) == stop_source) {
                log_->info("L2 WS task: shutdown during connect for {}", params_.symbol);
                stopped_during_connect_ = true;
                co_return nullptr;
            }
            log_->warn("L2 WS connect failed ({}): {}", redact_url(params_.url), url.error());
            ended_ = {LinkCause::failed, url.error()};
            co_return nullptr;
        }
        auto link = make_link(*url, wake_, strand_, tls_context_);
        link->dead_path_timeout = params_.dead_path_timeout;
        link->close_wait = params_.close_wait;
        link->start_connect(std::move(*url));
        if (co_await rt::first_ready(wake_, params_.stop_rx, link->connect) == stop_source) {
            link->shutdown();
            log_->info("L2 WS task: shutdown during connect for {}", params_.symbol);
            stopped_during_connect_ = true;
            co_return nullptr;
        }
        if (link->connect.ec) {
            link->shutdown();
            log_->warn("L2 WS connect failed ({}): {}", redact_url(params_.url), link->connect_error);
            ended_ = {cause_of_connect_failure(link->connect.ec, link->refused_with), link->connect_error};
            co_return nullptr;
        }
        co_return link;
    }

    Awaitable<ConnectionEnd> serve(Link& link)
    {
        link.start_send(subscribe_frame(params_.symbol));
        if (co_await stopped_first(link.send))
            co_return co_await shut_down(link);
        if (link.send.ec) {
            log_->warn("L2 WS subscribe send failed: {}", link.send.ec.message());
            link_.down(LinkCause::failed, link.send.ec.message(), params_.reconnect_delay);
            co_return co_await stop_before_timer() ? ConnectionEnd::task_ended : ConnectionEnd::retry_now;
        }
        if (params_.luld_enabled) {
            link.start_send(luld_subscribe_frame(params_.symbol));
            if (co_await stopped_first(link.send))
                co_return co_await shut_down(link);
            if (link.send.ec)
                log_->warn("L2 WS LULD subscribe send failed: {}", link.send.ec.message());
        }
        log_->info("L2 WS connected, subscribed to {}{}", params_.symbol,
                   params_.luld_enabled ? " (with LULD)" : "");
        link_.live();
        std::uint64_t last_seq = 0;

        for (;;) {
            if (!link.read.started)
                link.start_read();
            if (co_await rt::first_ready(wake_, params_.stop_rx, link.read) == stop_source) {
                if (params_.stop_rx.read_or_gone())
                    co_return co_await shut_down(link);
                continue;
            }
            link.read.started = false;
            if (link.read.ec) {
                // A Close frame from the relay, or the stream's end, is an orderly end.
                ended_ = {LinkCause::lost, {}};
                if (link.read.ec != websocket::error::closed && link.read.ec != asio::error::eof) {
                    log_->error("L2 WS error: {}", link.read.ec.message());
                    ended_.error = link.read.ec.message();
                }
                co_return ConnectionEnd::disconnected;
            }
            bool stopped = false;
            bool lost_consumer = false;
            if (link.read_text) {
                stopped = co_await on_text(link);
            } else if (auto envelope = decode_binary(link)) {
                check_seq_gap(envelope->seq, last_seq, SeqGapClient::WebSocket, gaps_);
                lost_consumer = co_await dispatch_l2_message(std::move(envelope->message), params_.senders);
            }
            link.buffer.consume(link.buffer.size());
            if (stopped)
                co_return co_await shut_down(link);
            if (lost_consumer) {
                log_->debug("Receiver dropped, closing WS");
                co_await close_with_frame(link, wake_, executor_);
                co_return ConnectionEnd::task_ended;
            }
        }
    }

    // True when the stop came while the pong was being sent.
    Awaitable<bool> on_text(Link& link)
    {
        const auto text = text_of(link.buffer);
        switch (classify_text_frame(text)) {
        case TextFrameKind::ping:
            link.start_send(std::string(pong_frame));
            co_return co_await stopped_first(link.send); // a failure shows at the next read
        case TextFrameKind::status:
            log_->debug("L2 WS status message: {}", text);
            break;
        case TextFrameKind::unknown:
            log_->debug("L2 WS unknown text message: {}", text);
            break;
        case TextFrameKind::not_json:
            break;
        }
        co_return false;
    }

    // The binary frame's envelope; nothing when it does not decode (logged, frame dropped).
    std::optional<L2Envelope> decode_binary(const Link& link)
    {
        auto envelope = decode_envelope(bytes_of(link.buffer));
        if (!envelope) {
            log_->debug("Failed to decode msgpack L2 message: {}", envelope.error().text);
            return std::nullopt;
        }
        return std::move(*envelope);
    }

    // Waits for the operation unless the stop comes first: true on a stop. A relay that has
    // stopped reading holds a send for ever, so no send keeps the task from its stop.
    Awaitable<bool> stopped_first(const Completion& op)
    {
        for (;;) {
            const std::size_t first = co_await rt::first_ready(wake_, params_.stop_rx, op);
            if (first == operation_source)
                co_return false;
            if (params_.stop_rx.read_or_gone())
                co_return true;
        }
    }

    Awaitable<ConnectionEnd> shut_down(Link& link)
    {
        log_->info("L2 WS task: shutdown signal for {}, closing", params_.symbol);
        co_await close_with_frame(link, wake_, executor_);
        co_return ConnectionEnd::task_ended;
    }

    // The wait between connections, with no priority between the timer and the stop. True on a stop.
    Awaitable<bool> stop_before_timer()
    {
        rt::Deadline timer(executor_, params_.reconnect_delay, wake_);
        co_return co_await rt::any_ready(rng_, wake_, timer, params_.stop_rx) == reconnect_stop_source;
    }

    WsTaskParams params_;
    LinkReports link_;
    // Why the last connection (or attempt) ended, for the report after the disconnected line.
    struct Ended {
        LinkCause cause = LinkCause::failed;
        std::string error;
    } ended_;
    Executor executor_;
    rt::Strand strand_; // the same, by its own type
    std::shared_ptr<spdlog::logger> log_;
    RepeatedWarning gaps_{log_};
    rt::WakeUp wake_;
    std::minstd_rand rng_;
    std::optional<ssl::context> tls_context_;
    bool stopped_during_connect_ = false;
};

} // namespace

Awaitable<void> run_ws_task(WsTaskParams params)
{
    Executor executor = co_await asio::this_coro::executor;
    const auto* strand = executor.target<rt::Strand>();
    if (!strand)
        throw std::logic_error("run_ws_task runs on an rt::Strand, as every task does");
    WsTask task(std::move(params), executor, *strand);
    co_await task.run();
}

} // namespace vexmoor
