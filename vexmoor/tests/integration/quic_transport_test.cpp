// The QUIC transport against the simulated relay on loopback: handshake and verification,
// streams, datagrams, closes and the error texts that tell failures apart.
#include "quic/server.hpp"
#include "tls_test_ca.hpp"
#include "vexmoor/quic/connection.hpp"
#include "vexmoor/quic_setup.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/rt/timer.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <numeric>

using namespace vexmoor;
using namespace std::chrono_literals;
using relay_sim::QuicRelayServer;
using relay_sim::Script;
using relay_sim::Step;
using testing::HasSubstr;

namespace {

// Every helper and case reads certificate paths and the CA's PEM from the one object that
// `TlsTestCa::get` returns.
const test::TlsTestCa& certs()
{
    return test::TlsTestCa::get();
}

// The server presents the CA-signed server certificate. Every other option keeps its default, and
// the passing tests connect with these options.
relay_sim::QuicServerOptions server_options()
{
    return {.cert_file = certs().server_cert.string(), .key_file = certs().server_key.string()};
}

// The base config is built only to borrow its ALPN list and priority. `ClientConfig::make` then
// rebuilds the config with the caller's transport settings, so a test can shorten the idle timeout
// or cap the streams. Both configs trust only the test CA's PEM.
quic::ClientConfig client_config(quic::TransportSettings transport = {})
{
    auto base = quic_client_config(quic::TrustStore::from_pem(certs().ca_pem));
    auto config = quic::ClientConfig::make(quic::TrustStore::from_pem(certs().ca_pem), base->alpn(),
                                           base->priority(), transport);
    return std::move(*config);
}

// Copies each character as one byte, with no terminator, so `"first"` becomes five bytes.
relay_sim::Bytes bytes_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

// Connects to the server and waits for the handshake's end.
Awaitable<std::expected<quic::Connection, quic::Error>> connect(const QuicRelayServer& server,
                                                                std::string server_name = "127.0.0.1",
                                                                quic::ClientConfig config = client_config())
{
    // Binds a fresh UDP endpoint on any IPv4 address with port 0, so each connection gets its own
    // ephemeral port.
    auto endpoint =
        quic::Endpoint::bind(co_await asio::this_coro::executor, {asio::ip::address_v4::any(), 0});
    if (!endpoint)
        co_return std::unexpected(endpoint.error());
    // `connect` takes the endpoint by move. Bad addresses and names fail right here, as
    // RefusesAtOnceWhatTheEndpointCannotReach shows.
    auto connection = std::move(*endpoint).connect(server.endpoint(), server_name, config);
    if (!connection)
        co_return std::unexpected(connection.error());
    // A connection object alone does not mean the handshake succeeded. Certificate and ALPN
    // failures reach the caller through this wait.
    if (auto established = co_await connection->established(); !established)
        co_return std::unexpected(established.error());
    co_return std::move(*connection);
}

// Opens the control stream and subscribes, so that the server starts its steps.
Awaitable<quic::BidiStream> subscribe(quic::Connection& connection)
{
    // The API key is `nullopt`, and the first test shows it arriving as an empty `"api_key"`. The
    // server only starts its script after these lines, so every test that expects data calls this
    // first.
    auto control = co_await quic_auth_and_subscribe(connection, std::nullopt, "AAPL", false);
    EXPECT_TRUE(control) << control.error();
    co_return std::move(*control);
}

// Turns bytes into a string, so that `EXPECT_EQ` compares the text and prints it on failure.
std::string text_of(const quic::Bytes& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// Each test body is one coroutine. `run` blocks the test thread on the fixture's runtime until
// that coroutine ends and returns its value.
class QuicTransport : public testing::Test {
protected:
    template <class T>
    T run(Awaitable<T> body)
    {
        return rt::block_on(runtime_.executor(), std::move(body));
    }
    rt::Runtime runtime_{4};
};

} // namespace

// The script sends a datagram, then a frame on a unidirectional stream, then another datagram. The
// reads follow the same order.
TEST_F(QuicTransport, CarriesControlStreamDatagramsAndStreamsInOrder)
{
    Script script;
    script.steps = {Step::datagram(bytes_of("first")), Step::frame(bytes_of("framed")),
                    Step::datagram(bytes_of("second"))};
    QuicRelayServer server(server_options(), script);
    run([&]() -> Awaitable<void> {
        auto connection = co_await connect(server);
        if (!connection) {
            ADD_FAILURE() << connection.error().text;
            co_return;
        }
        auto control = co_await subscribe(*connection);
        EXPECT_EQ(text_of(*co_await connection->recv_datagram()), "first");
        auto stream = co_await connection->accept_uni();
        EXPECT_TRUE(stream);
        // A frame is a 4-byte header followed by the payload, so `"framed"` needs 4 + 6 bytes.
        quic::Bytes frame(4 + 6);
        EXPECT_TRUE(co_await stream->read_exact(frame));
        EXPECT_EQ(text_of(frame).substr(4), "framed");
        EXPECT_EQ(text_of(*co_await connection->recv_datagram()), "second");
    }());
    // The server records the JSON lines it received on the control stream, one connection at a
    // time.
    const auto seen = server.seen();
    ASSERT_EQ(seen.connections, 1);
    EXPECT_THAT(seen.each[0].lines, testing::ElementsAre(R"({"action":"auth","api_key":""})",
                                                         R"({"action":"subscribe","symbol":"AAPL"})"));
}

// The first stream sends two bytes and is reset with code 9. The second sends three bytes and
// finishes. The third sends a header and more, but never finishes.
TEST_F(QuicTransport, ReadExactTellsAResetFromAnEarlyEndAndReleaseStopsTheStream)
{
    Script script;
    script.steps = {Step::reset({0, 0}, 9), Step::stream({0, 0, 1}, true),
                    Step::stream({0, 0, 0, 9, 1, 2}, false)};
    QuicRelayServer server(server_options(), script);
    run([&]() -> Awaitable<void> {
        auto connection = co_await connect(server);
        auto control = co_await subscribe(*connection);
        {
            auto reset = co_await connection->accept_uni();
            std::array<std::uint8_t, 4> header{};
            // Asking for 4 bytes from a stream that holds 2 and is then reset must give
            // `stream_reset`, not `finished_early`.
            const auto read = co_await reset->read_exact(header);
            EXPECT_EQ(read.error().kind, quic::ErrorKind::stream_reset);
            EXPECT_EQ(read.error().text, "stream reset by peer: error code 9");
        }
        {
            auto cut = co_await connection->accept_uni();
            std::array<std::uint8_t, 4> header{};
            // Three bytes arrive and then FIN, so the 4-byte read ends early, and the error text
            // reports the count.
            const auto read = co_await cut->read_exact(header);
            EXPECT_FALSE(read);
            EXPECT_EQ(read.error().kind, quic::ErrorKind::finished_early);
            EXPECT_EQ(read.error().text, "stream finished early (3 bytes read)");
        }
        {
            auto open = co_await connection->accept_uni();
            std::array<std::uint8_t, 4> header{};
            // The header read succeeds, but the rest of the stream stays unread and unfinished
            // when `open` leaves scope.
            EXPECT_TRUE(co_await open->read_exact(header));
        } // released with 5 bytes announced but unsent
        // Dropping an unfinished stream sends STOP_SENDING asynchronously, so this waits up to 5 s
        // for the server to record it. The final check then requires exactly one code, 0, which
        // means the reset stream and the finished stream were not stopped.
        EXPECT_TRUE(
            server.wait_for([](const auto& seen) { return !seen.each[0].stop_sending_codes.empty(); }, 5s));
    }());
    // The stream that was read to its end is not stopped.
    EXPECT_THAT(server.seen().each[0].stop_sending_codes, testing::ElementsAre(0u));
}

// There are 250 frames, each on its own stream. They can only all arrive if dropping each accepted
// stream at the end of an iteration returns stream credit to the server.
TEST_F(QuicTransport, StreamsBeyondTheLimitFlowOnceEarlierOnesAreReleased)
{
    Script script;
    for (int i = 0; i < 250; ++i)
        script.steps.push_back(Step::frame(bytes_of(std::to_string(i))));
    QuicRelayServer server(server_options(), script);
    run([&]() -> Awaitable<void> {
        auto connection = co_await connect(server);
        auto control = co_await subscribe(*connection);
        for (int i = 0; i < 250; ++i) {
            auto stream = co_await connection->accept_uni();
            if (!stream) {
                ADD_FAILURE() << stream.error().text;
                co_return;
            }
            std::array<std::uint8_t, 4> header{};
            EXPECT_TRUE(co_await stream->read_exact(header));
            // `header[3]` alone sizes the payload. The texts here are one to three bytes long, so
            // for i = 42 it must be 2 for `"42"` to be read.
            std::string payload(header[3], '\0');
            EXPECT_TRUE(co_await stream->read_exact(
                std::span(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size())));
            EXPECT_EQ(payload, std::to_string(i));
        }
    }());
}

// Each case pairs a server certificate, server name and ALPN list with the error kind and the text
// fragment it must produce.
TEST_F(QuicTransport, RefusesUnverifiedServersAndMissingProtocols)
{
    struct Case {
        const char* name;
        relay_sim::QuicServerOptions options;
        std::string server_name;
        quic::ErrorKind kind;
        std::string text;
    };
    // Builds options from the given certificate, key and ALPN list. An empty list gives a server
    // that offers no protocol.
    auto with = [](std::filesystem::path cert, std::filesystem::path key, std::vector<std::string> alpn) {
        return relay_sim::QuicServerOptions{
            .cert_file = cert.string(), .key_file = key.string(), .alpn = alpn};
    };
    // Offering only `"h3"` is reported by the transport as `transport_closed`. An empty ALPN list
    // is reported as a `tls` error. The DNS case fails only because `"relay.example"` is not in
    // the server certificate.
    const std::vector<Case> cases{
        {"untrusted CA", with(certs().untrusted_cert, certs().untrusted_key, {"brenvolt-l2"}), "127.0.0.1",
         quic::ErrorKind::tls,
         "TLS handshake failed: alert 42 (Certificate is bad): The certificate is NOT trusted."},
        {"wrong name", with(certs().wrong_name_cert, certs().wrong_name_key, {"brenvolt-l2"}), "127.0.0.1",
         quic::ErrorKind::tls, "The name in the certificate does not match the expected."},
        {"DNS name not in certificate", with(certs().server_cert, certs().server_key, {"brenvolt-l2"}),
         "relay.example", quic::ErrorKind::tls, "does not match"},
        {"other protocol only", with(certs().server_cert, certs().server_key, {"h3"}), "127.0.0.1",
         quic::ErrorKind::transport_closed, "closed by peer transport: TLS alert 120"},
        {"no protocol selected", with(certs().server_cert, certs().server_key, {}), "127.0.0.1",
         quic::ErrorKind::tls,
         "TLS handshake failed: alert 120 (No supported application protocol could be negotiated): the "
         "server "
         "selected no application protocol"},
    };
    for (const auto& c : cases) {
        // Each case gets its own server with an empty script, so `seen()` counts only that case's
        // attempt.
        QuicRelayServer server(c.options, Script{});
        const auto error = run([&]() -> Awaitable<quic::Error> {
            auto connection = co_await connect(server, c.server_name);
            // A successful connect maps to a default `Error`, so an unexpected success shows up as
            // a kind mismatch.
            co_return connection ? quic::Error{} : connection.error();
        }());
        EXPECT_EQ(error.kind, c.kind) << c.name << ": " << error.text;
        EXPECT_THAT(error.text, HasSubstr(c.text)) << c.name;
        EXPECT_EQ(server.seen().each.size(), 1u) << c.name;
        // This fails only if a TLS-refused handshake still completed on the server and control
        // lines reached it.
        EXPECT_FALSE(server.seen().each.at(0).handshake_done && c.kind == quic::ErrorKind::tls &&
                     !server.seen().each.at(0).lines.empty())
            << c.name << ": no stream data may flow";
    }
}

TEST_F(QuicTransport, RefusesAtOnceWhatTheEndpointCannotReach)
{
    QuicRelayServer server(server_options(), Script{});
    run([&]() -> Awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        const asio::ip::udp::endpoint v4_any{asio::ip::address_v4::any(), 0};
        // The endpoint is bound to IPv4, so an IPv6 target is refused at once, with the address
        // bracketed in the text. Each attempt binds a new endpoint because `connect` consumes it.
        auto to_v6 = std::move(*quic::Endpoint::bind(executor, v4_any))
                         .connect({asio::ip::make_address("::1"), 4433}, "localhost", client_config());
        EXPECT_EQ(to_v6.error().kind, quic::ErrorKind::invalid_address);
        EXPECT_EQ(to_v6.error().text, "invalid remote address: [::1]:4433");
        // The names cover empty, a space, a leading hyphen, a trailing hyphen, an empty label, and
        // non-ASCII bytes. Each is rejected before any packet is sent, and its text quotes the
        // name.
        for (const char* name :
             {"", "bad name", "-leading.example", "trailing-.example", "a..b", "caf\xc3\xa9"}) {
            auto connection = std::move(*quic::Endpoint::bind(executor, v4_any))
                                  .connect(server.endpoint(), name, client_config());
            EXPECT_EQ(connection.error().kind, quic::ErrorKind::invalid_server_name) << name;
            EXPECT_EQ(connection.error().text, fmt::format("invalid server name: '{}'", name));
        }
    }());
}

