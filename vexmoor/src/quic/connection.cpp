/*
 * Provides coroutine handles over a shared QUIC connection core. Connection, SendStream and
 * RecvStream each hold the core, and the streams also hold their per-stream state. Each waiting
 * operation calls a non-blocking try_ method on the core until it yields a result, and between
 * tries it registers a WakeUp with the core and sleeps until the core reports a change. Endpoint
 * binds a UDP socket on a strand of its own, and its connect consumes the endpoint to start the
 * core.
 */
#include "vexmoor/quic/connection.hpp"

#include "close_on_exec.hpp"
#include "quic/core.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <type_traits>

namespace vexmoor::quic {

namespace {

// One wait on the connection: a WakeUp watching the core while the wait lasts.
class Watching {
public:
    // Registration lasts exactly as long as this object, because the destructor removes it, and
    // copying is deleted so it cannot be removed twice.
    explicit Watching(std::shared_ptr<detail::Core> core) : core_(std::move(core))
    {
        core_->watch(wake_.state());
    }
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;
    ~Watching() { core_->unwatch(wake_.state()); }

    [[nodiscard]] Awaitable<void> wait() const { return wake_.wait(); }

private:
    std::shared_ptr<detail::Core> core_;
    rt::WakeUp wake_;
};

// Repeats `step` until it yields a result, waiting for a change of the connection in between.
// Watching starts before the look that precedes a wait, so no change in between is missed.
template <class Step>
auto wait_for(std::shared_ptr<detail::Core> core, Step step)
    -> Awaitable<typename std::invoke_result_t<Step&>::value_type>
{
    // A result that is already there costs no watch and unwatch on the core.
    if (auto result = step())
        co_return std::move(*result);
    Watching watching(std::move(core));
    for (;;) {
        if (auto result = step())
            co_return std::move(*result);
        // Any change of the connection wakes this wait, so the step is tried again, and the loop
        // goes round once more if the change was about something else.
        co_await watching.wait();
    }
}

} // namespace

bool Source::ready() const
{
    return core_->ready(kind_);
}

// ---- SendStream ----------------------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::StreamState> stream)
    : core_(std::move(core)), stream_(std::move(stream))
{}

std::int64_t SendStream::id() const
{
    return stream_->id;
}

Awaitable<std::expected<void, Error>> SendStream::write_all(std::span<const std::uint8_t> bytes)
{
    auto queued = core_->queue_write(*stream_, bytes);
    if (!queued)
        co_return std::unexpected(queued.error());
    const std::uint64_t offset = *queued;
    // queue_write returns the stream's total queued bytes after this write, so the write is done
    // once tx_written reaches that offset, e.g. 100 bytes queued before plus 50 now waits for 150.
    co_return co_await wait_for(core_, [&] { return core_->write_done(*stream_, offset); });
}

Awaitable<std::expected<void, Error>> SendStream::write_all(std::string_view text)
{
    // The text is viewed as bytes without copying; the call copies them into the stream's queue
    // before its first wait.
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// ---- RecvStream ----------------------------------------------------------------------------

RecvStream::RecvStream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::StreamState> stream)
    : core_(std::move(core)), stream_(std::move(stream))
{}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept
{
    // The stream held so far is handed back to the core before this object takes over the other's;
    // the moved-from object is left with a null core, so its own release does nothing.
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
        stream_ = std::move(other.stream_);
    }
    return *this;
}

RecvStream::~RecvStream()
{
    release();
}

void RecvStream::release()
{
    // A moved-from or already released object has a null core and skips the call, and the resets
    // make a second release a no-op.
    if (core_)
        core_->release_recv(*stream_);
    core_.reset();
    stream_.reset();
}

std::int64_t RecvStream::id() const
{
    return stream_->id;
}

Awaitable<std::expected<void, Error>> RecvStream::read_exact(std::span<std::uint8_t> out)
{
    std::size_t done = 0;
    // `done` lives in the coroutine frame and carries progress across retries, so bytes copied
    // before a wait are never copied again.
    co_return co_await wait_for(core_, [&] { return core_->try_read(*stream_, out, done); });
}

// ---- Connection ----------------------------------------------------------------------------

