// The Beast server of the simulator. Beast lives only in this file: it compiles slowly.
// Aggregates and closures that own what they hold are named before they are awaited; a closure
// that captures only by reference may stand in a co_await (CONTRIBUTING.md, "Coroutines and g++ 12").
#include "ws_server.hpp"

#include "demo_market.hpp"
#include "msgpack_writer.hpp"

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace relay_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
template <class T = void>
using Awaitable = asio::awaitable<T>;

// The text payloads in arrival order; pongs() below does the same for Pong payloads.
std::vector<std::string> WsConnectionRecord::texts() const
{
    std::vector<std::string> out;
    for (const auto& event : events)
        if (event.kind == WsEvent::Kind::text)
            out.push_back(event.data);
    return out;
}

std::vector<std::string> WsConnectionRecord::pongs() const
{
    std::vector<std::string> out;
    for (const auto& event : events)
        if (event.kind == WsEvent::Kind::pong)
            out.push_back(event.data);
    return out;
}

bool WsConnectionRecord::saw(WsEvent::Kind kind) const
{
    for (const auto& event : events)
        if (event.kind == kind)
            return true;
    return false;
}

namespace {

// Bounds how long an expect step and wait_close wait before giving up.
constexpr auto expect_limit = std::chrono::seconds(10);
// Frames are gathered until the chunk reaches this size and are then written in one call; the last
// frame may take it past the size.
constexpr std::size_t flood_chunk_bytes = 256 * 1024;

// The wait's error is ignored, so a cancelled timer just ends the pause early.
Awaitable<void> pause(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

Awaitable<void> pause_until(std::chrono::steady_clock::time_point at)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// One unmasked server frame: FIN, the opcode, the length, the payload.
void append_frame(std::vector<std::uint8_t>& out, std::uint8_t opcode, std::span<const std::uint8_t> payload)
{
    // FIN bit ORed with the opcode: a text frame (0x1) begins with 0x81. No mask bit, as server
    // frames are unmasked.
    out.push_back(static_cast<std::uint8_t>(0x80 | opcode));
    const auto size = payload.size();
    // Length forms: 100 bytes is one byte 100; 300 bytes is 126, 0x01, 0x2C; 70000 bytes is 127
    // followed by eight big-endian bytes.
    if (size < 126) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xffff) {
        out.push_back(126);
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.push_back(static_cast<std::uint8_t>(size));
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> shift));
    }
    out.insert(out.end(), payload.begin(), payload.end());
}

} // namespace

class WsServer::Impl {
public:
    // In demo mode there is no script, so demo_script_ supplies the handshake (accept) and the
    // reader setting, off when stop_reading.
    Impl(Options options, std::variant<WsScript, DemoOptions> behaviour)
        : options_(std::move(options)), behaviour_(std::move(behaviour))
    {
        if (const auto* demo = std::get_if<DemoOptions>(&behaviour_))
            demo_script_.reader = !demo->stop_reading;
    }