TEST_F(QuicTransport, TellsThePeersApplicationCloseFromALocalOne)
{
    Script script;
    // The close reason contains a newline. The expected text shows it escaped as `\x0a`, so the
    // error message stays on one line.
    script.steps = {Step::datagram(bytes_of("last")), Step::close(7, "maintenance\nwindow")};
    QuicRelayServer server(server_options(), script);
    run([&]() -> Awaitable<void> {
        auto connection = co_await connect(server);
        auto control = co_await subscribe(*connection);
        // Drains datagrams, here `"last"`, until the first error, which carries the peer's close.
        const auto until_closed = [&]() -> Awaitable<quic::Error> {
            for (;;) {
                auto datagram = co_await connection->recv_datagram();
                if (!datagram)
                    co_return datagram.error();
            }
        };
        const auto error = co_await until_closed();
        EXPECT_EQ(error.kind, quic::ErrorKind::application_closed);
        EXPECT_EQ(error.text, "closed by peer application: code 7, reason 'maintenance\\x0awindow'");
        // Streams report the lost connection, with its cause.
        const auto accepted = co_await connection->accept_uni();
        EXPECT_EQ(accepted.error().kind, quic::ErrorKind::application_closed);
        const auto written = co_await control.send.write_all("more\n");
        EXPECT_EQ(written.error().text, "connection lost: " + error.text);
    }());
}

