// The relay-sim program's quic mode, started as its own process with a script of frames made by
// an independent MessagePack encoder (python3-msgpack), and the relay client reading them.
#include "book_watch.hpp"
#include "log_capture.hpp"
#include "tls_test_ca.hpp"
#include "vexmoor/log.hpp"
#include "vexmoor/quic_client.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/rt/timer.hpp"
#include "vexmoor/session_channels.hpp"

#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vexmoor;
using namespace std::chrono_literals;

namespace {

// Runs a command through the shell and returns what it printed.
std::string output_of(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe))
        out += buffer.data();
    pclose(pipe);
    return out;
}

// The relay-sim process; killed (by its PID) and reaped when this goes.
class RelaySim {
public:
    explicit RelaySim(const std::vector<std::string>& args)
    {
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv{const_cast<char*>(VEXMOOR_RELAY_SIM)};
            for (const auto& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(VEXMOOR_RELAY_SIM, argv.data());
            _exit(127);
        }
        close(out[1]);
        stdout_ = fdopen(out[0], "r");
    }
    RelaySim(const RelaySim&) = delete;
    RelaySim& operator=(const RelaySim&) = delete;
    ~RelaySim()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_)
            fclose(stdout_);
    }

    // The first line the program printed.
    std::string first_line()
    {
        std::array<char, 256> line{};
        if (!stdout_ || !std::fgets(line.data(), line.size(), stdout_))
            return {};
        std::string text(line.data());
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

private:
    pid_t pid_ = -1;
    FILE* stdout_ = nullptr;
};

// The relay client task against a port, with the session's channels at hand.
class Session {
public:
    Session(const std::string& port, bool luld, const ChannelCapacities& capacities = {})
    {
        auto [senders, consumers] = make_session_channels(capacities);
        depth.emplace(std::move(consumers.depth_rx));
        info.emplace(std::move(consumers.contract_info_rx));
        luld_rows.emplace(std::move(consumers.luld_rx));
        keep_.emplace(std::move(consumers));
        task_.emplace(rt::Task::spawn(runtime_.executor(),
                                      run_quic_task(QuicTaskParams{
                                          .symbol = "ABAT",
                                          .quic_url = "quic://127.0.0.1:" + port,
                                          .stop = stop_.subscribe(),
                                          .senders = std::move(senders),
                                          .luld_enabled = luld,
                                          .trust = quic::TrustStore::from_pem(test::TlsTestCa::get().ca_pem),
                                      })));
    }
    ~Session()
    {
        std::move(stop_).stop();
        rt::block_on(runtime_.executor(), task_->join());
    }

    // Takes from `rx` until `n` items came or 10 s passed.
    template <class T>
    std::vector<T> take(rt::Receiver<T>& rx, std::size_t n)
    {
        return rt::block_on(runtime_.executor(), [&]() -> Awaitable<std::vector<T>> {
            std::vector<T> got;
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (got.size() < n && std::chrono::steady_clock::now() < until) {
                if (auto item = rx.try_recv())
                    got.push_back(std::move(*item));
                else
                    co_await rt::sleep_for(10ms);
            }
            co_return got;
        }());
    }

    std::optional<rt::Receiver<DepthRow>> depth;
    std::optional<rt::Receiver<ContractInfoRow>> info;
    std::optional<rt::Receiver<LuldRow>> luld_rows;

private:
    rt::Runtime runtime_{2};
    rt::StopSignal stop_;
    std::optional<MessageReceivers> keep_; // the rest, kept open
    std::optional<rt::Task> task_;
};

} // namespace

TEST(RelaySimQuic, ServesAScriptOfFramesMadeByAnotherEncoder)
{
    const auto& certs = test::TlsTestCa::get();
    // Hex of two depth envelopes, the second one with its keys in another order and "seq" as int 8.
    const std::string hex = output_of(
        std::string(VEXMOOR_PYTHON) +
        " -c \"import msgpack; "
        "a = dict(seq=1, type='depth', symbol='AAPL', position=0, operation=0, side='bid', price=10.25, "
        "size=5); "
        "b = dict(symbol='AAPL', type='depth', seq=2, position=1, operation=1, side='ask', price=11, size=7, "
        "exchange='ARCA'); "
        "print(msgpack.packb(a).hex()); print(msgpack.packb(b).hex())\"");
    const auto newline = hex.find('\n');
    ASSERT_NE(newline, std::string::npos) << "python3-msgpack missing?";
    const std::string first = hex.substr(0, newline);
    const std::string second = hex.substr(newline + 1, hex.size() - newline - 2);

    const auto script = certs.dir / "script.json";
    std::ofstream(script) << fmt::format(
        R"({{"steps": [{{"datagram": "{}"}}, {{"pause_ms": 50}}, {{"frame": "{}"}}]}})", first, second);
    RelaySim sim({"quic", "--cert", certs.server_cert.string(), "--key", certs.server_key.string(), "--port",
                  "0", "--script", script.string()});
    const std::string port = sim.first_line();
    ASSERT_FALSE(port.empty());

    Session session(port, false);
    const auto rows = session.take(*session.depth, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].price, 10.25);
    EXPECT_EQ(rows[0].side, Side::Bid);
    EXPECT_EQ(rows[0].exchange, "");
    EXPECT_EQ(rows[1].price, 11.0);
    EXPECT_EQ(rows[1].side, Side::Ask);
    EXPECT_EQ(rows[1].exchange, "ARCA");
    EXPECT_EQ(rows[1].op, DepthOp::Update);
}

TEST(RelaySimQuic, ServesTheDemoMarketForTheSubscribedSymbol)
{
    const auto& certs = test::TlsTestCa::get();
    RelaySim sim({"quic", "--cert", certs.server_cert.string(), "--key", certs.server_key.string(), "--port",
                  "0", "--demo", "--rate", "200"});
    const std::string port = sim.first_line();
    ASSERT_FALSE(port.empty());
    Session session(port, true);
    const auto info = session.take(*session.info, 1);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].long_name, "ABAT Holdings Inc.");
    EXPECT_EQ(session.take(*session.luld_rows, 1).size(), 1u) << "the LULD band was asked for";
    const auto rows = session.take(*session.depth, 40); // the snapshot's 20, then changes
    EXPECT_EQ(rows.size(), 40u);
}

// A newcomer judges the program by the demo: its book never crosses. The sequence is not checked
// here: at this rate a change's datagram can overtake an earlier message's stream, which the
// client's gap rule counts as missed.
TEST(RelaySimQuic, DemoBookNeverCrosses)
{
    const auto& certs = test::TlsTestCa::get();
    RelaySim sim({"quic", "--cert", certs.server_cert.string(), "--key", certs.server_key.string(), "--port",
                  "0", "--demo", "--rate", "2000"});
    const std::string port = sim.first_line();
    ASSERT_FALSE(port.empty());
    // Room for everything but depth, which is the only channel read here.
    const std::size_t room = 10000;
    Session session(port, true, {1000, room, room, room, room, room});
    const auto rows = session.take(*session.depth, 3000);
    ASSERT_EQ(rows.size(), 3000u);
    test::BookWatch watch;
    for (const auto& row : rows)
        watch.apply(row);
    EXPECT_EQ(watch.crossed(), "");
}
