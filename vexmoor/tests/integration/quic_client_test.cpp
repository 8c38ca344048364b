// The QUIC relay client task against the simulated relay on loopback: what it sends, the order in
// which it handles what arrives, its log lines, and how connections end and come back.
#include "deadline.hpp"
#include "link_log.hpp"
#include "log_capture.hpp"
#include "msgpack_writer.hpp"
#include "quic/server.hpp"
#include "tls_test_ca.hpp"
#include "vexmoor/log.hpp"
#include "vexmoor/quic_client.hpp"
#include "vexmoor/quic_setup.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/rt/timer.hpp"
#include "vexmoor/session_channels.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <numeric>
#include <set>

using namespace vexmoor;
using namespace std::chrono_literals;
using relay_sim::QuicRelayServer;
using relay_sim::Script;
using relay_sim::Step;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

using Bytes = relay_sim::Bytes;

// Every wait bounds only a hang.
constexpr std::chrono::milliseconds patience = test::e2e_deadline;
// The raw count of test::e2e_deadline, for logs_.wait_for, which takes a plain number where
// server.wait_for takes a duration.
constexpr double patience_s = test::e2e_deadline.count();

// A reconnect delay a test waits out, and one it never does: a stop that ends the task at all
// while it waits cut the wait short.
constexpr std::chrono::milliseconds short_delay = 300ms;
// Long enough that only a stop can end the wait; the retry log prints it as 86400s.
constexpr std::chrono::milliseconds endless = 24h;

// The shared test CA. Its server cert and key go to the relay, and its ca_pem becomes the client's
// trust store, so the handshake verifies on loopback.
const test::TlsTestCa& certs()
{
    return test::TlsTestCa::get();
}

relay_sim::QuicServerOptions server_options()
{
    return {.cert_file = certs().server_cert.string(), .key_file = certs().server_key.string()};
}

// A depth message whose price tells the test which envelope a row came from.
Bytes depth(std::uint64_t seq, double price, std::string exchange = "NSDQ")
{
    // Rows differ only in seq, price and exchange; tests read price back off the depth channel to
    // learn which envelopes arrived and in what order.
    return relay_sim::encode_envelope({.seq = seq,
                                       .message = DepthMessage{.symbol = "AAPL",
                                                               .position = 0,
                                                               .operation = 0,
                                                               .side = "bid",
                                                               .price = price,
                                                               .size = 100,
                                                               .exchange = std::move(exchange)}});
}

// A depth envelope of exactly `total` bytes, padded through its exchange text.
Bytes depth_of_size(std::uint64_t seq, double price, std::size_t total)
{
    // Everything but the exchange text is measured with a 70,000-byte string, so the text already
    // has its 32-bit length form; the exchange is then sized to fill the rest. For example, a base
    // of 60 bytes would give a 999,940-byte exchange for a total of 1,000,000. total must be at
    // least base, since the subtraction is unsigned.
    constexpr std::size_t probe = 70'000; // long enough for the str 32 form, as the real one
    const std::size_t base = depth(seq, price, std::string(probe, 'x')).size() - probe;
    Bytes envelope = depth(seq, price, std::string(total - base, 'x'));
    EXPECT_EQ(envelope.size(), total);
    return envelope;
}

// Stops the signal once the client's subscribe line reached the relay.
Awaitable<void> stop_once_subscribed(const QuicRelayServer* server, std::unique_ptr<rt::StopSignal> signal)
{
    // Polls every 10 ms until the first connection shows at least two lines, auth then subscribe.
    // The coroutine owns the signal through the unique_ptr, so it lives as long as the detached
    // task.
    while (server->seen().each.empty() || server->seen().each[0].lines.size() < 2)
        co_await rt::sleep_for(10ms);
    std::move(*signal).stop();
}

class QuicClient : public testing::Test {
protected:
    // Starts the task for this URL; the stop signal stays with the test.
    rt::Task start(std::string url, MessageSenders senders, std::optional<std::string> key = std::nullopt,
                   std::string symbol = "AAPL", bool luld = false, quic::TransportSettings transport = {})
    {
        // Each task gets a clone of stop_rx_, so one stop() ends every task this fixture started.
        // reconnect_delay_ is read at this call, so a test sets it before start.
        return rt::Task::spawn(runtime_.executor(), run_quic_task(QuicTaskParams{
                                                        .symbol = std::move(symbol),
                                                        .quic_url = std::move(url),
                                                        .api_key = std::move(key),
                                                        .stop = stop_rx_.clone(),
                                                        .senders = std::move(senders),
                                                        .luld_enabled = luld,
                                                        .trust = quic::TrustStore::from_pem(certs().ca_pem),
                                                        .transport = transport,
                                                        .report_link = links_.reporter(),
                                                        .reconnect_delay = reconnect_delay_,
                                                    }));
    }