    // Sets up TLS, binds and listens, spawns the accept loop and only then starts the thread, so
    // the loop is queued before the context runs.
    std::expected<void, std::string> open()
    {
        if (options_.tls) {
            tls_.emplace(ssl::context::tls_server);
            error_code ec;
            tls_->use_certificate_chain_file(options_.tls->certificate_chain, ec);
            if (!ec)
                tls_->use_private_key_file(options_.tls->private_key, ssl::context::pem, ec);
            if (ec)
                return std::unexpected("TLS files: " + ec.message());
        }
        error_code ec;
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options_.port);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec)
            acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            acceptor_.bind(endpoint, ec);
        if (!ec)
            acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return std::unexpected("listen on 127.0.0.1:" + std::to_string(options_.port) + ": " +
                                   ec.message());
        // Read back from the socket, so a requested port of 0 reports the port actually bound.
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(context_, accept_loop(), asio::detached);
        // One thread runs every coroutine; records_ still needs the mutex because accessors run on
        // other threads.
        thread_ = std::thread([this] { context_.run(); });
        return {};
    }

    ~Impl()
    {
        // stop() makes run() return so the join finishes even while connections are still open.
        context_.stop();
        if (thread_.joinable())
            thread_.join();
    }

    std::uint16_t port() const { return port_; }
    std::size_t accepted() const { return accepted_.load(); }

    // A copy taken under the lock, so the caller reads it without racing the server thread.
    std::vector<WsConnectionRecord> records() const
    {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    // A record slot is reserved before the connection's coroutine starts, so records_[index] is
    // valid in every later call; an accept error ends the loop.
    Awaitable<void> accept_loop()
    {
        for (;;) {
            error_code ec;
            tcp::socket socket =
                co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                index = records_.size();
                records_.emplace_back();
            }
            // Counts every accepted socket, including ones whose handshake later fails.
            ++accepted_;
            // An error from no_delay is ignored; the next iteration starts with a fresh error
            // code.
            socket.set_option(tcp::no_delay(true), ec);
            if (tls_)
                asio::co_spawn(context_, serve_tls(std::move(socket), index), asio::detached);
            else
                asio::co_spawn(context_, serve(std::move(socket), index), asio::detached);
        }
    }

    // A failed TLS handshake is recorded as a failure and ends the connection; otherwise serve
    // runs over the encrypted stream.
    Awaitable<void> serve_tls(tcp::socket socket, std::size_t index)
    {
        ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
        error_code ec;
        co_await stream.async_handshake(ssl::stream_base::server,
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return fail(index, "TLS handshake: " + ec.message());
        co_await serve(std::move(stream), index);
    }

    template <class Stream>
    Awaitable<void> serve(Stream stream, std::size_t index)
    {
        // In script mode, connection i gets script i, clamped; demo connections share
        // demo_script_.
        const auto& script = std::holds_alternative<WsScript>(behaviour_)
                                 ? std::get<WsScript>(behaviour_).for_connection(index)
                                 : demo_script_;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        error_code ec;
        // The HTTP request is read first, so that target and headers are recorded and refuse or
        // hang can act before any upgrade; a read error ends quietly, with no failure recorded.
        co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        {
            std::lock_guard lock(mutex_);
            auto& record = records_[index];
            record.target = std::string(request.target());
            for (const auto& field : request)
                record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        if (script.handshake == WsConnectionScript::Handshake::refuse) {
            http::response<http::string_body> response{http::status::forbidden, request.version()};
            response.set(http::field::connection, "close");
            response.body() = "refused";
            response.prepare_payload();
            co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
            // Closes the TCP socket directly, even under TLS, without a TLS shutdown.
            beast::get_lowest_layer(stream).close(ec);
            co_return;
        }
        if (script.handshake == WsConnectionScript::Handshake::hang) {
            // Hold the connection without an answer until the client goes.
            std::array<char, 256> scratch{};
            // Reads and discards until an error, such as end of stream when the client goes.
            while (!ec)
                co_await beast::get_lowest_layer(stream).async_read_some(
                    asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
            co_return;
        }

        // Shared because read_loop holds the stream alongside this coroutine.
        auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
        ws->read_message_max(64 * 1024 * 1024);
        // Beast calls this during reads, so Pings and Pongs are recorded only while some read is
        // in progress; Close is recorded by read_loop.
        ws->control_callback([this, index](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping)
                record(index, {WsEvent::Kind::ping, std::string(payload)});
            else if (kind == websocket::frame_type::pong)
                record(index, {WsEvent::Kind::pong, std::string(payload)});
        });
        // Given the request already read, so the upgrade is not read a second time.
        co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return fail(index, "WebSocket accept: " + ec.message());
        {
            std::lock_guard lock(mutex_);
            records_[index].upgraded = true;
        }
        if (script.reader) {
            // A separate coroutine, so reading goes on while the steps run on the same thread.
            asio::co_spawn(context_, read_loop(ws, index), asio::detached);
        } else {
            // Nothing is read: with a small receive buffer the client meets the full connection
            // soon, not after megabytes.
            error_code ignored;
            beast::get_lowest_layer(*ws).set_option(asio::socket_base::receive_buffer_size(4096), ignored);
        }
        // After the steps or the demo, the loop below polls every 20 ms for the end event; without
        // a reader no end is recorded, so only stopping the context ends it.
        if (std::holds_alternative<DemoOptions>(behaviour_))
            co_await serve_demo(*ws, index, std::get<DemoOptions>(behaviour_));
        else
            co_await run_steps(*ws, index, script);
        // Stay until the client goes (or, without a reader, until the server stops).
        while (!ended(index))
            co_await pause(std::chrono::milliseconds(20));
    }

    // Records each message as text or binary. On an error it adds close when a Close frame ended
    // the connection (its last field true when that frame carried a code), and always adds end,
    // which ended() and wait_close look for.
    template <class Ws>
    Awaitable<void> read_loop(std::shared_ptr<Ws> ws, std::size_t index)
    {
        for (;;) {
            beast::flat_buffer buffer;
            error_code ec;
            co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == websocket::error::closed)
                    record(index,
                           {WsEvent::Kind::close, {}, ws->reason().code != websocket::close_code::none});
                record(index, {WsEvent::Kind::end});
                co_return;
            }
            record(index, {ws->got_text() ? WsEvent::Kind::text : WsEvent::Kind::binary,
                           beast::buffers_to_string(buffer.data())});
        }
    }

    template <class Ws>
    Awaitable<void> run_steps(Ws& ws, std::size_t index, const WsConnectionScript& script)
    {
        // How many events of each kind the expect steps have already taken, so each expect matches
        // the next one in order.
        std::size_t texts_seen = 0;
        std::size_t pongs_seen = 0;
        for (const auto& step : script.steps) {
            error_code ec;
            auto use = asio::redirect_error(asio::use_awaitable, ec);
            switch (step.kind) {
            case WsStep::Kind::expect_text:
            case WsStep::Kind::expect_pong: {
                const bool text = step.kind == WsStep::Kind::expect_text;
                auto& seen = text ? texts_seen : pongs_seen;
                auto got = co_await next_of(index, text ? WsEvent::Kind::text : WsEvent::Kind::pong, seen);
                // A mismatch or a time-out is recorded, but the script goes on with the next step.
                if (!got)
                    fail(index, "expected \"" + step.text + "\", got nothing");
                else if (*got != step.text)
                    fail(index, "expected \"" + step.text + "\", got \"" + *got + "\"");
                break;
            }
            case WsStep::Kind::send_text:
                // Sets the frame type used by the following writes.
                ws.text(true);
                co_await ws.async_write(asio::buffer(step.text), use);
                break;
            case WsStep::Kind::send_binary:
                ws.binary(true);
                co_await ws.async_write(asio::buffer(step.data), use);
                break;
            case WsStep::Kind::send_raw:
                // Written beneath the WebSocket layer; under TLS the next layer is the TLS stream,
                // so the bytes are still encrypted.
                co_await asio::async_write(ws.next_layer(), asio::buffer(step.data), use);
                break;
            case WsStep::Kind::send_ping:
                co_await ws.async_ping(websocket::ping_data(step.text), use);
                break;
            case WsStep::Kind::sleep:
                co_await pause(step.duration);
                break;
            case WsStep::Kind::close:
                co_await ws.async_close(websocket::close_code::normal, use);
                break;
            case WsStep::Kind::drop:
                // A FIN, not a close: closing with the client's bytes still unread would send a
                // reset instead. The socket closes once the client has gone.
                beast::get_lowest_layer(ws).shutdown(asio::socket_base::shutdown_send, ec);
                break;
            case WsStep::Kind::flood_depth: {
                // A fresh market with a fixed name and seed for each step, so every flood_depth
                // step sends the same sequence.
                DemoMarket market("FLOOD", 7);
                co_await flood(
                    ws, step.count,
                    [&](auto& chunk) { append_frame(chunk, 0x2, encode_envelope(market.next_depth())); }, ec);
                break;
            }
            case WsStep::Kind::flood_text: {
                // The step's text, viewed as bytes; the same payload goes into every frame.
                const std::span text(reinterpret_cast<const std::uint8_t*>(step.text.data()),
                                     step.text.size());
                co_await flood(
                    ws, step.count, [&](auto& chunk) { append_frame(chunk, 0x1, text); }, ec);
                break;
            }
            case WsStep::Kind::wait_close:
                // Polls every 2 ms; after expect_limit it moves on without recording a failure.
                for (auto until = std::chrono::steady_clock::now() + expect_limit;
                     !ended(index) && std::chrono::steady_clock::now() < until;)
                    co_await pause(std::chrono::milliseconds(2));
                break;
            }
            // Only write and shutdown errors set ec; such an error ends the script, and expect
            // steps never set it.
            if (ec) {
                fail(index, "step failed: " + ec.message());
                co_return;
            }
        }
    }

    // `count` frames, each appended by `append_next`, written in large chunks.
    template <class Ws, class Append>
    Awaitable<void> flood(Ws& ws, std::size_t count, Append append_next, error_code& ec)
    {
        // Frames are built by append_frame and written to the layer below Beast. Example: 100000
        // frames of the 15-byte Ping text are 17 bytes each, 15421 frames per chunk (262157
        // bytes), so seven writes, the last with 7474 frames.
        std::vector<std::uint8_t> chunk;
        // Stops after the first failed write and leaves ec set for run_steps to report.
        for (std::size_t sent = 0; sent < count && !ec;) {
            chunk.clear();
            while (sent < count && chunk.size() < flood_chunk_bytes) {
                append_next(chunk);
                ++sent;
            }
            co_await asio::async_write(ws.next_layer(), asio::buffer(chunk),
                                       asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    // Waits for the subscribe frame. With stop_reading there is no read loop, so it reads the
    // frame itself; otherwise it takes it from the events read_loop records.
    template <class Ws>
    Awaitable<void> serve_demo(Ws& ws, std::size_t index, const DemoOptions& options)
    {
        std::size_t texts_seen = 0;
        std::optional<std::string> first;
        if (options.stop_reading)
            first = co_await read_text(ws, index);
        else
            first = co_await next_of(index, WsEvent::Kind::text, texts_seen);
        if (!first)
            co_return;
        auto subscribe = nlohmann::json::parse(*first, nullptr, false);
        // The first frame must be an object with action "subscribe" and a string symbol; anything
        // else is recorded as a failure and ends the demo.
        if (!subscribe.is_object() || subscribe.value("action", "") != "subscribe" ||
            !subscribe.value("symbol", nlohmann::json()).is_string())
            co_return fail(index, "demo: the first frame is not a subscribe: " + *first);
        const std::string symbol = subscribe["symbol"];
        // The seed is offset by the connection index, so each connection gets its own sequence
        // that repeats from run to run.
        DemoMarket market(symbol, options.seed + index);
        bool luld = false;
        error_code ec;
        auto use = asio::redirect_error(asio::use_awaitable, ec);
        // Encodes and writes one envelope as a binary frame, then tells on_demo_send, if it is
        // set.
        auto send = [&](const vexmoor::L2Envelope& envelope) -> Awaitable<void> {
            ws.binary(true);
            auto frame = encode_envelope(envelope);
            co_await ws.async_write(asio::buffer(frame), use);
            if (options_.on_demo_send)
                options_.on_demo_send(envelope);
        };
        // A Status text frame goes first, then the market's opening messages.
        ws.text(true);
        nlohmann::json status;
        status["type"] = "Status";
        status["message"] = "subscribed " + symbol;
        const std::string status_text = status.dump();
        co_await ws.async_write(asio::buffer(status_text), use);
        for (const auto& envelope : market.opening(false))
            co_await send(envelope);
        // On a fixed schedule, so that the rate holds however long each send takes; a late
        // message is sent at once, and the timer is only waited on when ahead of it.
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / std::max(options.messages_per_second, 0.1)));
        // Example: a rate of 20 gives a period of 50 ms; rates under 0.1 are raised to 0.1, a
        // period of 10 s.
        auto next_send = std::chrono::steady_clock::now();
        auto next_ping = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Ends on a write error or the client's end; with stop_reading no end is recorded, so only
        // a write error or stopping the context ends it.
        while (!ec && !ended(index)) {
            // Answer a LULD subscription with the current band.
            while (auto text = next_now(index, WsEvent::Kind::text, texts_seen)) {
                auto message = nlohmann::json::parse(*text, nullptr, false);
                if (message.is_object() && message.value("action", "") == "subscribe_luld" && !luld) {
                    luld = true;
                    co_await send(market.band());
                }
            }
            // Every 10 s, both a JSON Ping text frame and a WebSocket Ping control frame.
            if (std::chrono::steady_clock::now() >= next_ping) {
                next_ping += std::chrono::seconds(10);
                ws.text(true);
                co_await ws.async_write(asio::buffer(std::string_view(R"({"type":"Ping"})")), use);
                co_await ws.async_ping(websocket::ping_data("demo"), use);
            }
            const auto envelope = market.next(luld);
            co_await send(envelope);
            // The schedule advances by the period, not from the current time, so after a slow send
            // the next ones go out without waiting until the schedule is met again.
            next_send += period;
            if (next_send > std::chrono::steady_clock::now())
                co_await pause_until(next_send);
        }
    }

    // One frame read here, without a reader loop; recorded like the loop's.
    template <class Ws>
    Awaitable<std::optional<std::string>> read_text(Ws& ws, std::size_t index)
    {
        // Records the frame as text whatever its type, since got_text() is not checked here.
        beast::flat_buffer buffer;
        error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return std::nullopt;
        std::string text = beast::buffers_to_string(buffer.data());
        record(index, {WsEvent::Kind::text, text});
        co_return text;
    }

    // The next event of a kind after the `seen` ones already taken, waiting up to expect_limit.
    Awaitable<std::optional<std::string>> next_of(std::size_t index, WsEvent::Kind kind, std::size_t& seen)
    {
        // Polls every 2 ms and gives nullopt once expect_limit has passed.
        for (auto until = std::chrono::steady_clock::now() + expect_limit;
             std::chrono::steady_clock::now() < until;) {
            if (auto got = next_now(index, kind, seen))
                co_return got;
            co_await pause(std::chrono::milliseconds(2));
        }
        co_return std::nullopt;
    }

    // Returns the event of `kind` at position `seen`, counting from zero, and advances `seen`:
    // with text A, pong, text B and seen 1, it returns B and sets seen to 2.
    std::optional<std::string> next_now(std::size_t index, WsEvent::Kind kind, std::size_t& seen)
    {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& event : records_[index].events)
            if (event.kind == kind && count++ == seen) {
                ++seen;
                return event.data;
            }
        return std::nullopt;
    }

    bool ended(std::size_t index)
    {
        std::lock_guard lock(mutex_);
        return records_[index].saw(WsEvent::Kind::end);
    }

    // The hook runs after the lock is released, so its own work (the ws command takes its own
    // mutex and writes stdout) never holds mutex_.
    void record(std::size_t index, WsEvent event)
    {
        {
            std::lock_guard lock(mutex_);
            records_[index].events.push_back(event);
        }
        if (options_.on_event)
            options_.on_event(index, event);
    }

    void fail(std::size_t index, std::string what)
    {
        std::lock_guard lock(mutex_);
        records_[index].failures.push_back(std::move(what));
    }

    Options options_;
    std::variant<WsScript, DemoOptions> behaviour_;
    WsConnectionScript demo_script_{};
    // The hint of 1 matches the single thread that runs the context.
    asio::io_context context_{1};
    std::optional<ssl::context> tls_;
    // Declared after context_, so it is constructed from an io_context that already exists.
    tcp::acceptor acceptor_{context_};
    std::uint16_t port_ = 0;
    // Atomic because accepted() reads it from other threads without the mutex.
    std::atomic<std::size_t> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<WsConnectionRecord> records_;
    std::thread thread_;
};

// A server is returned only once open() has bound the port and started the thread; otherwise the
// error text is returned.
std::expected<std::unique_ptr<WsServer>, std::string>
WsServer::start(Options options, std::variant<WsScript, DemoOptions> behaviour)
{
    auto impl = std::make_unique<Impl>(std::move(options), std::move(behaviour));
    if (auto opened = impl->open(); !opened)
        return std::unexpected(opened.error());
    return std::make_unique<WsServer>(std::move(impl));
}

WsServer::WsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsServer::~WsServer() = default;

std::uint16_t WsServer::port() const
{
    return impl_->port();
}

std::vector<WsConnectionRecord> WsServer::connections() const
{
    return impl_->records();
}

std::size_t WsServer::accepted() const
{
    return impl_->accepted();
}

// Polls every 5 ms over fresh copies of the records; `done` is checked at least once, even with a
// limit of zero.
bool WsServer::wait_until(const std::function<bool(const std::vector<WsConnectionRecord>&)>& done,
                          std::chrono::milliseconds limit) const
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done(connections()))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace relay_sim
