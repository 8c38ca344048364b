// The WebSocket relay client's connection life: reconnects, failures, stops in every state,
// hostile relays and TLS, on loopback.
#include "log_capture.hpp"
#include "msgpack_writer.hpp"
#include "process_sockets.hpp"
#include "vexmoor/log.hpp"
#include "ws_harness.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <sys/ioctl.h>

namespace vexmoor::test {
namespace {

using relay_sim::WsConnectionScript;
using relay_sim::WsEvent;
using relay_sim::WsScript;
using relay_sim::WsStep;
using ::testing::HasSubstr;

// The log line for the default reconnect delay, used where a test leaves the delay unset.
constexpr const char* disconnected = "L2 WS disconnected for ABAT, reconnecting in 5s..."; // the default

// Every wait bounds only a hang.
constexpr double patience_s = e2e_deadline.count();
constexpr std::chrono::milliseconds patience = e2e_deadline;

// A reconnect delay a test waits out, and one it never does: a stop that ends the task at all
// while it waits cut the wait short.
constexpr std::chrono::milliseconds short_delay = 300ms;
// 24 h is 86400 s, which is the figure in retrying_endlessly.
constexpr std::chrono::milliseconds endless = 24h;
constexpr const char* retrying_endlessly = "L2 WS disconnected for ABAT, reconnecting in 86400s...";

// Each frame carries the same depth row. Only the sequence number differs, so the frames of
// different connections can be told apart.
std::vector<std::uint8_t> depth_frame(std::uint64_t seq)
{
    return relay_sim::encode_envelope({seq, DepthMessage{"ABAT", 0, 1, "bid", 10.5, 300, "ARCA"}});
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port()
{
    // Binding port 0 lets the system pick a free port. The acceptor closes when the function
    // returns, so nothing listens there afterwards.
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

using State = LinkState;

// Only exact matches count, so longer lines that contain the text are not counted.
std::size_t count(const LogCapture& logs, const std::string& text)
{
    std::size_t n = 0;
    for (const auto& line : logs.texts())
        n += line == text;
    return n;
}

// Connection 1 sends seq 10 and closes; connection 2 sends seq 20. The jump must not be logged as
// a gap, because a new connection starts the sequence afresh.
TEST(WsClientConnection, ReconnectsAfterItsDelayWhenTheRelayClosesAndStartsTheSequenceAfresh)
{
    LogCapture logs({std::string(log::ws_client)});
    auto server = start_server(
        WsScript{{WsConnectionScript{.steps = {WsStep::send_binary(depth_frame(10)), WsStep::close()}},
                  WsConnectionScript{.steps = {WsStep::send_binary(depth_frame(20))}}}});
    rt::Runtime runtime(2);
    ClientRun client(runtime, ws_url(*server), {.reconnect_delay = short_delay});
    ASSERT_TRUE(take(client.consumers.depth, patience));
    ASSERT_TRUE(logs.wait_for("L2 WS disconnected for ABAT, reconnecting in 300ms...", patience_s));
    // Timing starts when the retry line is seen, so the measured gap can be slightly shorter than
    // the delay; hence the 10 ms slack.
    const auto closed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return server->accepted() == 2; }, patience));
    const auto gap = std::chrono::steady_clock::now() - closed_at;
    EXPECT_GE(gap, short_delay - 10ms);
    EXPECT_LE(gap, 8000ms);
    ASSERT_TRUE(take(client.consumers.depth, patience));
    for (const auto& line : logs.texts())
        EXPECT_THAT(line, ::testing::Not(HasSubstr("seq gap")));
    EXPECT_FALSE(logs.contains("L2 WS error: ")) << "a Close frame is no error";
    EXPECT_EQ(count(logs, "L2 WS connected, subscribed to ABAT"), 2u);
    // The relay's Close is an orderly end of a live link: lost, with no error text.
    ASSERT_TRUE(client.links.wait_for(5, patience));
    const auto links = client.links.reports();
    // Five reports: one connecting/live pair for each connection, with down between them.
    EXPECT_EQ(client.links.states(),
              (std::vector{State::connecting, State::live, State::down, State::connecting, State::live}));
    EXPECT_EQ(links[2], (RelayLink{.state = State::down,
                                   .url = ws_url(*server),
                                   .cause = LinkCause::lost,
                                   .retry_in = short_delay}));
    client.stop();
    EXPECT_TRUE(client.ended_within(patience));
    // The client stops while live, and the report count stays at 5, so the stop itself adds no
    // report.
    EXPECT_EQ(client.links.reports().size(), 5u) << "nothing is reported after the stop";
}

TEST(WsClientConnection, RetriesAnUnreachableRelayAndNeverLogsTheKey)
{
    LogCapture logs({std::string(log::ws_client)});
    // Nothing listens on this port, so each connect fails with "Connection refused".
    const auto port = std::to_string(closed_port());
    rt::Runtime runtime(2);
    // The key appears twice and both copies must be masked, while x=1 is left as it is.
    ClientRun client(runtime, "ws://127.0.0.1:" + port + "/l2?x=1&api_key=s3cr3t&api_key=again",
                     {.reconnect_delay = short_delay});
    const std::string warn = "L2 WS connect failed (ws://127.0.0.1:" + port +
                             "/l2?x=1&api_key=***&api_key=***): Connection refused";
    const std::string retrying = "L2 WS disconnected for ABAT, reconnecting in 300ms...";
    ASSERT_TRUE(logs.wait_for(warn, patience_s));
    ASSERT_TRUE(logs.wait_for(retrying, patience_s));
    const auto first = std::chrono::steady_clock::now();
    // The second failure must come at least one delay after the first retry line.
    ASSERT_TRUE(eventually([&] { return count(logs, warn) >= 2; }, patience));
    EXPECT_GE(std::chrono::steady_clock::now() - first, short_delay - 10ms);
    ASSERT_TRUE(eventually([&] { return count(logs, retrying) >= 2; }, patience));
    // Each try is reported connecting, then down with the WARN line's text, the key masked.
    const RelayLink down{.state = State::down,
                         .url = "ws://127.0.0.1:" + port + "/l2?x=1&api_key=***&api_key=***",
                         .cause = LinkCause::unreachable,
                         .error = "Connection refused",
                         .retry_in = short_delay};
    ASSERT_TRUE(client.links.wait_for(4, patience));
    const auto links = client.links.reports();
    EXPECT_EQ(links.at(1), down);
    std::vector<State> states;
    for (const auto& link : links)
        states.push_back(link.state);
    // More tries run while the reports are read, so only the first four are compared.
    states.resize(4); // the tries go on meanwhile
    EXPECT_EQ(states, (std::vector{State::connecting, State::down, State::connecting, State::down}));
    client.stop();
    EXPECT_TRUE(client.ended_within(patience));
    // lines() carries each line's level as well, used here to check that connect failures are
    // warnings.
    for (const auto& line : logs.lines()) {
        EXPECT_THAT(line.text, ::testing::Not(HasSubstr("s3cr3t")));
        EXPECT_THAT(line.text, ::testing::Not(HasSubstr("again")));
        if (line.text.starts_with("L2 WS connect failed")) {
            EXPECT_EQ(line.level, spdlog::level::warn);
        }
    }
}

TEST(WsClientConnection, ConnectFailuresAreWarnedAndRetried)
{
    // With the refuse handshake the upgrade is declined, and the expected error shows it as HTTP
    // 403.
    auto refusing =
        start_server(WsScript{{WsConnectionScript{.handshake = WsConnectionScript::Handshake::refuse}}});
    struct Case {
        std::string url;
        std::string redacted;
        std::string error;
        LinkCause cause; // a 403 to the upgrade is the relay refusing the key
    };
    // Three cases: a declined upgrade, a wrong scheme and a port above 65535. Only the first ever
    // reaches a server.
    const std::vector<Case> cases{
        {ws_url(*refusing, "/?api_key=k"), ws_url(*refusing, "/?api_key=***"),
         "The WebSocket handshake was declined by the remote peer (HTTP 403 Forbidden)",
         LinkCause::key_refused},
        {"http://127.0.0.1/?api_key=k", "http://127.0.0.1/?api_key=***",
         "URL error: unsupported scheme \"http\" (ws or wss expected)", LinkCause::failed},
        {"ws://127.0.0.1:99999/", "ws://127.0.0.1:99999/", "URL error: invalid port \"99999\"",
         LinkCause::failed},
    };
    rt::Runtime runtime(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture logs({std::string(log::ws_client)});
        // With an endless delay each case sees exactly one try, and the stop lands in the
        // reconnect wait.
        ClientRun client(runtime, c.url, {.reconnect_delay = endless});
        EXPECT_TRUE(logs.wait_for("L2 WS connect failed (" + c.redacted + "): " + c.error, patience_s))
            << ::testing::PrintToString(logs.texts());
        EXPECT_TRUE(logs.wait_for(retrying_endlessly, patience_s));
        EXPECT_TRUE(client.links.wait_for(2, patience));
        // Stopped in the wait: ends at once, with no further line or report.
        const auto lines_before = logs.texts().size();
        client.stop();
        EXPECT_TRUE(client.ended_within(patience));
        EXPECT_EQ(logs.texts().size(), lines_before);
        // Exactly two reports. The connecting report leaves cause, error and retry_in at their
        // defaults.
        EXPECT_EQ(client.links.reports(),
                  (std::vector<RelayLink>{{.state = State::connecting, .url = c.redacted},
                                          {.state = State::down,
                                           .url = c.redacted,
                                           .cause = c.cause,
                                           .error = c.error,
                                           .retry_in = endless}}));
    }
}

TEST(WsClientConnection, StopEndsTheTaskInEveryState)
{
    rt::Runtime runtime(2);
    {
        SCOPED_TRACE("before connecting");
        LogCapture logs({std::string(log::ws_client)});
        auto server = start_server(WsScript{});
        // The stop comes before the task runs, so the task never connects: no accept, no link
        // report, one log line.
        ClientRun client(runtime, ws_url(*server), {.stop_before_start = true});
        ASSERT_TRUE(client.ended_within(patience));
        EXPECT_EQ(logs.texts(), std::vector<std::string>{"L2 WS task: shutdown before connect for ABAT"});
        EXPECT_EQ(server->accepted(), 0u);
        EXPECT_TRUE(client.links.reports().empty());
    }
    {
        SCOPED_TRACE("while connecting: the upgrade is never answered");
        LogCapture logs({std::string(log::ws_client)});
        auto server =
            start_server(WsScript{{WsConnectionScript{.handshake = WsConnectionScript::Handshake::hang}}});
        ClientRun client(runtime, ws_url(*server), {});
        // The target is filled once the server has read the upgrade request, so the client is by
        // then waiting on the unanswered upgrade.
        ASSERT_TRUE(server->wait_until(
            [](auto& conns) { return conns.size() == 1 && !conns[0].target.empty(); }, patience));
        std::this_thread::sleep_for(100ms);
        client.stop();
        // Nothing else ends the upgrade's wait.
        ASSERT_TRUE(client.ended_within(patience));
        EXPECT_EQ(logs.texts(), std::vector<std::string>{"L2 WS task: shutdown during connect for ABAT"});
        EXPECT_EQ(client.links.states(), std::vector{State::connecting});
    }
    {
        SCOPED_TRACE("while receiving from a quiet relay");
        LogCapture logs({std::string(log::ws_client)});
        auto server = start_server(WsScript{});
        // The relay's answer to the Close frame ends the task, not the close wait.
        ClientRun client(runtime, ws_url(*server), {.close_wait = endless});
        ASSERT_TRUE(logs.wait_for("L2 WS connected, subscribed to ABAT", patience_s));
        client.stop();
        ASSERT_TRUE(client.ended_within(patience));
        EXPECT_TRUE(logs.contains("L2 WS task: shutdown signal for ABAT, closing"));
        EXPECT_EQ(client.links.states(), (std::vector{State::connecting, State::live}));
        ASSERT_TRUE(
            server->wait_until([](auto& conns) { return conns[0].saw(WsEvent::Kind::close); }, patience));
        const auto conns = server->connections();
        // Every close event the relay recorded is checked for a status code.
        for (const auto& event : conns[0].events)
            if (event.kind == WsEvent::Kind::close) {
                EXPECT_FALSE(event.has_code) << "the Close frame carries no status code";
            }
    }
    {
        SCOPED_TRACE("while receiving from a relay that never reads");
        LogCapture logs({std::string(log::ws_client)});
        auto server = start_server(WsScript{{WsConnectionScript{.reader = false}}});
        // An endless dead-path timeout leaves the short close wait as the only limit on the stop.
        ClientRun client(runtime, ws_url(*server), {.dead_path_timeout = endless, .close_wait = short_delay});
        ASSERT_TRUE(logs.wait_for("L2 WS connected, subscribed to ABAT", patience_s));
        client.stop();
        // The unanswered Close frame is waited for no longer than the close wait: nothing else
        // ends the task.
        EXPECT_TRUE(client.ended_within(patience));
    }
}

// The relay floods Pings and never reads, so the client's pongs fill the connection until one of
// them cannot be written: the stop must still end the task, after no more than the bounded Close.
// (Left alone, the unanswered pongs end the connection after the dead-path time-out, here longer
// than the test.)
TEST(WsClientConnection, StopEndsATaskHeldByAPongToARelayThatStoppedReading)
{
    LogCapture logs({std::string(log::ws_client)});
    // Five million Ping messages, far more than the unread connection can take.
    auto server = start_server(WsScript{{WsConnectionScript{
        .reader = false, .steps = {WsStep::flood_text(R"({"type":"Ping"})", 5'000'000)}}}});
    rt::Runtime runtime(2);
    ClientRun client(runtime, ws_url(*server), {.dead_path_timeout = 10min, .close_wait = short_delay});
    ASSERT_TRUE(logs.wait_for("L2 WS connected, subscribed to ABAT", patience_s));
    const auto ours = sockets_with_port(server->port(), SocketEnd::peer);
    ASSERT_EQ(ours.size(), 1u);
    // Held: pongs wait unsent in the socket, and their number stays put.
    auto unsent = [&] {
        int bytes = 0;
        return ioctl(ours[0], TIOCOUTQ, &bytes) == 0 ? bytes : -1;
    };
    int before = -1;
    // Held means two readings 300 ms apart agree and are above zero. The first call can never
    // pass, since before starts at -1.
    ASSERT_TRUE(eventually(
        [&] {
            const int now = unsent();
            const bool held = now > 0 && now == before;
            before = now;
            std::this_thread::sleep_for(300ms);
            return held;
        },
        60s));

    const auto stopped_at = std::chrono::steady_clock::now();
    auto since_stop = [&] {
        const auto took = std::chrono::steady_clock::now() - stopped_at;
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    };
    client.stop();
    ASSERT_TRUE(logs.wait_for("L2 WS task: shutdown signal for ABAT, closing", patience_s));
    // RecordProperty stores the timings in the test report. Nothing asserts on them.
    RecordProperty("stop_to_shutdown_line_ms", since_stop());
    // The Close frame waits behind the pong that cannot be written, for the close wait at most.
    ASSERT_TRUE(client.ended_within(patience));
    RecordProperty("stop_to_end_ms", since_stop());
}

// A broken relay ends the connection, never the client, and the client goes on to reconnect.
TEST(WsClientConnection, SurvivesHostileRelays)
{
    auto snapshot = relay_sim::encode_envelope(
        {1, SnapshotMessage{"ABAT", {{0, "bid", 10.4, 100, "NSDQ"}, {1, "bid", 10.3, 100, "NSDQ"}}, {}}});
    // The first half of the snapshot as a binary frame without FIN, then the relay closes.
    std::vector<std::uint8_t> half_snapshot{0x02, static_cast<std::uint8_t>(snapshot.size() / 2)};
    half_snapshot.insert(half_snapshot.end(), snapshot.begin(),
                         snapshot.begin() + static_cast<long>(snapshot.size() / 2));
    struct Case {
        std::string name;
        std::vector<WsStep> steps;
        std::string line; // expected ERROR line prefix, or empty for none
        bool relay_reads = true;
    };
    // Each case scripts one connection. An empty line field means no "L2 WS error: " line may
    // appear at all.
    const std::vector<Case> cases{
        {"a text frame over the size limit",
         {WsStep::send_text(std::string(ws_max_message_bytes + 1, 'x'))},
         "L2 WS error: "},
        {"a Close in the middle of a fragmented snapshot",
         {WsStep::send_raw(half_snapshot), WsStep::close()},
         ""},
        {"a frame with a reserved opcode", {WsStep::send_raw({0x83, 0x01, 0x00})}, "L2 WS error: "},
        {"a masked frame from the server", {WsStep::send_raw({0x82, 0x81, 1, 2, 3, 4, 5})}, "L2 WS error: "},
        {"a text frame that is not UTF-8", {WsStep::send_raw({0x81, 0x02, 0xc3, 0x28})}, "L2 WS error: "},
        {"the connection dropped without a Close", {WsStep::drop()}, ""},
        // The client's answer is never read, so the relay never ends the connection itself.
        {"a Close after which the relay keeps the connection open",
         {WsStep::send_raw({0x88, 0x00})},
         "L2 WS error: The socket was closed due to a timeout",
         false},
    };
    rt::Runtime runtime(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs({std::string(log::ws_client)});
        auto server = start_server(WsScript{{WsConnectionScript{.reader = c.relay_reads, .steps = c.steps}}});
        ClientRun client(runtime, ws_url(*server), {.reconnect_delay = endless, .close_wait = short_delay});
        // Every case must end in the retry line: the connection ended but the task went on.
        ASSERT_TRUE(logs.wait_for(retrying_endlessly, patience_s)) << ::testing::PrintToString(logs.texts());
        bool error_line = false;
        for (const auto& line : logs.lines())
            if (line.text.starts_with("L2 WS error: ")) {
                error_line = true;
                EXPECT_EQ(line.level, spdlog::level::err);
                EXPECT_TRUE(line.text.starts_with(c.line)) << line.text;
            }
        EXPECT_EQ(error_line, !c.line.empty()) << ::testing::PrintToString(logs.texts());
        // A zero wait checks that nothing, not even the half snapshot, became a depth row.
        EXPECT_FALSE(take(client.consumers.depth, 0ms));
        client.stop();
        EXPECT_TRUE(client.ended_within(patience));
    }
}

class WsClientTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::filesystem::path(::testing::TempDir()) / ("ws_tls_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        // The directory path is single-quoted for cd. $ec is left unquoted, so it splits into
        // separate openssl options.
        const std::string script = "set -e; cd '" + dir_.string() + R"(';
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj "/CN=Vexmoor Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
for name in good wrong; do
  openssl req $ec -keyout $name.key -out $name.csr -subj "/CN=$name" 2>/dev/null
done
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > good.ext
printf 'subjectAltName=DNS:wrong.example\n' > wrong.ext
for name in good wrong; do
  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $name.ext -out $name.pem 2>/dev/null
done)";
        // The script is escaped for the double quotes of bash -c, since std::system first hands
        // the whole command to another shell.
        ASSERT_EQ(std::system(("bash -c \"" + escape(script) + "\"").c_str()), 0);
        ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    // A backslash goes before the four characters still special inside double quotes. For example,
    // $ec becomes \$ec, so the outer shell passes it to bash unexpanded.
    static std::string escape(const std::string& text)
    {
        std::string out;
        for (char c : text) {
            if (c == '"' || c == '\\' || c == '$' || c == '`')
                out.push_back('\\');
            out.push_back(c);
        }
        return out;
    }