    // A client whose connections each take `streams` relay streams.
    rt::Task start_capped(const QuicRelayServer& server, MessageSenders senders, std::uint64_t streams)
    {
        quic::TransportSettings transport;
        // Caps the streams one connection takes, so the client has to move to a successor
        // connection as the relay's streams near the cap.
        transport.max_uni_streams_per_connection = streams;
        return start(url_of(server), std::move(senders), std::nullopt, "AAPL", false, transport);
    }

    // The sizes of the next `n` trades (the relay's feed numbers them), waiting at most a few
    // seconds more than the feed takes.
    std::vector<std::int64_t> trade_sizes(rt::Receiver<TradeRow>& trades, std::size_t n)
    {
        return rt::block_on(runtime_.executor(), [&]() -> Awaitable<std::vector<std::int64_t>> {
            std::vector<std::int64_t> got;
            // The 20 s bound only guards against a hang; if it passes, fewer than n sizes come
            // back and the caller's comparison fails.
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (got.size() < n && std::chrono::steady_clock::now() < until) {
                if (auto row = trades.try_recv())
                    got.push_back(row->size);
                else
                    co_await rt::sleep_for(5ms);
            }
            co_return got;
        }());
    }

    static std::string url_of(const QuicRelayServer& server)
    {
        return fmt::format("quic://127.0.0.1:{}", server.endpoint().port());
    }

    // Consumes stop_, so a fixture stops only once; stop_rx_ and every clone then read the stop.
    void stop() { std::move(stop_).stop(); }

    void join(const rt::Task& task) { rt::block_on(runtime_.executor(), task.join()); }

    // The next `n` prices on the depth channel, waiting at most a few seconds.
    std::vector<double> prices(rt::Receiver<DepthRow>& depth, std::size_t n)
    {
        return rt::block_on(runtime_.executor(), [&]() -> Awaitable<std::vector<double>> {
            std::vector<double> got;
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (got.size() < n && std::chrono::steady_clock::now() < until) {
                if (auto row = depth.try_recv())
                    got.push_back(row->price);
                else
                    co_await rt::sleep_for(5ms);
            }
            co_return got;
        }());
    }

    std::vector<std::string> texts() const { return logs_.texts(); }
    std::vector<LinkState> link_states() const { return links_.states(); }

    // The wait between connections for the clients the test starts next.
    std::chrono::milliseconds reconnect_delay_ = quic_reconnect_delay;

    rt::Runtime runtime_{4};
    rt::StopSignal stop_;
    // As a member it outlives stop()'s consumption of stop_, and start clones it, so a task
    // started later still sees the stop already made.
    rt::StopReceiver stop_rx_ = stop_.subscribe(); // lets a task start after the stop
    // Captures only the quic_client logger, whose lines texts() returns in order.
    test::LogCapture logs_{{std::string(log::quic_client)}};
    test::LinkLog links_;
};

} // namespace

TEST_F(QuicClient, RunsASessionFromAuthToShutdown)
{
    // One datagram at price 10.5; receiving that price shows that auth, subscribe and the datagram
    // path all ran before the stop.
    QuicRelayServer server(server_options(), Script{.steps = {Step::datagram(depth(1, 10.5))}});
    auto [senders, consumers] = make_session_channels();
    auto task = start(url_of(server), std::move(senders));
    EXPECT_THAT(prices(consumers.depth_rx, 1), ElementsAre(10.5));
    stop();
    join(task);

    const auto seen = server.seen();
    // One connection only: a stop in a live session is not followed by a reconnect.
    ASSERT_EQ(seen.connections, 1);
    // No key was given, so auth carries an empty api_key.
    EXPECT_THAT(seen.each[0].lines, ElementsAre(R"({"action":"auth","api_key":""})",
                                                R"({"action":"subscribe","symbol":"AAPL"})"));
    // The client's close may reach the relay after join returns, so the test waits up to 5 s for
    // it.
    ASSERT_TRUE(
        server.wait_for([](const auto& s) { return s.each[0].closed_by_client_code.has_value(); }, 5s));
    EXPECT_EQ(server.seen().each[0].closed_by_client_reason, "shutdown");
    EXPECT_THAT(texts(),
                ElementsAre(fmt::format("L2 QUIC: connected to 127.0.0.1:{}", server.endpoint().port()),
                            "L2 QUIC: authenticated and subscribed to AAPL",
                            "L2 QUIC: shutdown signal for AAPL", "L2 QUIC: clean disconnect for AAPL"));
    // The task released its senders.
    EXPECT_EQ(consumers.depth_rx.try_recv().error(), rt::RecvError::closed);
    // Stopped while live: the link was live, and nothing is reported of the stop.
    EXPECT_EQ(links_.reports(),
              (std::vector<RelayLink>{{.state = LinkState::connecting, .url = url_of(server)},
                                      {.state = LinkState::live, .url = url_of(server)}}));
}

