#include "quic_handover.hpp"

#include "vexmoor/log.hpp"
#include "vexmoor/quic_setup.hpp"
#include "vexmoor/quic_url.hpp"

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <string_view>

namespace vexmoor {

namespace {

// Payloads of a kind kept for one overlap: more than a connection's streams, and more datagrams
// than the successor's receive buffer holds while it waits.
constexpr std::size_t overlap_kept = 65'536;
// Successor payloads compared beyond as many as were handed on: room for new messages that
// overtake the last copies.
constexpr std::uint64_t compare_slack = 256;
// The successor is dialled when this share of the connection's streams is left.
constexpr std::uint64_t margin_divisor = 4;

std::size_t hash_of(std::span<const std::uint8_t> payload)
{
    return std::hash<std::string_view>{}({reinterpret_cast<const char*>(payload.data()), payload.size()});
}

// Takes one of `hash` out of the counts; whether there was one.
bool take_one(std::unordered_map<std::size_t, std::uint32_t>& counts, std::size_t hash)
{
    const auto found = counts.find(hash);
    if (found == counts.end())
        return false;
    if (--found->second == 0)
        counts.erase(found);
    return true;
}

// A connection's set-up up to its subscription, as the first connection of the task makes it.
Awaitable<std::expected<QuicSession, std::string>> open_session(const QuicDialParams& target)
{
    const auto log = log::get(log::quic_client);
    const auto remote = parse_quic_url(target.quic_url);
    if (!remote)
        co_return std::unexpected(remote.error());
    const Executor executor = co_await asio::this_coro::executor;
    auto connection = quic_connect(executor, *remote, target.trust, target.transport);
    if (!connection)
        co_return std::unexpected(connection.error());
    if (const auto established = co_await connection->established(); !established)
        co_return std::unexpected(established.error().text);
    log->info("L2 QUIC: connected to {}", quic::format_endpoint(remote->remote));
    auto control =
        co_await quic_auth_and_subscribe(*connection, target.api_key, target.symbol, target.luld_enabled);
    if (!control)
        co_return std::unexpected(control.error());
    log->info("L2 QUIC: authenticated and subscribed to {}{}", target.symbol,
              target.luld_enabled ? " (with LULD)" : "");
    co_return QuicSession{std::move(*connection), std::move(*control)};
}

Awaitable<void> dial(QuicDialParams target, rt::Sender<std::expected<QuicSession, std::string>> result)
{
    auto session = co_await open_session(target);
    (void)co_await result.send(std::move(session));
}

} // namespace

// ---- OverlapFilter -------------------------------------------------------------------------

void OverlapFilter::handed_on(Kind kind, std::span<const std::uint8_t> payload)
{
    auto& payloads = kinds_[static_cast<std::size_t>(kind)];
    const std::size_t hash = hash_of(payload);
    ++payloads.handed_on[hash];
    payloads.order.push_back(hash);
    if (payloads.order.size() > overlap_kept) {
        take_one(payloads.handed_on, payloads.order.front());
        payloads.order.pop_front();
    }
}

void OverlapFilter::start_comparing()
{
    for (auto& payloads : kinds_) {
        payloads.compare_left = payloads.order.size() + compare_slack;
        payloads.compared = std::move(payloads.handed_on);
        payloads.handed_on.clear();
        payloads.order.clear();
    }
}

bool OverlapFilter::is_repeat(Kind kind, std::span<const std::uint8_t> payload)
{
    auto& payloads = kinds_[static_cast<std::size_t>(kind)];
    if (payloads.compare_left == 0)
        return false;
    const bool repeat = take_one(payloads.compared, hash_of(payload));
    if (--payloads.compare_left == 0 || payloads.compared.empty()) {
        payloads.compare_left = 0;
        payloads.compared.clear();
    }
    return repeat;
}

// ---- QuicHandover --------------------------------------------------------------------------

QuicHandover::QuicHandover(const QuicTaskParams& params, Executor executor, const rt::WakeUp& wake)
    : target_{.symbol = params.symbol,
              .quic_url = params.quic_url,
              .api_key = params.api_key,
              .luld_enabled = params.luld_enabled,
              .trust = params.trust,
              .transport = params.transport},
      // The pool under the task's strand: the successor gets a strand of its own (and its packets
      // one of theirs) rather than one nested in the task's.
      executor_(rt::pool_of(executor)), wake_(wake)
{}

QuicHandover::~QuicHandover()
{
    if (dialling_)
        dialling_->abort();
}

void QuicHandover::after_stream(const quic::Connection& current)
{
    if (under_way() || dial_failed_ ||
        current.uni_streams_left() > target_.transport.max_uni_streams_per_connection / margin_divisor)
        return;
    auto [result_tx, result_rx] = rt::make_channel<DialResult>(1);
    result_rx.watch(wake_);
    dialled_ = std::move(result_rx);
    dialling_ = rt::Task::spawn(executor_, dial(target_, std::move(result_tx)));
}

bool QuicHandover::ready() const
{
    if (dialled_)
        return dialled_->ready();
    return next_ && current_spent_;
}

QuicHandover::Outcome QuicHandover::take()
{
    Outcome outcome;
    if (dialled_) {
        auto result = dialled_->try_recv();
        if (!result && result.error() == rt::RecvError::empty)
            return outcome;
        dialled_.reset();
        dialling_.reset(); // it has handed over its result and ends by itself
        if (result && *result) {
            next_ = std::move(**result);
            next_->connection.watch(wake_);
        } else {
            dial_failed_ = true;
            outcome.dial_error =
                result ? result->error() : std::string("the successor's set-up was cut short");
            return outcome;
        }
    }
    if (next_ && current_spent_) {
        outcome.take_over = std::move(next_);
        next_.reset();
        filter_.start_comparing();
        current_spent_ = false;
        dial_failed_ = false;
    }
    return outcome;
}

bool QuicHandover::is_repeat(OverlapFilter::Kind kind, std::span<const std::uint8_t> payload)
{
    const bool repeat = filter_.is_repeat(kind, payload);
    if (!repeat && under_way())
        filter_.handed_on(kind, payload);
    return repeat;
}

void QuicHandover::close(std::uint64_t code, std::string_view reason)
{
    if (next_)
        next_->connection.close(code, reason);
}

Awaitable<void> QuicHandover::end_dial()
{
    if (!dialling_)
        co_return;
    dialling_->abort();
    co_await dialling_->join();
    dialling_.reset();
}

} // namespace vexmoor
