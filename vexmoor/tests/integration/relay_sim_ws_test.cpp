// The relay simulator's WebSocket mode as a program (demo market), and its script files.
#include "book_watch.hpp"
#include "hex.hpp"
#include "log_capture.hpp"
#include "vexmoor/log.hpp"
#include "ws_harness.hpp"
#include "ws_script.hpp"

#include <csignal>
#include <cstdio>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// environ is handed to posix_spawn, so the simulator inherits the test's whole environment.
extern char** environ;

namespace vexmoor::test {
namespace {

// relay-sim started with a pipe on its stdout; stopped by its PID.
class SimProcess {
public:
    // The pipe's write end becomes the child's stdout. If pipe fails, pid_ stays -1 and out_ stays
    // null, so first_line returns empty text and the test's assertion fails instead of blocking.
    explicit SimProcess(std::vector<std::string> args)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        // The child must not hold the read end. Otherwise the child itself would keep a reader on
        // the pipe it writes to.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // argv[0] is the program's own path, ahead of the caller's arguments.
        args.insert(args.begin(), VEXMOOR_RELAY_SIM);
        std::vector<char*> argv;
        // data() gives the non-const char* that posix_spawn takes. The strings in args outlive the
        // spawn because args lives until the constructor returns.
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // On failure pid_ is reset to -1, so the destructor neither signals nor waits on a stale
        // value.
        if (posix_spawn(&pid_, VEXMOOR_RELAY_SIM, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent closed its write end first, so a read sees end of file once the child's
        // stdout closes.
        out_ = ::fdopen(fds[0], "r");
    }
    ~SimProcess()
    {
        // waitpid reaps the simulator and has no time limit: the destructor returns only after the
        // child exits.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_)
            std::fclose(out_);
    }
    // A copy would signal and reap the same PID twice and close the same stream twice.
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The first line the program prints: its port.
    std::string first_line()
    {
        // fgets blocks until a newline or end of file and keeps at most 255 characters. On end of
        // file or a null stream the result is empty.
        char line[256] = {};
        if (!out_ || !std::fgets(line, sizeof line, out_))
            return {};
        std::string text(line);
        // Trailing newlines are stripped, so "40123\n" becomes "40123".
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

private:
    pid_t pid_ = -1;
    std::FILE* out_ = nullptr;
};

TEST(RelaySimWs, DemoMarketServesEveryKindOfMessage)
{
    SimProcess sim({"ws", "--demo", "--rate", "400", "--seed", "3"});
    const auto port = sim.first_line();
    ASSERT_FALSE(port.empty());
    // stoi throws on text that does not start with a number, which also fails the test.
    ASSERT_GT(std::stoi(port), 0);
    rt::Runtime runtime(2);
    ClientRun client(runtime, "ws://127.0.0.1:" + port + "/api/ws/l2", {.luld = true});
    auto info = take(client.consumers.contract_info);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->long_name, "ABAT Holdings Inc.");
    int bids = 0;
    int asks = 0;
    // The first 20 depth rows are all inserts, ten per side.
    for (int i = 0; i < 20; ++i) {
        auto row = take(client.consumers.depth);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->op, DepthOp::Insert);
        EXPECT_GT(row->price, 0.0);
        (row->side == Side::Bid ? bids : asks)++;
    }
    EXPECT_EQ(bids, 10);
    EXPECT_EQ(asks, 10);
    auto band = take(client.consumers.luld);
    ASSERT_TRUE(band);
    EXPECT_GT(band->limit_up, band->limit_down);
    EXPECT_TRUE(take(client.consumers.trade));
    EXPECT_TRUE(take(client.consumers.volume));
    // depth_status gets a 10 s wait, longer than the other takes.
    EXPECT_TRUE(take(client.consumers.depth_status, 10000ms));
    client.stop();
    EXPECT_TRUE(client.ended_within(3000ms));
}

// A newcomer judges the program by the demo: its book never crosses and its sequence has no gap,
// the LULD band asked for after the opening included.
TEST(RelaySimWs, DemoBookNeverCrossesAndItsSequenceHasNoGap)
{
    LogCapture logs({std::string(vexmoor::log::ws_client)});
    SimProcess sim({"ws", "--demo", "--rate", "2000", "--seed", "5"});
    const auto port = sim.first_line();
    ASSERT_FALSE(port.empty());
    rt::Runtime runtime(2);
    // Room for everything but depth, which is the only channel read here.
    const std::size_t room = 10000;
    ClientRun client(runtime, "ws://127.0.0.1:" + port + "/api/ws/l2",
                     {.luld = true, .capacities = {1000, room, room, room, room, room}});
    BookWatch watch;
    for (int i = 0; i < 3000; ++i) {
        auto row = take(client.consumers.depth);
        ASSERT_TRUE(row) << "row " << i;
        watch.apply(*row);
    }
    // An empty text from crossed() is read here as a book that never crossed.
    EXPECT_EQ(watch.crossed(), "");
    EXPECT_TRUE(take(client.consumers.luld));
    client.stop();
    EXPECT_TRUE(client.ended_within(3000ms));
    // The log is checked after the stop, so it covers the whole run.
    EXPECT_THAT(logs.texts(), testing::Not(testing::Contains(testing::HasSubstr("seq gap"))));
}

TEST(RelaySimWs, ScriptFilesAreCheckedBeforeUse)
{
    // The good script uses each step kind once, across two connections.
    auto good = relay_sim::parse_ws_script(nlohmann::json::parse(R"({"connections": [
        {"handshake": "hang"},
        {"reader": false, "steps": [{"expect_text": "x"}, {"send_binary_hex": "81a3736571"}, {"sleep_ms": 5},
                                    {"flood_depth": 3}, {"close": true}]}]})"));
    ASSERT_TRUE(good) << good.error();
    ASSERT_EQ(good->connections.size(), 2u);
    EXPECT_EQ(good->connections[0].handshake, relay_sim::WsConnectionScript::Handshake::hang);
    // Index 7 lies past both scripts. Expecting reader false means the last script serves any
    // later connection.
    EXPECT_FALSE(good->for_connection(7).reader);
    // Step 1 of connection 1 is the send_binary_hex step, parsed into its bytes.
    EXPECT_EQ(good->for_connection(1).steps[1].data,
              (std::vector<std::uint8_t>{0x81, 0xa3, 0x73, 0x65, 0x71}));
    // The bad inputs each break one rule: a top-level array, connections as an object, an unknown
    // handshake, an odd digit count, a negative sleep, an unknown step key, and two actions in one
    // step.
    for (const auto* bad : {R"([])", R"({"connections": {}})", R"({"connections": [{"handshake": "maybe"}]})",
                            R"({"connections": [{"steps": [{"send_binary_hex": "abc"}]}]})",
                            R"({"connections": [{"steps": [{"sleep_ms": -1}]}]})",
                            R"({"connections": [{"steps": [{"teleport": true}]}]})",
                            R"({"connections": [{"steps": [{"close": true, "drop": true}]}]})"})
        EXPECT_FALSE(relay_sim::parse_ws_script(nlohmann::json::parse(bad))) << bad;
}

TEST(RelaySimScripts, HexPayloadsTakeEitherCaseAndNameTheFirstBadPair)
{
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        std::string_view text;
        std::expected<Bytes, std::string> bytes;
    };
    // The odd-length check comes first ("abc"). An error otherwise names the offset where the bad
    // pair starts, not the bad character: in "00g0" the 'g' sits at 2; in "0x12" the 'x' sits at
    // 1, yet its pair starts at 0.
    const Case cases[] = {
        {"", Bytes{}},
        {"00fF7a", Bytes{0x00, 0xff, 0x7a}},
        {"ABcd09", Bytes{0xab, 0xcd, 0x09}},
        {"abc", std::unexpected("odd number of hexadecimal digits")},
        {"0g", std::unexpected("not a hexadecimal digit at 0")},
        {"00g0", std::unexpected("not a hexadecimal digit at 2")},
        {"0011 2", std::unexpected("not a hexadecimal digit at 4")},
        {"0x12", std::unexpected("not a hexadecimal digit at 0")},
        {"+1", std::unexpected("not a hexadecimal digit at 0")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relay_sim::from_hex(c.text), c.bytes) << c.text;
}

} // namespace
} // namespace vexmoor::test