TEST_F(QuicClient, EscapesKeyAndSymbolAndSubscribesToLuld)
{
    QuicRelayServer server(server_options(), Script{});
    auto [senders, consumers] = make_session_channels();
    // Key and symbol each hold a quote and a backslash, which the JSON lines must escape; luld
    // true adds a third, subscribe_luld line.
    auto task = start(url_of(server), std::move(senders), R"(se"cr\et)", R"(A"B\C)", true);
    ASSERT_TRUE(logs_.wait_for(R"(L2 QUIC: authenticated and subscribed to A"B\C (with LULD))", 10));
    ASSERT_TRUE(
        server.wait_for([](const auto& s) { return !s.each.empty() && s.each[0].lines.size() == 3; }, 5s));
    EXPECT_THAT(server.seen().each[0].lines,
                ElementsAre(R"({"action":"auth","api_key":"se\"cr\\et"})",
                            R"({"action":"subscribe","symbol":"A\"B\\C"})",
                            R"({"action":"subscribe_luld","symbol":"A\"B\\C"})"));
    stop();
    join(task);
    for (const auto& line : texts())
        EXPECT_THAT(line, testing::Not(HasSubstr("se\"cr"))) << "the key is never logged";
}

TEST_F(QuicClient, JudgesTheAuthReply)
{
    struct Case {
        std::optional<std::string> reply;
        // finish makes the relay end its control stream; both cases that use it expect the
        // early-finish error, even the one that first sends a reply without a line feed.
        bool finish = false;
        std::string error; // empty: accepted
    };
    const std::string ok = R"("ok")";
    // Accepted: {"status":"ok"}, {"ok":false}, and "ok" padded to exactly 4096 bytes before the
    // line feed. 4097 bytes with no line feed is too large, so the limit counts the bytes before
    // the line feed. A status of okay is refused. The \r before the line feed stays in the error
    // text, so only \n splits lines. In the UTF-8 case the quote, o, k, quote and space fill
    // indexes 0 to 4, so the bad byte is at 5.
    const std::vector<Case> cases{
        {R"({"status":"ok"})"
         "\n"},
        {R"({"ok":false})"
         "\n"},
        {ok + std::string(4092, ' ') + "\n"},                  // exactly 4096 bytes before the line feed
        {std::string(4097, 'a'), false, "Response too large"}, // no line feed ever comes
        {R"({"status":"okay"})"
         "\n",
         false, R"(QUIC auth failed: {"status":"okay"})"},
        {"not ok\r\n", false, "QUIC auth failed: not ok\r"},
        {"\n", false, "QUIC auth failed: "},
        {"\"ok\" \xff\xfe\n", false, "invalid UTF-8 in reply at byte index 5"},
        {std::nullopt, true, "read_line failed: stream finished early (0 bytes read)"},
        {R"("ok")", true, "read_line failed: stream finished early (0 bytes read)"},
    };
    for (const auto& c : cases) {
        QuicRelayServer server(server_options(), Script{.reply = c.reply, .finish_control = c.finish});
        auto [senders, consumers] = make_session_channels();
        auto signal = std::make_unique<rt::StopSignal>();
        QuicTaskParams params{.symbol = "AAPL",
                              .quic_url = url_of(server),
                              .stop = signal->subscribe(),
                              .senders = std::move(senders),
                              .trust = quic::TrustStore::from_pem(certs().ca_pem)};
        // Only accepted cases need the stop, which ends a session that would otherwise keep
        // streaming; a refused reply ends the call by itself.
        if (c.error.empty()) {
            // Accepted: the client subscribes; a stop then ends the connection.
            rt::Task::detach(runtime_.executor(), stop_once_subscribed(&server, std::move(signal)));
        }
        // Calling quic_connect_and_stream directly, not run_quic_task, means no retry follows, and
        // the result holds the error text compared below.
        const auto result = rt::block_on(runtime_.executor(), quic_connect_and_stream(params));
        // The reply cut to 40 characters labels a failing case without printing the 4096 and
        // 4097-byte replies.
        const auto reply_text = c.reply.value_or("(none)").substr(0, 40);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << reply_text << ": " << result.error();
        } else {
            ASSERT_FALSE(result) << reply_text;
            EXPECT_EQ(result.error(), c.error) << reply_text;
        }
    }
}