    static relay_sim::TlsFiles files(const std::string& name)
    {
        return {(dir_ / (name + ".pem")).string(), (dir_ / (name + ".key")).string()};
    }

    // An inline static, shared by every test in the suite from setup to teardown.
    static inline std::filesystem::path dir_;
};

TEST_F(WsClientTls, AcceptsACertificateFromTheTrustedTestAuthority)
{
    auto server = start_server(WsScript{}, files("good"));
    rt::Runtime runtime(2);
    // Both the name and the address pass, because "good" lists each as a subject alternative name.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        LogCapture logs({std::string(log::ws_client)});
        ClientRun client(runtime, "wss://" + host + ":" + std::to_string(server->port()) + "/", {});
        EXPECT_TRUE(logs.wait_for("L2 WS connected, subscribed to ABAT", patience_s))
            << ::testing::PrintToString(logs.texts());
        client.stop();
        EXPECT_TRUE(client.ended_within(patience));
    }
}

TEST_F(WsClientTls, RefusesACertificateForAnotherHost)
{
    LogCapture logs({std::string(log::ws_client)});
    auto server = start_server(WsScript{}, files("wrong"));
    rt::Runtime runtime(2);
    const std::string url = "wss://localhost:" + std::to_string(server->port()) + "/?api_key=k";
    // The delay is left at its default, so the retry line is the default disconnected text.
    ClientRun client(runtime, url, {}); // the default delay, as the log line says it
    ASSERT_TRUE(logs.wait_for(disconnected, patience_s)) << ::testing::PrintToString(logs.texts());
    auto texts = logs.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_THAT(texts.front(), ::testing::StartsWith("L2 WS connect failed (wss://localhost:" +
                                                     std::to_string(server->port()) + "/?api_key=***): "));
    EXPECT_THAT(texts.front(), HasSubstr("hostname mismatch"));
    // Verification fails during TLS, before any HTTP upgrade, so no connection reaches the
    // upgraded state.
    for (const auto& conn : server->connections())
        EXPECT_FALSE(conn.upgraded);
    client.stop();
    EXPECT_TRUE(client.ended_within(patience));
}

} // namespace
} // namespace vexmoor::test
