// Datagrams through the whole QUIC client (run_quic_task: decode, sequence check, dispatch) into a
// draining depth consumer, against a bare receive loop on the same transport, in one run against
// the same simulated relay on loopback:
//   flood  the relay sends N datagrams as fast as congestion control allows: each side's rate;
//   paced  the relay sends at fixed rates for a few seconds each: what each side loses at each
//          rate, and the highest rate each sustains with under 0.1 % lost.
// Prints both as tables, with the client's share of the bare loop's figure.
//
//   quic_ingest_bench [datagrams per flood=300000] [seconds per paced run=1]
//                     [bare|client: that side's flood only, for profiling]
#include "msgpack_writer.hpp"
#include "quic/server.hpp"
#include "tls_test_ca.hpp"
#include "vexmoor/quic/connection.hpp"
#include "vexmoor/quic_client.hpp"
#include "vexmoor/quic_setup.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/select.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/rt/timer.hpp"
#include "vexmoor/session_channels.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <string>
#include <string_view>

using namespace vexmoor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double loss_limit = 0.001;
// The paced rates tried, in datagrams a second.
constexpr std::array<double, 14> paced_rates{25'000,  50'000,    100'000,   150'000,  200'000,
                                             250'000, 300'000,   400'000,   500'000,  600'000,
                                             800'000, 1'000'000, 1'200'000, 1'600'000};
// A run that arrives slower than this share of the rate asked shows the relay's limit.
constexpr double relay_shortfall = 0.9;
// A run ends this long after its last datagram, or this long after its start with none at all.
constexpr auto quiet_end = 300ms;
constexpr auto silent_end = 5s;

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

struct Run {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    double seconds = 0; // first arrival to last
    [[nodiscard]] double per_second() const
    {
        return seconds > 0 ? static_cast<double>(received) / seconds : 0;
    }
    [[nodiscard]] double lost() const
    {
        return sent > 0 ? 1.0 - static_cast<double>(received) / static_cast<double>(sent) : 0;
    }
};

// Counts arrivals from the first to the last.
class Counter {
public:
    explicit Counter(std::uint64_t expected) : expected_(expected), start_(Clock::now()) {}
    void hit()
    {
        const auto now = Clock::now();
        if (received_++ == 0)
            first_ = now;
        last_ = now;
    }
    [[nodiscard]] bool over() const
    {
        if (received_ >= expected_)
            return true;
        const auto now = Clock::now();
        return received_ > 0 ? now - last_ > quiet_end : now - start_ > silent_end;
    }
    [[nodiscard]] Run run() const
    {
        return {expected_, received_, std::chrono::duration<double>(last_ - first_).count()};
    }

private:
    std::uint64_t expected_;
    std::uint64_t received_ = 0;
    Clock::time_point start_, first_, last_;
};

relay_sim::QuicServerOptions server_options()
{
    const auto& certs = test::TlsTestCa::get();
    return {.cert_file = certs.server_cert.string(), .key_file = certs.server_key.string()};
}

quic::TrustStore trust()
{
    return quic::TrustStore::from_pem(test::TlsTestCa::get().ca_pem);
}

// Takes datagrams straight from the transport and counts them.
Run bare_loop(rt::Runtime& runtime, std::uint64_t count, double rate)
{
    relay_sim::QuicRelayServer server(server_options(),
                                      {.steps = {relay_sim::Step::flood(depth_envelope(), count, rate)}});
    return rt::block_on(runtime.executor(), [&]() -> Awaitable<Run> {
        auto config = quic_client_config(trust());
        auto endpoint =
            quic::Endpoint::bind(co_await asio::this_coro::executor, {asio::ip::address_v4::any(), 0});
        auto connection = std::move(*endpoint).connect(server.endpoint(), "127.0.0.1", *config);
        if (!connection || !co_await connection->established())
            throw std::runtime_error("no connection");
        auto control = co_await quic_auth_and_subscribe(*connection, std::nullopt, "AAPL", false);
        Counter counter(count);
        rt::WakeUp wake;
        connection->watch(wake);
        const quic::Source datagrams = connection->datagram();
        const rt::Interval tick(co_await asio::this_coro::executor, 50ms, wake);
        while (!counter.over()) {
            while (datagrams.ready()) {
                if (!co_await connection->recv_datagram())
                    co_return counter.run();
                counter.hit();
            }
            co_await rt::first_ready(wake, datagrams, tick);
        }
        co_return counter.run();
    }());
}

// The client task into a consumer that only drains the depth channel, as a feed would.
Run through_client(rt::Runtime& runtime, std::uint64_t count, double rate)
{
    relay_sim::QuicRelayServer server(server_options(),
                                      {.steps = {relay_sim::Step::flood(depth_envelope(), count, rate)}});
    auto [senders, consumers] = make_session_channels();
    auto& depth_rx = consumers.depth_rx;
    rt::StopSignal stop;
    const rt::Strand session = rt::make_strand(runtime.executor());
    auto task = rt::Task::spawn(session, "run_quic_task",
                                run_quic_task(QuicTaskParams{
                                    .symbol = "AAPL",
                                    .quic_url = fmt::format("quic://127.0.0.1:{}", server.endpoint().port()),
                                    .stop = stop.subscribe(),
                                    .senders = std::move(senders),
                                    .trust = trust(),
                                }));
    auto drain = [&]() -> Awaitable<Run> {
        Counter counter(count);
        rt::WakeUp wake;
        depth_rx.watch(wake);
        rt::Interval tick(co_await asio::this_coro::executor, 50ms, wake);
        while (!counter.over()) {
            while (depth_rx.try_recv())
                counter.hit();
            if (co_await rt::first_ready(wake, depth_rx, tick) == 1)
                tick.take();
        }
        co_return counter.run();
    };
    // The consumer shares the client's strand, as a session's feeds do.
    const Run run = asio::co_spawn(session, drain(), asio::use_future).get();
    std::move(stop).stop();
    rt::block_on(runtime.executor(), task.join());
    return run;
}

using Side = Run (*)(rt::Runtime&, std::uint64_t, double);

// One side's climb up the paced rates.
struct Climb {
    const char* name;
    Side side;
    double best = 0; // the highest rate, as received, with under the limit lost
    int failed = 0;  // rates failed in a row
    bool done = false;

    // Runs the rate, once more when it fails (a busy machine has bad moments); returns the cell.
    std::string step(rt::Runtime& runtime, double rate, double seconds)
    {
        if (done)
            return "";
        Run run;
        for (int attempt = 0; attempt < 2; ++attempt) {
            run = side(runtime, static_cast<std::uint64_t>(rate * seconds), rate);
            if (run.lost() < loss_limit)
                break;
        }
        const bool held = run.lost() < loss_limit;
        // Arriving well below the rate asked while nothing is lost shows the relay's own limit.
        const bool relay_short = held && run.per_second() < relay_shortfall * rate;
        if (held)
            best = std::max(best, run.per_second());
        failed = held ? 0 : failed + 1;
        done = relay_short || failed == 2;
        return fmt::format("{:>7.3f} % at {:>7.0f}/s{}", 100 * run.lost(), run.per_second(),
                           relay_short ? " (relay)" : (held ? "" : " (over)"));
    }
};

// Both sides at each rate, one after the other, so that both meet the machine in the same state;
// a side stops after two failed rates or at the relay's own limit.
void paced_table(rt::Runtime& runtime, double seconds)
{
    Climb bare{"bare", bare_loop};
    Climb client{"client", through_client};
    fmt::print("paced, {:.1f} s a rate, limit {:.1f} % lost (a failed rate is run twice):\n", seconds,
               100 * loss_limit);
    fmt::print("  {:>9}  {:<30}  {:<30}\n", "rate", "bare receive loop: lost, at", "run_quic_task: lost, at");
    for (const double rate : paced_rates) {
        if (bare.done && client.done)
            break;
        const std::string bare_cell = bare.step(runtime, rate, seconds);
        const std::string client_cell = client.step(runtime, rate, seconds);
        fmt::print("  {:>7.0f}/s  {:<30}  {:<30}\n", rate, bare_cell, client_cell);
    }
    fmt::print("highest rate under {:.1f} % lost, as received: bare {:.0f}/s, client {:.0f}/s, ratio "
               "(client / bare) {:.3f}\n",
               100 * loss_limit, bare.best, client.best, client.best / std::max(bare.best, 1.0));
}

double share(double client, double bare)
{
    return bare > 0 ? client / bare : 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300'000;
    const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 1.0;
    spdlog::set_level(spdlog::level::err); // lost datagrams show in the counts, not as gap lines
    rt::Runtime runtime(4);
    if (argc > 3) {
        const bool bare_only = std::string_view(argv[3]) == "bare";
        const Run run = (bare_only ? bare_loop : through_client)(runtime, count, 0);
        fmt::print("{}: {:.0f} datagrams/s ({} of {} received)\n", argv[3], run.per_second(), run.received,
                   run.sent);
        return 0;
    }

    const Run bare = bare_loop(runtime, count, 0);
    const Run client = through_client(runtime, count, 0);
    fmt::print("flood of {} datagrams, as fast as congestion control allows:\n", count);
    fmt::print("  bare receive loop:               {:>9.0f} datagrams/s ({} received in {:.3f} s)\n",
               bare.per_second(), bare.received, bare.seconds);
    fmt::print("  run_quic_task to a drained feed: {:>9.0f} datagrams/s ({} received in {:.3f} s)\n",
               client.per_second(), client.received, client.seconds);
    fmt::print("  ratio (client / bare):           {:.3f}\n\n",
               share(client.per_second(), bare.per_second()));

    paced_table(runtime, seconds);
    return 0;
}