TEST_F(QuicClient, AStopWhileTheReplyIsAwaitedAbandonsTheConnectionAtOnce)
{
    QuicRelayServer server(server_options(), Script{.reply = std::nullopt}); // never answers
    auto [senders, consumers] = make_session_channels();
    auto task = start(url_of(server), std::move(senders));
    // The auth line has arrived, so the stop lands while the client waits for a reply that never
    // comes.
    ASSERT_TRUE(
        server.wait_for([](const auto& s) { return !s.each.empty() && !s.each[0].lines.empty(); }, 10s));
    const auto stopped_at = std::chrono::steady_clock::now();
    stop();
    join(task);
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    // The time is recorded as a test property, so it appears in the report even when it passes.
    RecordProperty("stop_to_end_us",
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    EXPECT_LT(took, 2s);
    EXPECT_THAT(texts(),
                ElementsAre(HasSubstr("L2 QUIC: connected to"), "L2 QUIC: clean disconnect for AAPL"));
    EXPECT_EQ(server.seen().each[0].lines.size(), 1u) << "nothing is written after the auth line";
}

TEST_F(QuicClient, TakesADatagramBeforeAStreamWhenBothAreReady)
{
    // The client is held at the full depth channel (capacity 1) while stream 3 and datagram 4 arrive.
    QuicRelayServer server(
        server_options(),
        Script{.steps = {Step::datagram(depth(1, 1)), Step::datagram(depth(2, 2)), Step::pause(100ms),
                         Step::frame(depth(3, 3)), Step::pause(100ms), Step::datagram(depth(4, 4))}});
    // Capacity 1: price 1 fills the channel and the client waits to deliver 2 while 3 and 4 queue
    // up; once prices() drains it, the datagram goes first, giving 1, 2, 4, 3.
    auto [senders, consumers] = make_session_channels({.depth = 1});
    auto task = start(url_of(server), std::move(senders));
    ASSERT_TRUE(logs_.wait_for("L2 QUIC: authenticated and subscribed to AAPL", 10));
    // 800 ms outlasts the script's 200 ms of pauses, so both 3 and 4 are waiting before anything
    // is drained.
    std::this_thread::sleep_for(800ms);
    EXPECT_THAT(prices(consumers.depth_rx, 4), ElementsAre(1, 2, 4, 3));
    stop();
    join(task);
}

TEST_F(QuicClient, ChecksTheSequenceAcrossDatagramsAndStreams)
{
    // The seq runs 5, 6, 9, 10 across both carriers. Only the jump from 6 to 9 is a gap, of 9 - 6
    // - 1 = 2 messages, and the first seq, 5, is not logged as one.
    QuicRelayServer server(server_options(), Script{.steps = {Step::datagram(depth(5, 5)), Step::pause(50ms),
                                                              Step::frame(depth(6, 6)), Step::pause(50ms),
                                                              Step::datagram(depth(9, 9)), Step::pause(50ms),
                                                              Step::frame(depth(10, 10))}});
    auto [senders, consumers] = make_session_channels();
    auto task = start(url_of(server), std::move(senders));
    EXPECT_THAT(prices(consumers.depth_rx, 4), ElementsAre(5, 6, 9, 10));
    stop();
    join(task);
    const auto lines = texts();
    EXPECT_EQ(
        std::ranges::count_if(lines, [](const auto& l) { return l.find("seq gap") != std::string::npos; }),
        1);
    EXPECT_THAT(lines, testing::Contains("L2 QUIC seq gap: 2 messages missed (last=6, got=9)"));
}

TEST_F(QuicClient, ReadsOneFrameAStreamWithinTheLengthLimit)
{
    // Lengths are 4-byte big-endian: 0x00 0x0F 0x42 0x41 is 983,040 + 16,896 + 65 = 1,000,001, one
    // above the limit that largest meets exactly.
    const Bytes largest = depth_of_size(2, 2, 1'000'000);
    Bytes oversized_header{0x00, 0x0f, 0x42, 0x41}; // 1,000,001
    // Two complete frames on one stream; only one frame a stream is read, so price 6 never reaches
    // the channel.
    Bytes two_frames = Step::frame(depth(5, 5)).bytes;
    const Bytes second = Step::frame(depth(6, 6)).bytes;
    two_frames.insert(two_frames.end(), second.begin(), second.end());
    Bytes cut_payload = Step::frame(depth(7, 7)).bytes;
    // Dropping the last 3 bytes leaves the length promising more than the stream holds.
    cut_payload.resize(cut_payload.size() - 3);
    QuicRelayServer server(server_options(),
                           Script{.steps = {
                                      Step::frame({}), // empty: fails to decode
                                      Step::frame(depth(1, 1)),
                                      Step::frame(largest),                  // exactly 1,000,000
                                      Step::stream(oversized_header, false), // refused unread
                                      Step::frame(depth(3, 3)),
                                      Step::stream({0, 0, 0}),   // cut in the length
                                      Step::stream(cut_payload), // cut in the payload
                                      Step::frame(depth(4, 4)),
                                      Step::stream(two_frames), // only the first counts
                                      Step::frame(depth(8, 8)),
                                  }});
    auto [senders, consumers] = make_session_channels();
    auto task = start(url_of(server), std::move(senders));
    // The script in order: the empty frame fails, then 1, then 2 at the maximum size; the
    // oversized stream is refused; then 3; both cut streams give nothing; then 4, only 5 of the
    // pair, and 8.
    EXPECT_THAT(prices(consumers.depth_rx, 6), ElementsAre(1, 2, 3, 4, 5, 8));
    // The refusal's STOP_SENDING goes out with the client's next packet: waited for, since the
    // stop's close could otherwise overtake it.
    const bool stopped = server.wait_for(
        [](const auto& seen) { return std::ranges::count(seen.each[0].stop_sending_codes, 0u) > 0; }, 5s);
    EXPECT_TRUE(stopped) << "refused streams are stopped";
    stop();
    join(task);
    const auto lines = logs_.lines();
    // Exactly one debug decode failure, the empty frame's; the cut streams do not log that line.
    const auto debug_decode = std::ranges::count_if(lines, [](const auto& l) {
        return l.level == spdlog::level::debug &&
               l.text.starts_with("Failed to decode QUIC stream payload: ");
    });
    EXPECT_EQ(debug_decode, 1);
    EXPECT_THAT(texts(), testing::Contains("QUIC reliable stream payload too large: 1000001 bytes"));
}

TEST_F(QuicClient, ReconnectsAfterItsDelayOnceTheDepthConsumerWentAway)
{
    QuicRelayServer server(server_options(), Script{.steps = {Step::datagram(depth(1, 1))}});
    auto [senders, consumers] = make_session_channels();
    {
        // The depth receiver is dropped at once, so delivering price 1 finds the channel closed
        // and the connection ends.
        auto gone = std::move(consumers.depth_rx);
    }
    // The log awaited below prints this delay as 300ms.
    reconnect_delay_ = short_delay;
    auto task = start(url_of(server), std::move(senders));
    ASSERT_TRUE(logs_.wait_for("L2 QUIC disconnected for AAPL, reconnecting in 300ms...", patience_s));
    const auto disconnected = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.wait_for([](const auto& s) { return s.connections >= 2; }, patience));
    // The second connection comes no sooner than the delay, less 10 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - disconnected, short_delay - 10ms);
    stop();
    join(task);
    const auto lines = texts();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], "L2 QUIC: clean disconnect for AAPL");
    EXPECT_EQ(lines[3], "L2 QUIC disconnected for AAPL, reconnecting in 300ms...");
}

