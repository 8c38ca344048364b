// What the WebSocket relay client sends and how it handles what the relay sends, on loopback.
#include "log_capture.hpp"
#include "msgpack_fixture.hpp"
#include "msgpack_writer.hpp"
#include "vexmoor/log.hpp"
#include "ws_harness.hpp"

#include <gmock/gmock.h>

namespace vexmoor::test {
namespace {

using relay_sim::WsConnectionScript;
using relay_sim::WsEvent;
using relay_sim::WsScript;
using relay_sim::WsStep;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds one binary relay frame with a depth message for ABAT: the given sequence number, side and
// price, size 300, exchange ARCA. Tests vary the side spelling and the price to check what the
// client decodes.
std::vector<std::uint8_t> depth_frame(std::uint64_t seq, std::string side = "bid", double price = 10.5)
{
    return relay_sim::encode_envelope({seq, DepthMessage{"ABAT", 0, 0, std::move(side), price, 300, "ARCA"}});
}

// One binary trade frame for ABAT at the given sequence number. The lost-consumer test sends seq 2
// and seq 4 to see which trades the client read.
std::vector<std::uint8_t> trade_frame(std::uint64_t seq)
{
    return relay_sim::encode_envelope({seq, TradeMessage{"ABAT", "14:03:07", 10.52, 100, "NSDQ"}});
}

// One subscribe scenario: the symbol and LULD flag given to the client, the exact text frames the
// relay must receive in order, and the log line that shows the subscription.
struct SubscribeCase {
    std::string symbol;
    bool luld;
    std::vector<std::string> frames;
    std::string connected_line;
};

TEST(WsClientFrames, SubscribesWithExactlyTheseFramesAndNoExtraHeaders)
{
    // The third symbol holds a quote and a backslash. The frame must carry them JSON-escaped,
    // while the log line shows them raw.
    const std::vector<SubscribeCase> cases{
        {"ABAT", false, {R"({"action":"subscribe","symbol":"ABAT"})"}, "L2 WS connected, subscribed to ABAT"},
        {"ABAT",
         true,
         {R"({"action":"subscribe","symbol":"ABAT"})", R"({"action":"subscribe_luld","symbol":"ABAT"})"},
         "L2 WS connected, subscribed to ABAT (with LULD)"},
        {R"(A"B\C)",
         false,
         {R"({"action":"subscribe","symbol":"A\"B\\C"})"},
         R"(L2 WS connected, subscribed to A"B\C)"},
    };
    rt::Runtime runtime(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol + (c.luld ? " with LULD" : ""));
        // Each case gets a fresh capture, server and client, so lines and frames from one case
        // cannot satisfy the next.
        LogCapture logs({std::string(log::ws_client)});
        auto server = start_server(WsScript{});
        // The API key travels in the query string, and the header check below allows no extra
        // header for it.
        ClientRun client(runtime, ws_url(*server, "/api/ws/l2?api_key=k1"),
                         {.symbol = c.symbol, .luld = c.luld});
        ASSERT_TRUE(logs.wait_for(c.connected_line, 5));
        // Waits for at least as many texts as expected, not exactly as many, so an extra frame is
        // still caught by the exact comparison after the pause.
        ASSERT_TRUE(server->wait_until(
            [&](auto& conns) { return conns.size() == 1 && conns[0].texts().size() >= c.frames.size(); },
            5000ms));
        std::this_thread::sleep_for(100ms); // nothing more follows
        auto conns = server->connections();
        EXPECT_EQ(conns[0].texts(), c.frames);
        EXPECT_EQ(conns[0].target, "/api/ws/l2?api_key=k1");
        // Header names are compared lower-cased. Any name outside the five handshake headers fails
        // the case.
        for (const auto& [name, value] : conns[0].headers) {
            std::string lower;
            for (char ch : name)
                lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
            EXPECT_THAT((std::vector<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                                  "sec-websocket-version"}),
                        ::testing::Contains(lower));
        }
        // Stopping must end the task within 3 s in every case.
        client.stop();
        EXPECT_TRUE(client.ended_within(3000ms));
    }
}