TEST_F(QuicTransport, ClosingSendsTheCodeAndReason)
{
    QuicRelayServer server(server_options(), Script{});
    run([&]() -> Awaitable<void> {
        auto connection = co_await connect(server);
        auto control = co_await subscribe(*connection);
        // A local close makes later reads fail with `locally_closed`, which is how a local close
        // is told apart from the peer's `application_closed`.
        connection->close(0, "shutdown");
        const auto after = co_await connection->recv_datagram();
        EXPECT_EQ(after.error().kind, quic::ErrorKind::locally_closed);
    }());
    // The close packet reaches the server after `run` returns, so the check polls for up to 5 s.
    ASSERT_TRUE(
        server.wait_for([](const auto& seen) { return seen.each[0].closed_by_client_code.has_value(); }, 5s));
    EXPECT_EQ(*server.seen().each[0].closed_by_client_code, 0u);
    EXPECT_EQ(server.seen().each[0].closed_by_client_reason, "shutdown");
}

TEST_F(QuicTransport, ReleasingTheConnectionClosesItWithCodeZeroAndNoReason)
{
    QuicRelayServer server(server_options(), Script{});
    // The connection and the control stream are simply dropped at the end of the coroutine.
    // Dropping them must close with code 0 and an empty reason.
    run([&]() -> Awaitable<void> {
        auto connection = co_await connect(server);
        auto control = co_await subscribe(*connection);
    }());
    ASSERT_TRUE(
        server.wait_for([](const auto& seen) { return seen.each[0].closed_by_client_code.has_value(); }, 5s));
    EXPECT_EQ(*server.seen().each[0].closed_by_client_code, 0u);
    EXPECT_EQ(server.seen().each[0].closed_by_client_reason, "");
}