TEST_F(QuicClient, ReportsAClosingRelayThroughTheDatagramBranch)
{
    // A close with code 7 after the first datagram: it shows first as an error on the datagram
    // read, then at warn as the connection error.
    QuicRelayServer server(server_options(),
                           Script{.steps = {Step::datagram(depth(1, 1)), Step::close(7, "maintenance")}});
    auto [senders, consumers] = make_session_channels();
    auto task = start(url_of(server), std::move(senders));
    // 3s is the fixture's default quic_reconnect_delay as the log prints it.
    ASSERT_TRUE(logs_.wait_for("L2 QUIC disconnected for AAPL, reconnecting in 3s...", 10));
    EXPECT_THAT(prices(consumers.depth_rx, 1), ElementsAre(1)) << "delivered before the failure";
    stop();
    join(task);
    const auto lines = logs_.lines();
    const std::string text = "closed by peer application: code 7, reason 'maintenance'";
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const auto& l) {
        return l.level == spdlog::level::err && l.text == "QUIC datagram read error: " + text;
    }));
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const auto& l) {
        return l.level == spdlog::level::warn && l.text == "L2 QUIC connection error for AAPL: " + text;
    }));
}

TEST_F(QuicClient, RetriesAnUnreachableIpv6AddressAfterItsDelay)
{
    // Each failed attempt logs this warning, so the time between two of them measures the
    // reconnect delay.
    const std::string warn = "L2 QUIC connection error for AAPL: invalid remote address: [::1]:4433";
    {
        SCOPED_TRACE("retried after the delay");
        rt::StopSignal signal;
        auto [senders, consumers] = make_session_channels();
        // Built with its own local signal, so this half leaves stop_ untouched for the second
        // half.
        auto task = rt::Task::spawn(runtime_.executor(),
                                    run_quic_task(QuicTaskParams{.symbol = "AAPL",
                                                                 .quic_url = "quic://[::1]:4433",
                                                                 .stop = signal.subscribe(),
                                                                 .senders = std::move(senders),
                                                                 .reconnect_delay = short_delay}));
        ASSERT_TRUE(logs_.wait_for(warn, patience_s));
        const auto first = std::chrono::steady_clock::now();
        // Clearing makes wait_for match the next attempt's line, not the first one again.
        logs_.clear();
        ASSERT_TRUE(logs_.wait_for(warn, patience_s));
        EXPECT_GE(std::chrono::steady_clock::now() - first, short_delay - 10ms);
        std::move(signal).stop();
        join(task);
    }
    SCOPED_TRACE("stopped in the wait");
    logs_.clear();
    auto [senders, consumers] = make_session_channels();
    // endless keeps the task in its wait, so join returns only because the stop cuts that wait
    // short.
    reconnect_delay_ = endless;
    auto task = start("quic://[::1]:4433", std::move(senders));
    ASSERT_TRUE(logs_.wait_for("L2 QUIC disconnected for AAPL, reconnecting in 86400s...", patience_s));
    logs_.clear();
    stop(); // during the wait: no line
    join(task);
    EXPECT_TRUE(texts().empty()) << "nothing after the stop";
    // Stopped while down: the last report is the down one.
    const auto links = links_.reports();
    ASSERT_GE(links.size(), 2u);
    // The down report holds the failed cause, the error and the 24 h retry; the stop in the wait
    // adds no report after it.
    EXPECT_EQ(links.back(), (RelayLink{.state = LinkState::down,
                                       .url = "quic://[::1]:4433",
                                       .cause = LinkCause::failed,
                                       .error = "invalid remote address: [::1]:4433",
                                       .retry_in = endless}));
}