TEST(WsClientFrames, AnswersBothKindsOfPingAndClassifiesTextFrames)
{
    LogCapture logs({std::string(log::ws_client)});
    // The script mixes the exact Ping text with near misses (lower case, an array type, a
    // non-object, an empty object), non-JSON text, a status message and a protocol-level ping
    // "abc". It ends with a Ping that has an extra field.
    auto server = start_server(WsScript{{WsConnectionScript{
        .steps = {WsStep::send_text(R"({"type":"Ping"})"), WsStep::send_text(R"({"type":"ping"})"),
                  WsStep::send_text(R"({"type":["Ping"]})"), WsStep::send_text("[1,2]"),
                  WsStep::send_text("{}"), WsStep::send_text("not json at all"),
                  WsStep::send_text(R"({"type":"Status","message":"ok"})"), WsStep::send_ping("abc"),
                  WsStep::expect_pong("abc"), WsStep::send_text(R"({"type":"Ping","n":2})")}}}});
    rt::Runtime runtime(2);
    ClientRun client(runtime, ws_url(*server), {});
    // Three texts are expected: the subscribe plus one pong for each answered Ping, the first one
    // and the one with the extra "n" field.
    ASSERT_TRUE(server->wait_until(
        [](auto& conns) { return conns.size() == 1 && conns[0].texts().size() == 3; }, 5000ms));
    std::this_thread::sleep_for(100ms);
    auto conn = server->connections()[0];
    EXPECT_THAT(conn.texts(), ElementsAre(R"({"action":"subscribe","symbol":"ABAT"})", R"({"action":"pong"})",
                                          R"({"action":"pong"})"));
    // The protocol ping is answered with a pong frame carrying the same payload, separate from the
    // text replies.
    EXPECT_THAT(conn.pongs(), ElementsAre("abc"));
    // The server script recorded no failures, including its expect_pong step.
    EXPECT_TRUE(conn.failures.empty()) << conn.failures.front();
    // Each near-miss Ping is logged verbatim as unknown and gets no answer.
    for (const auto* text : {R"({"type":"ping"})", R"({"type":["Ping"]})", "[1,2]", "{}"})
        EXPECT_TRUE(logs.contains(std::string("L2 WS unknown text message: ") + text)) << text;
    EXPECT_TRUE(logs.contains(R"(L2 WS status message: {"type":"Status","message":"ok"})"));
    // Text that is not JSON leaves no log line at all.
    for (const auto& line : logs.texts())
        EXPECT_THAT(line, ::testing::Not(HasSubstr("not json")));
    client.stop();
    EXPECT_TRUE(client.ended_within(3000ms));
}

TEST(WsClientFrames, DropsUndecodableFramesAndWarnsOfGaps)
{
    LogCapture logs({std::string(log::ws_client)});
    // Two of the four binary frames do not decode. The client drops them and keeps the depth
    // frames at seq 1 and seq 5.
    auto server = start_server(WsScript{{WsConnectionScript{
        .steps = {WsStep::send_binary({0xc1}), WsStep::send_binary(depth_frame(1, "bid", 10.5)),
                  WsStep::send_binary({0x93, 0x01, 0x02}),
                  WsStep::send_binary(depth_frame(5, "Bid", 10.75))}}}});
    rt::Runtime runtime(2);
    ClientRun client(runtime, ws_url(*server), {});
    // Only the two decodable frames reach the depth consumer, in order.
    auto first = take(client.consumers.depth);
    auto second = take(client.consumers.depth);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->price, 10.5);
    EXPECT_EQ(first->side, Side::Bid);
    EXPECT_EQ(first->exchange, "ARCA");
    EXPECT_EQ(second->price, 10.75);
    // The frame whose side is spelled "Bid" is expected to decode as Side::Ask.
    EXPECT_EQ(second->side, Side::Ask);
    // The gap is got minus last minus one: 5 - 1 - 1 = 3. The dropped frames did not move last off
    // 1.
    EXPECT_TRUE(logs.wait_for("L2 seq gap: 3 messages missed (last=1, got=5)", 2));
    // Each dropped frame gives exactly one decode line, at debug level, so two lines are expected.
    int decode_lines = 0;
    for (const auto& line : logs.lines())
        if (line.text.starts_with("Failed to decode msgpack L2 message: ")) {
            EXPECT_EQ(line.level, spdlog::level::debug);
            ++decode_lines;
        }
    EXPECT_EQ(decode_lines, 2);
    client.stop();
    EXPECT_TRUE(client.ended_within(3000ms));
}

