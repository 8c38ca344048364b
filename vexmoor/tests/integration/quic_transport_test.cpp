// The QUIC transport against the simulated relay on loopback: handshake and verification,
// streams, datagrams, closes and the error texts that tell failures apart.
#include "vexmoor/quic/connection.hpp"
#include "vexmoor/quic_setup.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/rt/timer.hpp"

#include "quic/server.hpp"
#include "tls_test_ca.hpp"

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

const test::TlsTestCa& certs()
{
    return test::TlsTestCa::get();
}

relay_sim::QuicServerOptions server_options()
{
    return {.cert_file = certs().server_cert.string(), .key_file = certs().server_key.string()};
}

quic::ClientConfig client_config(quic::TransportSettings transport = {})
{
    auto base = quic_client_config(quic::TrustStore::from_pem(certs().ca_pem));
    auto config = quic::ClientConfig::make(quic::TrustStore::from_pem(certs().ca_pem), base->alpn(), base->priority(),
                                           transport);
    return std::move(*config);
}

relay_sim::Bytes bytes_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

// Connects to the server and waits for the handshake's end.
Awaitable<std::expected<quic::Connection, quic::Error>> connect(const QuicRelayServer& server,
                                                                 std::string server_name = "127.0.0.1",
                                                                 quic::ClientConfig config = client_config())
{
    auto endpoint = quic::Endpoint::bind(co_await asio::this_coro::executor, {asio::ip::address_v4::any(), 0});
    if (!endpoint)
        co_return std::unexpected(endpoint.error());
    auto connection = std::move(*endpoint).connect(server.endpoint(), server_name, config);
    if (!connection)
        co_return std::unexpected(connection.error());
    if (auto established = co_await connection->established(); !established)
        co_return std::unexpected(established.error());
    co_return std::move(*connection);
}

// Opens the control stream and subscribes, so that the server starts its steps.
Awaitable<quic::BidiStream> subscribe(quic::Connection& connection)
{
    auto control = co_await quic_auth_and_subscribe(connection, std::nullopt, "AAPL", false);
    EXPECT_TRUE(control) << control.error();
    co_return std::move(*control);
}

std::string text_of(const quic::Bytes& bytes)
{
    return {bytes.begin(), bytes.end()};
}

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

TEST_F(QuicTransport, CarriesControlStreamDatagramsAndStreamsInOrder)
{
    Script script;
    script.steps = {Step::datagram(bytes_of("first")), Step::frame(bytes_of("framed")), Step::datagram(bytes_of("second"))};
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
        quic::Bytes frame(4 + 6);
        EXPECT_TRUE(co_await stream->read_exact(frame));
        EXPECT_EQ(text_of(frame).substr(4), "framed");
        EXPECT_EQ(text_of(*co_await connection->recv_datagram()), "second");
    }());
    const auto seen = server.seen();
    ASSERT_EQ(seen.connections, 1);
    EXPECT_THAT(seen.each[0].lines,
                testing::ElementsAre(R"({"action":"auth","api_key":""})", R"({"action":"subscribe","symbol":"AAPL"})"));
}

TEST_F(QuicTransport, ReadExactReportsTheCountOfAnEarlyEndAndReleaseStopsTheStream)
{
    Script script;
    script.steps = {Step::stream({0, 0, 1}, true), Step::stream({0, 0, 0, 9, 1, 2}, false)};
    QuicRelayServer server(server_options(), script);
    run([&]() -> Awaitable<void> {
        auto connection = co_await connect(server);
        auto control = co_await subscribe(*connection);
        {
            auto cut = co_await connection->accept_uni();
            std::array<std::uint8_t, 4> header{};
            const auto read = co_await cut->read_exact(header);
            EXPECT_FALSE(read);
            EXPECT_EQ(read.error().kind, quic::ErrorKind::finished_early);
            EXPECT_EQ(read.error().text, "stream finished early (3 bytes read)");
        }
        {
            auto open = co_await connection->accept_uni();
            std::array<std::uint8_t, 4> header{};
            EXPECT_TRUE(co_await open->read_exact(header));
        } // released with 5 bytes announced but unsent
        EXPECT_TRUE(server.wait_for([](const auto& seen) { return !seen.each[0].stop_sending_codes.empty(); }, 5s));
    }());
    // The stream that was read to its end is not stopped.
    EXPECT_THAT(server.seen().each[0].stop_sending_codes, testing::ElementsAre(0u));
}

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
            std::string payload(header[3], '\0');
            EXPECT_TRUE(co_await stream->read_exact(std::span(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size())));
            EXPECT_EQ(payload, std::to_string(i));
        }
    }());
}