TEST_F(QuicClient, EndsWithoutConnectingWhenStoppedFirst)
{
    auto [senders, consumers] = make_session_channels();
    // The stop comes before start, so the task's clone already reads it and the task ends before
    // connecting.
    stop();
    auto task = start("quic://127.0.0.1:9", std::move(senders));
    join(task);
    EXPECT_THAT(texts(), ElementsAre("L2 QUIC task: shutdown before connect for AAPL"));
}

TEST_F(QuicClient, AStopWhileConnectingAbandonsTheAttempt)
{
    // Nothing answers on this port: the handshake never finishes.
    asio::io_context io;
    // A bound UDP socket whose io_context never runs: the port exists, but no handshake answer
    // comes.
    asio::ip::udp::socket quiet(io, {asio::ip::address_v4::loopback(), 0});
    auto [senders, consumers] = make_session_channels();
    auto task = start(fmt::format("quic://127.0.0.1:{}", quiet.local_endpoint().port()), std::move(senders));
    // 300 ms puts the stop in the middle of the handshake.
    std::this_thread::sleep_for(300ms);
    stop();
    join(task);
    EXPECT_THAT(texts(), ElementsAre("L2 QUIC: clean disconnect for AAPL"));
    // Only connecting is reported: a stop before going live adds no down report.
    EXPECT_EQ(link_states(), std::vector{LinkState::connecting});
}