// Frames from an independent encoder: the relay's own library is not ours.
TEST(WsClientFrames, DecodesFramesMadeByPythonMsgpack)
{
    // Encodes all frames in one run of the external encoder. The snapshot mixes an array row with
    // a map row that has no exchange, the trade puts seq after type, and the depth price is the
    // integer 11.
    const auto frames = encode_msgpack(std::vector<std::string>{
        R"({"seq": 1, "type": "snapshot", "symbol": "ABAT", "bids": [[0, "bid", 10.4, 100, "NSDQ"], )"
        R"({"position": 1, "side": "bid", "price": 10.3, "size": 200}], "asks": [[0, "ask", 10.6, 300]]})",
        R"({"type": "trade", "symbol": "ABAT", "seq": 2, "time": "14:03:07", "price": 10.5, "size": 50})",
        R"({"seq": 3, "type": "rt_volume", "symbol": "ABAT", "total_volume": 12345.0, "vwap": 10.45})",
        R"({"seq": 4, "type": "depth", "symbol": "ABAT", "position": 2, "operation": 2, "side": "ask", )"
        R"("price": 11, "size": 0, "exchange": "IEX"})",
    });
    std::vector<WsStep> steps;
    for (const auto& frame : frames)
        steps.push_back(WsStep::send_binary(frame));
    ASSERT_EQ(steps.size(), 4u);

    auto server = start_server(WsScript{{WsConnectionScript{.steps = std::move(steps)}}});
    rt::Runtime runtime(2);
    ClientRun client(runtime, ws_url(*server), {});
    // The snapshot's two bids and one ask come out as three depth rows, followed by the depth
    // message's row: four in all.
    std::vector<DepthRow> rows;
    for (int i = 0; i < 4; ++i)
        if (auto row = take(client.consumers.depth))
            rows.push_back(std::move(*row));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].price, 10.4);
    EXPECT_EQ(rows[0].exchange, "NSDQ");
    EXPECT_EQ(rows[1].size, 200);
    // The map row without an exchange decodes with an empty exchange.
    EXPECT_EQ(rows[1].exchange, "");
    EXPECT_EQ(rows[2].side, Side::Ask);
    // Snapshot rows come out as inserts, and operation 2 in the depth message is expected to be a
    // delete.
    EXPECT_EQ(rows[2].op, DepthOp::Insert);
    EXPECT_EQ(rows[3].op, DepthOp::Delete);
    // The integer price 11 is read as the double 11.0.
    EXPECT_EQ(rows[3].price, 11.0);
    auto trade = take(client.consumers.trade);
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->time, "14:03:07");
    EXPECT_EQ(trade->size, 50);
    auto volume = take(client.consumers.volume);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->total_volume, 12345.0);
    client.stop();
    EXPECT_TRUE(client.ended_within(3000ms));
}

