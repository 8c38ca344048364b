// Datagrams per second through the whole QUIC client (run_quic_task: decode, sequence check,
// dispatch) into a draining depth consumer, against a bare receive loop on the same transport,
// in one run against the same simulated relay flooding depth envelopes on loopback.
//
//   quic_ingest_bench [datagrams]
#include "msgpack_writer.hpp"
#include "quic/server.hpp"
#include "session_channels.hpp"
#include "tls_test_ca.hpp"
#include "vexmoor/quic/connection.hpp"
#include "vexmoor/quic_client.hpp"
#include "vexmoor/quic_setup.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/select.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/rt/timer.hpp"

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

using namespace vexmoor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One depth envelope, about the size the relay sends.
relay_sim::Bytes depth_envelope()
{
    return relay_sim::encode_envelope({.seq = 1'000'000,
                                       .message = DepthMessage{.symbol = "AAPL",
                                                               .position = 3,
                                                               .operation = 1,
                                                               .side = "bid",
                                                               .price = 187.25,
                                                               .size = 300,
                                                               .exchange = "NSDQ"}});
}

struct Rate {
    std::uint64_t received = 0;
    double seconds = 0;
    [[nodiscard]] double per_second() const
    {
        return seconds > 0 ? static_cast<double>(received) / seconds : 0;
    }
};

// Counts arrivals from the first to the last, ending once nothing came for `quiet`.
class Counter {
public:
    void hit()
    {
        const auto now = Clock::now();
        if (received_++ == 0)
            first_ = now;
        last_ = now;
    }
    [[nodiscard]] Rate rate() const
    {
        return {received_, std::chrono::duration<double>(last_ - first_).count()};
    }
    [[nodiscard]] bool quiet_for(Clock::duration quiet) const
    {
        return received_ > 0 && Clock::now() - last_ > quiet;
    }

private:
    std::uint64_t received_ = 0;
    Clock::time_point first_, last_;
};

relay_sim::QuicServerOptions server_options()
{
    const auto& certs = test::TlsTestCa::get();
    return {.cert_file = certs.server_cert.string(), .key_file = certs.server_key.string()};
}

Rate bare_loop(rt::Runtime& runtime, std::uint64_t count)
{
    relay_sim::QuicRelayServer server(server_options(),
                                      {.steps = {relay_sim::Step::flood(depth_envelope(), count)}});
    return rt::block_on(runtime.executor(), [&]() -> Awaitable<Rate> {
        auto config = quic_client_config(quic::TrustStore::from_pem(test::TlsTestCa::get().ca_pem));
        auto endpoint =
            quic::Endpoint::bind(co_await asio::this_coro::executor, {asio::ip::address_v4::any(), 0});
        auto connection = std::move(*endpoint).connect(server.endpoint(), "127.0.0.1", *config);
        if (!connection || !co_await connection->established())
            throw std::runtime_error("no connection");
        auto control = co_await quic_auth_and_subscribe(*connection, std::nullopt, "AAPL", false);
        Counter counter;
        rt::WakeUp wake;
        connection->watch(wake);
        const quic::Source datagrams = connection->datagram();
        for (;;) {
            while (datagrams.ready()) {
                if (!co_await connection->recv_datagram())
                    co_return counter.rate();
                counter.hit();
            }
            if (counter.quiet_for(500ms))
                break;
            rt::Deadline tick(co_await asio::this_coro::executor, 50ms, wake);
            co_await rt::first_ready(wake, datagrams, tick);
        }
        co_return counter.rate();
    }());
}

Rate through_client(rt::Runtime& runtime, std::uint64_t count)
{
    relay_sim::QuicRelayServer server(server_options(),
                                      {.steps = {relay_sim::Step::flood(depth_envelope(), count)}});
    auto [senders, consumers] = test::session_channels();
    auto& depth_rx = consumers.depth;
    rt::StopSignal stop;
    auto task = rt::Task::spawn(runtime.executor(),
                                run_quic_task(QuicTaskParams{
                                    .symbol = "AAPL",
                                    .quic_url = fmt::format("quic://127.0.0.1:{}", server.endpoint().port()),
                                    .stop = stop.subscribe(),
                                    .senders = std::move(senders),
                                    .trust = quic::TrustStore::from_pem(test::TlsTestCa::get().ca_pem),
                                }));
    const Rate rate = rt::block_on(runtime.executor(), [&]() -> Awaitable<Rate> {
        Counter counter;
        rt::WakeUp wake;
        depth_rx.watch(wake);
        for (;;) {
            while (depth_rx.try_recv())
                counter.hit();
            if (counter.quiet_for(500ms))
                break;
            rt::Deadline tick(co_await asio::this_coro::executor, 50ms, wake);
            co_await rt::first_ready(wake, depth_rx, tick);
        }
        co_return counter.rate();
    }());
    std::move(stop).stop();
    rt::block_on(runtime.executor(), task.join());
    return rate;
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300'000;
    spdlog::set_level(spdlog::level::err); // lost datagrams show in the counts, not as gap lines
    rt::Runtime runtime(4);
    const Rate bare = bare_loop(runtime, count);
    const Rate client = through_client(runtime, count);
    fmt::print("datagrams sent per run:         {}\n", count);
    fmt::print("bare receive loop:              {:>10.0f} datagrams/s ({} received in {:.3f} s)\n",
               bare.per_second(), bare.received, bare.seconds);
    fmt::print("run_quic_task to a drained feed:{:>10.0f} datagrams/s ({} received in {:.3f} s)\n",
               client.per_second(), client.received, client.seconds);
    fmt::print("ratio (client / bare):          {:.3f}\n",
               bare.per_second() > 0 ? client.per_second() / bare.per_second() : 0);
    return 0;
}