// Down says why: no answer to the handshake, a refused key, a live connection that ended.
TEST_F(QuicClient, ReportsItsLinkAndWhyItWentDown)
{
    asio::io_context io;
    asio::ip::udp::socket quiet(io, {asio::ip::address_v4::loopback(), 0});
    quic::TransportSettings short_idle;
    // A 1 s idle timeout turns the unanswered handshake into a timeout inside the 10 s wait.
    short_idle.idle_timeout = 1s;
    const auto quiet_url = fmt::format("quic://127.0.0.1:{}", quiet.local_endpoint().port());
    auto [quiet_senders, quiet_consumers] = make_session_channels();
    auto unanswered = start(quiet_url, std::move(quiet_senders), std::nullopt, "AAPL", false, short_idle);
    ASSERT_TRUE(links_.wait_for(2, 10s));
    // The second report is the down one: an unanswered handshake counts as unreachable, with the
    // default 3 s retry.
    EXPECT_EQ(links_.reports().at(1), (RelayLink{.state = LinkState::down,
                                                 .url = quiet_url,
                                                 .cause = LinkCause::unreachable,
                                                 .error = "timed out: no packets from the peer for 1 s",
                                                 .retry_in = std::chrono::seconds(3)}));

    const std::string refusal = R"({"status":"denied"})";
    QuicRelayServer refusing(server_options(), Script{.reply = refusal + "\n"});
    QuicRelayServer closing(server_options(), Script{.steps = {Step::close(7, "maintenance")}});
    // Each case gets its own LinkLog, so its states begin at connecting. The refusal goes down
    // before live; the closing relay goes live first and so counts as lost.
    struct Case {
        const QuicRelayServer& server;
        std::vector<LinkState> states;
        LinkCause cause;
        std::string error;
    };
    const std::vector<Case> cases{
        {refusing,
         {LinkState::connecting, LinkState::down},
         LinkCause::key_refused,
         "QUIC auth failed: " + refusal},
        {closing,
         {LinkState::connecting, LinkState::live, LinkState::down},
         LinkCause::lost,
         "closed by peer application: code 7, reason 'maintenance'"},
    };
    for (const auto& c : cases) {
        test::LinkLog links;
        auto [senders, consumers] = make_session_channels();
        QuicTaskParams params{.symbol = "AAPL",
                              .quic_url = url_of(c.server),
                              .stop = stop_rx_.clone(),
                              .senders = std::move(senders),
                              .trust = quic::TrustStore::from_pem(certs().ca_pem),
                              .report_link = links.reporter()};
        auto task = rt::Task::spawn(runtime_.executor(), run_quic_task(std::move(params)));
        ASSERT_TRUE(links.wait_for(c.states.size(), 10s)) << c.error;
        EXPECT_EQ(links.states(), c.states) << c.error;
        EXPECT_EQ(links.reports().back(), (RelayLink{.state = LinkState::down,
                                                     .url = url_of(c.server),
                                                     .cause = c.cause,
                                                     .error = c.error,
                                                     .retry_in = std::chrono::seconds(3)}));
    }
    stop();
    join(unanswered);
}

TEST_F(QuicClient, ASilentRelayTimesOutAfterTheIdleTimeAndIsRetried)
{
    // The relay stays silent after the subscription, so the 1 s idle timeout ends the connection.
    QuicRelayServer server(server_options(), Script{.steps = {Step::silence()}});
    auto [senders, consumers] = make_session_channels();
    quic::TransportSettings short_idle;
    short_idle.idle_timeout = 1s;
    reconnect_delay_ = short_delay;
    auto task = start(url_of(server), std::move(senders), std::nullopt, "AAPL", false, short_idle);
    ASSERT_TRUE(logs_.wait_for("L2 QUIC: authenticated and subscribed to AAPL", patience_s));
    const auto subscribed = std::chrono::steady_clock::now();
    const std::string text = "timed out: no packets from the peer for 1 s";
    ASSERT_TRUE(logs_.wait_for("QUIC datagram read error: " + text, patience_s));
    // At least 900 ms after subscribing: the timeout follows a second of silence, less 100 ms of
    // slack.
    EXPECT_GE(std::chrono::steady_clock::now() - subscribed, 900ms);
    EXPECT_TRUE(logs_.wait_for("L2 QUIC connection error for AAPL: " + text, patience_s));
    // A second connection shows the timeout led to a retry after short_delay.
    ASSERT_TRUE(server.wait_for([](const auto& s) { return s.connections >= 2; }, patience));
    stop();
    join(task);
}

