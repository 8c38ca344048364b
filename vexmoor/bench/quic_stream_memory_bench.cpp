// The QUIC client's memory over a long run of relay streams, and what it loses on the way. The
// relay (relay-sim, in a child process of its own so that only the client is measured) makes N
// trades at a fixed rate, one per stream, for every connection subscribed at the time; the whole
// client (run_quic_task) takes them into a drained trade channel. Prints the client's resident
// memory after 10,000, 100,000 and 1,000,000 streams, the connections the relay saw, and the
// trades lost and those received twice.
//
//   quic_stream_memory_bench [trades=1000000] [trades per second=10000]
#include "quic/server.hpp"
#include "tls_test_ca.hpp"
#include "vexmoor/quic_client.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/select.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/rt/timer.hpp"
#include "vexmoor/session_channels.hpp"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vexmoor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::array<std::uint64_t, 3> checkpoints{10'000, 100'000, 1'000'000};

double resident_mb()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// The relay in a child process: serves until the parent closes `commands`, then writes how many
// connections it saw to `report`.
class RelayProcess {
public:
    RelayProcess(std::uint64_t trades, double rate)
    {
        std::array<int, 2> commands{};
        std::array<int, 2> report{};
        if (pipe2(commands.data(), O_CLOEXEC) != 0 || pipe2(report.data(), O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const auto& certs = test::TlsTestCa::get();
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            close(commands[1]);
            close(report[0]);
            serve(commands[0], report[1], certs, trades, rate);
        }
        close(commands[0]);
        close(report[1]);
        commands_ = commands[1];
        report_ = report[0];
        std::uint16_t port = 0;
        if (read(report_, &port, sizeof(port)) != sizeof(port))
            throw std::runtime_error("the relay did not start");
        port_ = port;
    }
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;
    ~RelayProcess()
    {
        if (commands_ >= 0)
            finish();
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }

    // Ends the relay; the connections it saw.
    int finish()
    {
        close(commands_);
        commands_ = -1;
        int connections = -1;
        if (read(report_, &connections, sizeof(connections)) != sizeof(connections))
            connections = -1;
        close(report_);
        waitpid(pid_, nullptr, 0);
        return connections;
    }

private:
    [[noreturn]] static void serve(int commands, int report, const test::TlsTestCa& certs,
                                   std::uint64_t trades, double rate)
    {
        int connections = -1;
        try {
            relay_sim::QuicRelayServer server(
                {.cert_file = certs.server_cert.string(), .key_file = certs.server_key.string()},
                {.steps = {relay_sim::Step::feed(trades, rate)}});
            const std::uint16_t port = server.endpoint().port();
            if (write(report, &port, sizeof(port)) == sizeof(port)) {
                char byte = 0;
                while (read(commands, &byte, 1) > 0) {
                }
            }
            connections = server.seen().connections;
        } catch (const std::exception& error) {
            fmt::print(stderr, "relay: {}\n", error.what());
        }
        (void)!write(report, &connections, sizeof(connections));
        _exit(0); // the parent's objects (the test CA's folder) are the parent's to clean up
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int report_ = -1;
    std::uint16_t port_ = 0;
};

struct Tally {
    std::vector<double> resident; // at each checkpoint the relay's trades reached
    std::uint64_t received = 0;
    std::uint64_t distinct = 0;
};

// Takes trades until every one arrived, or nothing came for a while after the last was due.
Awaitable<Tally> take_trades(rt::Receiver<TradeRow>& trades, std::uint64_t count, double rate)
{
    Tally tally;
    std::vector<bool> seen(count + 1);
    const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(static_cast<double>(count) / rate));
    auto last = Clock::now();
    rt::WakeUp wake;
    trades.watch(wake);
    rt::Interval tick(co_await asio::this_coro::executor, 100ms, wake);
    while (tally.distinct < count && !(Clock::now() > due && Clock::now() - last > 5s)) {
        while (auto trade = trades.try_recv()) {
            last = Clock::now();
            ++tally.received;
            const auto seq = static_cast<std::uint64_t>(trade->size);
            if (seq >= 1 && seq <= count && !seen[seq]) {
                seen[seq] = true;
                ++tally.distinct;
            }
            // By the relay's count, so that trades lost on the way do not shift the points.
            while (tally.resident.size() < checkpoints.size() && seq >= checkpoints[tally.resident.size()])
                tally.resident.push_back(resident_mb());
        }
        if (co_await rt::first_ready(wake, trades, tick) == 1)
            tick.take();
    }
    co_return tally;
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const double rate = argc > 2 ? std::strtod(argv[2], nullptr) : 10'000;
    spdlog::set_level(spdlog::level::err); // lost trades show in the counts, not as gap lines

    RelayProcess relay(count, rate); // before any thread of ours starts
    rt::Runtime runtime(4);
    auto [senders, consumers] = make_session_channels();
    rt::StopSignal stop;
    auto task = rt::Task::spawn(runtime.executor(),
                                run_quic_task(QuicTaskParams{
                                    .symbol = "AAPL",
                                    .quic_url = fmt::format("quic://127.0.0.1:{}", relay.port()),
                                    .stop = stop.subscribe(),
                                    .senders = std::move(senders),
                                    .trust = quic::TrustStore::from_pem(test::TlsTestCa::get().ca_pem),
                                }));
    const double at_start = resident_mb();
    const auto started = Clock::now();
    const Tally tally = rt::block_on(runtime.executor(), take_trades(consumers.trade_rx, count, rate));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double at_end = resident_mb();
    std::move(stop).stop();
    rt::block_on(runtime.executor(), task.join());
    const int connections = relay.finish();

    fmt::print("{} relay trades at {:.0f}/s, one a stream, through run_quic_task in {:.1f} s:\n", count, rate,
               seconds);
    fmt::print("  resident memory at the start:        {:>7.1f} MB\n", at_start);
    for (std::size_t i = 0; i < tally.resident.size(); ++i)
        fmt::print("  resident memory after {:>9} streams: {:>7.1f} MB\n", checkpoints[i], tally.resident[i]);
    fmt::print("  resident memory at the end:          {:>7.1f} MB\n", at_end);
    fmt::print("  connections the relay saw: {}\n", connections);
    fmt::print("  trades lost: {}, received twice: {}\n", count - tally.distinct,
               tally.received - tally.distinct);
    return 0;
}