TEST_F(QuicTransport, ASilentPeerEndsTheConnectionAtTheIdleTimeOut)
{
    Script script;
    // The server sends nothing after the subscribe, so the 1 s idle timeout is what ends the
    // pending read.
    script.steps = {Step::silence()};
    QuicRelayServer server(server_options(), script);
    quic::TransportSettings quick;
    quick.idle_timeout = 1s;
    run([&]() -> Awaitable<void> {
        auto connection = co_await connect(server, "127.0.0.1", client_config(quick));
        auto control = co_await subscribe(*connection);
        const auto started = std::chrono::steady_clock::now();
        const auto datagram = co_await connection->recv_datagram();
        EXPECT_EQ(datagram.error().kind, quic::ErrorKind::timed_out);
        EXPECT_EQ(datagram.error().text, "timed out: no packets from the peer for 1 s");
        // The lower bound shows the read waited for the timeout rather than failing at once. It
        // sits 100 ms under the timeout.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    }());
}

TEST_F(QuicTransport, KeepsTheNewestDatagramsWithinTheBuffer)
{
    // 3,000 datagrams of 1,000 bytes, numbered, while nobody reads: only the newest fit.
    constexpr int count = 3000;
    Script script;
    // Each datagram is 1,000 bytes and starts with its index and a space. For i = 7 it reads `"7
    // xxx…"`, and `std::stoi` stops at the space and gives 7.
    for (int i = 0; i < count; ++i) {
        relay_sim::Bytes datagram(1000, 'x');
        const std::string number = std::to_string(i);
        std::copy(number.begin(), number.end(), datagram.begin());
        datagram[number.size()] = ' ';
        script.steps.push_back(Step::datagram(std::move(datagram)));
    }
    // `"end"` is the newest datagram, so it should survive the drops and end the reading loop.
    script.steps.push_back(Step::datagram(bytes_of("end")));
    QuicRelayServer server(server_options(), script);
    run([&]() -> Awaitable<void> {
        auto connection = co_await connect(server);
        auto control = co_await subscribe(*connection);
        // Read only once the client's transport has taken every datagram: a read before then
        // makes room for more.
        for (int waits = 0; !server.seen().each[0].script_delivered && waits < 600; ++waits)
            co_await rt::sleep_for(50ms);
        EXPECT_TRUE(server.seen().each[0].script_delivered);
        std::size_t bytes = 0;
        std::vector<int> numbers;
        for (;;) {
            auto datagram = co_await connection->recv_datagram();
            if (!datagram || text_of(*datagram) == "end")
                break;
            bytes += datagram->size();
            numbers.push_back(std::stoi(text_of(*datagram)));
        }
        // The bytes kept must come to between 1,000 and 1,250 of the 1,000-byte datagrams out of
        // 3,000. Dropping the oldest leaves the first kept number above 0, and the survivors stay
        // in send order.
        EXPECT_LE(bytes, 1'250'000u);
        EXPECT_GE(bytes, 1'000'000u);
        EXPECT_FALSE(numbers.empty());
        EXPECT_GT(numbers.empty() ? 0 : numbers.front(), 0) << "the oldest were dropped";
        EXPECT_TRUE(std::ranges::is_sorted(numbers));
    }());
}

TEST_F(QuicTransport, ReadsAFrameLargerThanTheStreamWindow)
{
    relay_sim::Bytes payload(1'000'000);
    // `std::iota` on `uint8_t` wraps, so the payload repeats 0..255. A byte landing at the wrong
    // offset would break the comparison.
    std::iota(payload.begin(), payload.end(), std::uint8_t{0});
    Script script;
    script.steps = {Step::frame(payload)};
    QuicRelayServer server(server_options(), script);
    run([&]() -> Awaitable<void> {
        auto connection = co_await connect(server);
        auto control = co_await subscribe(*connection);
        auto stream = co_await connection->accept_uni();
        quic::Bytes read(4 + payload.size());
        // One `read_exact` of 1,000,004 bytes finishes only if the client keeps granting
        // flow-control credit while the read is still pending.
        EXPECT_TRUE(co_await stream->read_exact(read));
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), read.begin() + 4));
    }());
}