TEST(WsClientFrames, LostDepthConsumerEndsTheTaskWithACloseFrame)
{
    LogCapture logs({std::string(log::ws_client)});
    auto snapshot = relay_sim::encode_envelope(
        {1, SnapshotMessage{"ABAT", {{0, "bid", 10.4, 100, "NSDQ"}}, {{0, "ask", 10.6, 100, "ARCA"}}}});
    auto server = start_server(WsScript{{WsConnectionScript{
        .steps = {WsStep::send_binary(snapshot), WsStep::send_binary(trade_frame(2)),
                  WsStep::send_binary(depth_frame(3)), WsStep::send_text(R"({"type":"Ping"})"),
                  WsStep::send_binary(trade_frame(4))}}}});
    rt::Runtime runtime(2);
    // The depth receiver is destroyed before the task starts, so depth rows the client produces
    // have no consumer.
    ClientRun client(runtime, ws_url(*server), {.drop_depth_consumer = true});
    // No stop() is called: the task must end by itself.
    ASSERT_TRUE(client.ended_within(5000ms));
    EXPECT_TRUE(logs.contains("Receiver dropped, closing WS"));
    // Exactly one trade arrives and no second one, so the client stopped reading before the seq 4
    // trade.
    auto trade = take(client.consumers.trade, 100ms);
    ASSERT_TRUE(trade);
    EXPECT_FALSE(take(client.consumers.trade, 100ms)) << "a frame after the lost consumer was read";
    ASSERT_TRUE(server->wait_until([](auto& conns) { return conns[0].saw(WsEvent::Kind::close); }, 3000ms));
    auto conns = server->connections();
    EXPECT_EQ(conns.size(), 1u);
    // Only the subscribe text arrived, so the Ping after the depth frame was never answered.
    EXPECT_THAT(conns[0].texts(), ElementsAre(R"({"action":"subscribe","symbol":"ABAT"})"));
    for (const auto& event : conns[0].events)
        if (event.kind == WsEvent::Kind::close) {
            // The client's close frame carries no status code.
            EXPECT_FALSE(event.has_code);
        }
    // A lost consumer ends the task instead of scheduling a reconnect.
    EXPECT_FALSE(logs.contains("L2 WS disconnected for ABAT, reconnecting in 5s..."));
}

// A full channel holds the client inside the dispatch: it reads nothing more (the Ping text is
// not answered) and does not see the stop, until the consumer takes rows or goes away.
TEST(WsClientFrames, FullChannelHoldsTheClientUntilTheConsumerMoves)
{
    // Five depth frames against a depth capacity of 2, then a Ping. The pong to that Ping shows
    // the client has read past all five rows.
    std::vector<WsStep> steps;
    for (std::uint64_t seq = 1; seq <= 5; ++seq)
        steps.push_back(WsStep::send_binary(depth_frame(seq)));
    steps.push_back(WsStep::send_text(R"({"type":"Ping"})"));
    // Two texts means the subscribe plus the pong, so the client has read the Ping.
    const auto pong_seen = [](const std::vector<relay_sim::WsConnectionRecord>& conns) {
        return !conns.empty() && conns[0].texts().size() == 2;
    };

    {
        SCOPED_TRACE("the consumer takes the rows");
        auto server = start_server(WsScript{{WsConnectionScript{.steps = steps}}});
        rt::Runtime runtime(2);
        ClientRun client(runtime, ws_url(*server), {.capacities = {.depth = 2}});
        // Two rows fill the channel.
        ASSERT_TRUE(eventually([&] { return client.consumers.depth->size() == 2; }));
        std::this_thread::sleep_for(300ms);
        // After 300 ms the Ping is still unanswered, because the client reads nothing while its
        // send waits.
        EXPECT_FALSE(pong_seen(server->connections()));
        // Taking all five rows frees the client to read on and answer the Ping.
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(take(client.consumers.depth));
        EXPECT_TRUE(server->wait_until(pong_seen, 3000ms));
        client.stop();
        EXPECT_TRUE(client.ended_within(3000ms));
    }
    {
        SCOPED_TRACE("the consumer goes away");
        LogCapture logs({std::string(log::ws_client)});
        auto server = start_server(WsScript{{WsConnectionScript{.steps = steps}}});
        rt::Runtime runtime(2);
        ClientRun client(runtime, ws_url(*server), {.capacities = {.depth = 2}});
        ASSERT_TRUE(eventually([&] { return client.consumers.depth->size() == 2; }));
        // A full channel alone does not yet hold the client: give it time to read the third row
        // and wait to send it, or the stop would meet it at its read.
        std::this_thread::sleep_for(300ms);
        client.stop();
        // The stop goes unseen while the send waits: the task keeps running and does not log its
        // shutdown line.
        EXPECT_FALSE(client.ended_within(300ms));
        EXPECT_FALSE(logs.contains("L2 WS task: shutdown signal for ABAT, closing"));
        // Destroying the receiver ends the task through the lost-consumer path, and no pong is
        // ever sent.
        client.consumers.depth.reset();
        ASSERT_TRUE(client.ended_within(3000ms));
        EXPECT_TRUE(logs.contains("Receiver dropped, closing WS"));
        EXPECT_FALSE(pong_seen(server->connections()));
    }
}

} // namespace
} // namespace vexmoor::test
