// The relay clients' sockets: opened close-on-exec, so that no child process inherits one, and shut
// down when a connection ends, so that a copy held elsewhere cannot keep the connection alive.
#include "log_capture.hpp"
#include "process_sockets.hpp"
#include "vexmoor/log.hpp"
#include "vexmoor/quic/connection.hpp"
#include "ws_harness.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexmoor::test {
namespace {

bool close_on_exec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST(RelaySockets, TheWebSocketClientsSocketIsCloseOnExecAndShutDownWhenTheConnectionEnds)
{
    LogCapture logs({std::string(log::ws_client)});
    // The relay never reads: only a shut-down socket ends the connection here, no closing handshake.
    auto server = start_server(relay_sim::WsScript{{relay_sim::WsConnectionScript{.reader = false}}});
    rt::Runtime runtime(2);
    ClientRun client(runtime, ws_url(*server), {});
    ASSERT_TRUE(logs.wait_for("L2 WS connected, subscribed to ABAT", 5));
    const auto ours = sockets_with_port(server->port(), SocketEnd::peer);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_TRUE(close_on_exec(ours[0]));

    // A copy, as a child process that had inherited the socket would hold it.
    const int copy = fcntl(ours[0], F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(copy, 0);
    client.stop();
    ASSERT_TRUE(client.ended_within(ws_close_wait + 2000ms));
    char byte = 0;
    EXPECT_EQ(send(copy, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EPIPE) << "the socket was closed but not shut down";
    close(copy);
}

TEST(RelaySockets, TheQuicEndpointsSocketIsCloseOnExec)
{
    rt::Runtime runtime(1);
    auto endpoint = quic::Endpoint::bind(runtime.executor(), {asio::ip::address_v4::loopback(), 0});
    ASSERT_TRUE(endpoint) << endpoint.error().text;
    const auto ours = sockets_with_port(endpoint->local_endpoint().port(), SocketEnd::local);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_TRUE(close_on_exec(ours[0]));
}

} // namespace
} // namespace vexmoor::test
