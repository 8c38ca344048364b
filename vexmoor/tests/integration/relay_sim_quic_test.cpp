// The relay-sim program's quic mode, started as its own process with a script of frames made by
// an independent MessagePack encoder (python3-msgpack), and the relay client reading them.
#include "log_capture.hpp"
#include "tls_test_ca.hpp"
#include "vexmoor/log.hpp"
#include "vexmoor/quic_client.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/rt/timer.hpp"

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
    const std::string listening = sim.first_line();
    ASSERT_TRUE(listening.starts_with("quic relay listening on 127.0.0.1:")) << listening;
    const std::string port = listening.substr(listening.rfind(':') + 1);

    rt::Runtime runtime(2);
    rt::StopSignal stop;
    auto [depth_tx, depth_rx] = rt::make_channel<DepthRow>(100);
    auto [trade_tx, trade_rx] = rt::make_channel<TradeRow>(1);
    auto [volume_tx, volume_rx] = rt::make_channel<VolumeRow>(1);
    auto [info_tx, info_rx] = rt::make_channel<ContractInfoRow>(1);
    auto [status_tx, status_rx] = rt::make_channel<std::string>(1);
    auto [luld_tx, luld_rx] = rt::make_channel<LuldRow>(1);
    auto task = rt::Task::spawn(
        runtime.executor(),
        run_quic_task(QuicTaskParams{
            .symbol = "AAPL",
            .quic_url = "quic://127.0.0.1:" + port,
            .stop = stop.subscribe(),
            .senders = MessageSenders{std::move(depth_tx), std::move(trade_tx), std::move(volume_tx),
                                      std::move(info_tx), std::move(status_tx), std::move(luld_tx)},
            .trust = quic::TrustStore::from_pem(certs.ca_pem),
        }));
    const auto rows = rt::block_on(runtime.executor(), [&]() -> Awaitable<std::vector<DepthRow>> {
        std::vector<DepthRow> got;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (got.size() < 2 && std::chrono::steady_clock::now() < until) {
            if (auto row = depth_rx.try_recv())
                got.push_back(std::move(*row));
            else
                co_await rt::sleep_for(10ms);
        }
        co_return got;
    }());
    std::move(stop).stop();
    rt::block_on(runtime.executor(), task.join());

    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].price, 10.25);
    EXPECT_EQ(rows[0].side, Side::Bid);
    EXPECT_EQ(rows[0].exchange, "");
    EXPECT_EQ(rows[1].price, 11.0);
    EXPECT_EQ(rows[1].side, Side::Ask);
    EXPECT_EQ(rows[1].exchange, "ARCA");
    EXPECT_EQ(rows[1].op, DepthOp::Update);
}