TEST_F(QuicClient, MovesToANewConnectionBeforeTheRelaysStreamsRunOutAndLosesNothing)
{
    // 40 streams a connection: a successor is dialled when 10 are left and takes over once the
    // first connection's are used up; the relay sends the overlap on both. The relay's feed only
    // reaches a connection from when it subscribed, so the 10 streams (half a second at this
    // rate) are the successor's time to connect: a loaded machine needs some. The fourth
    // connection takes about the last 20 trades, too few to dial a fifth while the test stops.
    constexpr std::int64_t count = 110;
    // The relay numbers each trade by its size, 1 to count, which trade_sizes reads back.
    QuicRelayServer server(server_options(), Script{.steps = {Step::feed(count, 20)}});
    auto [senders, consumers] = make_session_channels();
    auto task = start_capped(server, std::move(senders), 40);
    const auto sizes = trade_sizes(consumers.trade_rx, count);
    std::vector<std::int64_t> expected(count);
    std::iota(expected.begin(), expected.end(), 1);
    std::vector<std::int64_t> missing;
    // set_difference needs both ranges sorted: iota makes expected ascending, and the std::set
    // sorts and dedups the sizes, so missing lists the numbers never received.
    std::ranges::set_difference(expected, std::set<std::int64_t>(sizes.begin(), sizes.end()),
                                std::back_inserter(missing));
    // Comparing the raw vector also catches a duplicate or an out-of-order trade, which missing
    // would not show.
    EXPECT_EQ(sizes, expected) << "each trade once, in order; missing: " << ::testing::PrintToString(missing);
    // The first connection went when its successor took over, not when the task ends.
    EXPECT_TRUE(
        server.wait_for([](const auto& s) { return s.each[0].closed_by_client_code.has_value(); }, 5s));
    stop();
    join(task);

    const auto seen = server.seen();
    // 110 trades at 40 streams a connection cannot fit in two connections.
    EXPECT_GE(seen.connections, 3);
    // Code 0 with an empty reason marks the handover release, unlike the shutdown reason a stop
    // sends.
    EXPECT_EQ(seen.each[0].closed_by_client_code, 0u);
    EXPECT_EQ(seen.each[0].closed_by_client_reason, "") << "released, not stopped";
    const auto lines = texts();
    EXPECT_GE(std::ranges::count(lines, "L2 QUIC: authenticated and subscribed to AAPL"), 3);
    // No connection error: each handover is planned, not a failure.
    EXPECT_EQ(std::ranges::count_if(
                  lines, [](const auto& line) { return line.starts_with("L2 QUIC connection error"); }),
              0);
    EXPECT_EQ(lines.back(), "L2 QUIC: clean disconnect for AAPL");
}

TEST_F(QuicClient, AStopWhileASuccessorIsSetUpEndsTheSetUpFirst)
{
    // The relay never answers the successor's auth line: its set-up is under way at the stop. The
    // client waits for the set-up's end, which a wait the stop did not cut short would put off
    // until the reply's full timeout.
    QuicRelayServer server(server_options(),
                           Script{.refuse_from = 1, .refusal = "", .steps = {Step::feed(60, 200)}});
    auto [senders, consumers] = make_session_channels();
    auto task = start_capped(server, std::move(senders), 40);
    ASSERT_TRUE(
        server.wait_for([](const auto& s) { return s.each.size() >= 2 && !s.each[1].lines.empty(); }, 10s));
    const auto stopped = std::chrono::steady_clock::now();
    stop();
    join(task);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s) << "the set-up ends at the stop";

    const std::string connected = fmt::format("L2 QUIC: connected to 127.0.0.1:{}", server.endpoint().port());
    const auto lines = texts();
    // Two connect lines, the first connection and the successor being set up; no third attempt
    // follows.
    EXPECT_EQ(std::ranges::count(lines, connected), 2);
    EXPECT_EQ(lines.back(), "L2 QUIC: clean disconnect for AAPL");
}

TEST_F(QuicClient, WithoutASuccessorEndsTheConnectionWhenItsStreamsAreUsedUp)
{
    // Later connections get the default refusal, which the log below shows as {"status":"denied"}.
    QuicRelayServer server(server_options(), Script{.refuse_from = 1, .steps = {Step::feed(60, 200)}});
    auto [senders, consumers] = make_session_channels();
    auto task = start_capped(server, std::move(senders), 40);
    // The 3s retry line means the first connection ended after its 40 streams with no successor to
    // take over.
    ASSERT_TRUE(logs_.wait_for("L2 QUIC disconnected for AAPL, reconnecting in 3s...", 10));
    stop();
    join(task);
    std::vector<std::int64_t> first(40);
    std::iota(first.begin(), first.end(), 1);
    // The first connection delivers exactly trades 1 to 40, one a stream, before the stream limit
    // ends it.
    EXPECT_EQ(trade_sizes(consumers.trade_rx, 40), first);

    const std::string used_up = "the peer opened all 40 streams one connection allows";
    const std::string connected = fmt::format("L2 QUIC: connected to 127.0.0.1:{}", server.endpoint().port());
    // In order: connect and subscribe, the successor's connect and refusal, the accept error at
    // the 41st stream, the connection error it causes, then the retry.
    EXPECT_THAT(texts(),
                ElementsAre(connected, "L2 QUIC: authenticated and subscribed to AAPL", connected,
                            R"(L2 QUIC connection error for AAPL: QUIC auth failed: {"status":"denied"})",
                            "QUIC uni stream accept error: " + used_up,
                            "L2 QUIC connection error for AAPL: " + used_up,
                            "L2 QUIC disconnected for AAPL, reconnecting in 3s..."));
}