Connection::~Connection() = default; // the core closes an open connection when its last handle goes

void Connection::watch(const rt::WakeUp& wake)
{
    // The core keeps only a weak reference, so this registration is dropped once the WakeUp's
    // state is gone, even without an unwatch.
    core_->watch(wake.state());
}

Awaitable<std::expected<void, Error>> Connection::established()
{
    co_return co_await wait_for(core_, [&] { return core_->try_established(); });
}

Awaitable<std::expected<BidiStream, Error>> Connection::open_bidi()
{
    auto opened = co_await wait_for(core_, [&] { return core_->try_open_bidi(); });
    if (!opened)
        co_return std::unexpected(opened.error());
    // Both halves share one stream state, so the send and receive sides see the same stream.
    co_return BidiStream{SendStream(core_, *opened), RecvStream(core_, *opened)};
}

Awaitable<std::expected<Bytes, Error>> Connection::recv_datagram()
{
    co_return co_await wait_for(core_, [&] { return core_->try_recv_datagram(); });
}

std::optional<std::expected<Bytes, Error>> Connection::try_recv_datagram()
{
    return core_->try_recv_datagram();
}

Awaitable<std::expected<RecvStream, Error>> Connection::accept_uni()
{
    auto accepted = co_await wait_for(core_, [&] { return core_->try_accept_uni(); });
    if (!accepted)
        co_return std::unexpected(accepted.error());
    co_return RecvStream(core_, std::move(*accepted));
}

std::uint64_t Connection::uni_streams_left() const
{
    return core_->uni_streams_left();
}

void Connection::close(std::uint64_t code, std::string_view reason)
{
    core_->close(code, reason);
}

// ---- Endpoint ------------------------------------------------------------------------------

Endpoint::Endpoint(std::unique_ptr<detail::Socket> socket) : socket_(std::move(socket)) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;
Endpoint::~Endpoint() = default;

namespace {

// Packets are handled on a strand of their own, never on the task's, so that a task busy
// elsewhere (or blocked) does not hold up acknowledgements and flow control.
Executor io_strand(const Executor& executor)
{
    using Pool = asio::io_context::executor_type;
    // An existing strand is unwrapped to its inner executor so the new strand is a sibling of the
    // task's strand, not one nested inside it.
    if (const auto* pool = executor.target<Pool>())
        return asio::make_strand(*pool);
    if (const auto* strand = executor.target<asio::strand<Pool>>())
        return asio::make_strand(strand->get_inner_executor());
    if (const auto* strand = executor.target<asio::strand<Executor>>())
        return asio::make_strand(strand->get_inner_executor());
    return asio::make_strand(executor);
}

} // namespace

std::expected<Endpoint, Error> Endpoint::bind(const Executor& executor, const asio::ip::udp::endpoint& local)
{
    const Executor strand = io_strand(executor);
    // Creating the socket on the strand makes its completion handlers run there.
    asio::ip::udp::socket socket(strand);
    boost::system::error_code ec;
    open_close_on_exec(socket, local.protocol(), ec);
    // Binding is attempted only if opening succeeded, so one error code reports whichever step
    // failed.
    if (!ec)
        socket.bind(local, ec);
    if (ec)
        return std::unexpected(Error{ErrorKind::system, fmt::format("cannot bind a UDP socket to {}: {}",
                                                                    format_endpoint(local), ec.message())});
    return Endpoint(std::make_unique<detail::Socket>(strand, std::move(socket)));
}

asio::ip::udp::endpoint Endpoint::local_endpoint() const
{
    boost::system::error_code ignored;
    // Errors are ignored, so a failed lookup returns whatever endpoint asio gives back with the
    // error.
    return socket_->socket.local_endpoint(ignored);
}

std::expected<Connection, Error> Endpoint::connect(const asio::ip::udp::endpoint& remote,
                                                   std::string_view server_name,
                                                   const ClientConfig& config) &&
{
    // The method works on an rvalue and moves the socket into the core, so the Endpoint holds no
    // socket afterwards.
    auto core = detail::Core::start(std::move(socket_), remote, server_name, config);
    if (!core)
        return std::unexpected(core.error());
    return Connection(std::move(*core));
}

} // namespace vexmoor::quic