TEST_F(QuicTransport, AnAbortedWaitEndsItsTask)
{
    QuicRelayServer server(server_options(), Script{});
    run([&]() -> Awaitable<void> {
        auto connection = co_await connect(server);
        auto control = co_await subscribe(*connection);
        // The script is empty, so this wait never gets a datagram. `ADD_FAILURE` runs only if the
        // wait resumes normally instead of being cancelled.
        auto waiter = rt::Task::spawn(co_await asio::this_coro::executor, [&]() -> Awaitable<void> {
            co_await connection->recv_datagram();
            ADD_FAILURE() << "no datagram was sent";
        }());
        co_await rt::sleep_for(100ms);
        // The test passes if `join` returns after the abort, that is, if the blocked
        // `recv_datagram` was cancelled rather than left hanging.
        waiter.abort();
        co_await waiter.join();
    }());
}

TEST_F(QuicTransport, RefusesStreamsPastTheConnectionsShareAndStaysUp)
{
    Script script;
    for (int i = 0; i < 150; ++i)
        script.steps.push_back(Step::frame(bytes_of("x")));
    script.steps.push_back(Step::datagram(bytes_of("still here")));
    QuicRelayServer server(server_options(), script);
    quic::TransportSettings capped;
    // Caps the unidirectional streams one connection may ever accept at 150, exactly as many as
    // the script opens.
    capped.max_uni_streams_per_connection = 150;
    run([&]() -> Awaitable<void> {
        auto connection = co_await connect(server, "127.0.0.1", client_config(capped));
        auto control = co_await subscribe(*connection);
        int accepted = 0;
        for (;;) {
            // The 151st accept fails with `streams_used_up` instead of waiting. The control stream
            // is bidirectional and is not counted.
            auto stream = co_await connection->accept_uni();
            if (!stream) {
                EXPECT_EQ(stream.error().kind, quic::ErrorKind::streams_used_up);
                EXPECT_EQ(stream.error().text, "the peer opened all 150 streams one connection allows");
                break;
            }
            ++accepted;
        }
        EXPECT_EQ(accepted, 150);
        EXPECT_EQ(connection->uni_streams_left(), 0u);
        const auto datagram = co_await connection->recv_datagram();
        // The connection must stay usable after the cap. Printing the error text on failure makes
        // a mismatch readable.
        EXPECT_EQ(datagram ? text_of(*datagram) : datagram.error().text, "still here");
    }());
}

// Unlike `"relay.example"` in the refusal cases, `"localhost"` matches the server certificate, so
// the connect succeeds and leaves the error text empty.
TEST_F(QuicTransport, VerifiesADnsNameAgainstTheCertificate)
{
    QuicRelayServer server(server_options(), Script{});
    const auto error = run([&]() -> Awaitable<std::string> {
        auto connection = co_await connect(server, "localhost");
        co_return connection ? std::string() : connection.error().text;
    }());
    EXPECT_EQ(error, "");
}
