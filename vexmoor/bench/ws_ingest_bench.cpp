// Ingest through the WebSocket relay client against the transport's own limit, in one run.
//
// The relay simulator floods N depth frames over one loopback connection. Measured from the
// first frame to the last:
//   client    run_ws_task (read, decode, gap check, dispatch) into a consumer that drains the
//             depth channel, both on one strand as in a session;
//   bare      a Beast read loop over the same kind of stream that only counts frames, once on
//             the project's runtime (as the client runs) and once on a single-threaded
//             io_context (the transport's floor).
// Prints both rates and their ratio; each side is run several times and its best run counts.
//
//   ws_ingest_bench [frames=1000000] [rounds=3] [runtime threads=2] [client|bare: one side only, for
//   profiling]
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/session_channels.hpp"
#include "vexmoor/ws_client.hpp"
#include "ws_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <future>
#include <spdlog/spdlog.h>
#include <string>

namespace {

using namespace vexmoor;
using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct Span {
    Clock::time_point first{};
    Clock::time_point last{};
    double rate(std::size_t frames) const
    {
        // The first frame opens the span; the frames after it are the ones timed.
        return static_cast<double>(frames - 1) / std::chrono::duration<double>(last - first).count();
    }
};

std::unique_ptr<relay_sim::WsServer> flood_server(std::size_t frames)
{
    relay_sim::WsScript script{
        {relay_sim::WsConnectionScript{.steps = {relay_sim::WsStep::flood_depth(frames)}}}};
    auto server = relay_sim::WsServer::start({}, std::move(script));
    if (!server) {
        fmt::print(stderr, "relay simulator: {}\n", server.error());
        std::exit(1);
    }
    return std::move(*server);
}

Span through_client(std::size_t frames, unsigned threads)
{
    auto server = flood_server(frames);
    rt::Runtime runtime(threads);
    auto [senders, consumers] = make_session_channels();
    rt::StopSignal stop;
    WsTaskParams params{"FLOOD", "ws://127.0.0.1:" + std::to_string(server->port()) + "/", stop.subscribe(),
                        std::move(senders), false};
    const rt::Strand session = rt::make_strand(runtime.executor());
    rt::Task::detach(session, "run_ws_task", run_ws_task(std::move(params)));

    Span span;
    std::promise<void> drained;
    rt::Task::detach(session, "drain",
                     [](rt::Receiver<DepthRow>& rx, std::size_t frames, Span& span,
                        std::promise<void>& drained) -> Awaitable<void> {
                         std::size_t seen = 0;
                         while (auto row = co_await rx.recv()) {
                             if (seen == 0)
                                 span.first = Clock::now();
                             if (++seen == frames) {
                                 span.last = Clock::now();
                                 drained.set_value();
                                 co_return;
                             }
                         }
                     }(consumers.depth_rx, frames, span, drained));
    drained.get_future().wait();
    std::move(stop).stop();
    return span;
}

// Counts frames on the given executor; returns once all have been read.
Awaitable<void> count_frames(std::uint16_t port, std::size_t frames, Span& span)
{
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    beast::websocket::stream<tcp::socket> ws(executor);
    const std::string port_text = std::to_string(port);
    auto endpoints = co_await resolver.async_resolve("127.0.0.1", port_text, asio::use_awaitable);
    co_await asio::async_connect(ws.next_layer(), endpoints, asio::use_awaitable);
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.read_message_max(ws_max_message_bytes);
    const std::string host = "127.0.0.1:" + port_text;
    co_await ws.async_handshake(host, "/", asio::use_awaitable);
    ws.text(true);
    const std::string subscribe = R"({"action":"subscribe","symbol":"FLOOD"})";
    co_await ws.async_write(asio::buffer(subscribe), asio::use_awaitable);
    beast::flat_buffer buffer;
    for (std::size_t seen = 0; seen < frames; ++seen) {
        co_await ws.async_read(buffer, asio::use_awaitable);
        buffer.consume(buffer.size());
        if (seen == 0)
            span.first = Clock::now();
    }
    span.last = Clock::now();
}

// The bare loop on the project's runtime (a strand on the worker pool), like the client.
Span bare_loop(std::size_t frames, unsigned threads)
{
    auto server = flood_server(frames);
    rt::Runtime runtime(threads);
    Span span;
    rt::block_on(runtime.executor(), count_frames(server->port(), frames, span));
    return span;
}

// The bare loop alone on a single-threaded io_context without locking: the transport's floor.
Span bare_loop_single(std::size_t frames)
{
    auto server = flood_server(frames);
    asio::io_context context(1);
    Span span;
    asio::co_spawn(context, count_frames(server->port(), frames, span), asio::detached);
    context.run();
    return span;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t frames = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 2;
    const std::string only = argc > 4 ? argv[4] : "";
    spdlog::set_level(spdlog::level::warn);

    double client = 0.0;
    double bare = 0.0;
    double single = 0.0;
    for (int round = 0; round < rounds; ++round) {
        const double c = only == "bare" ? 0.0 : through_client(frames, threads).rate(frames);
        const double b = only == "client" ? 0.0 : bare_loop(frames, threads).rate(frames);
        const double s = only == "client" ? 0.0 : bare_loop_single(frames).rate(frames);
        fmt::print("round {}: client {:.0f}, bare {:.0f}, bare single-threaded {:.0f} frames/s\n", round + 1,
                   c, b, s);
        client = std::max(client, c);
        bare = std::max(bare, b);
        single = std::max(single, s);
    }
    fmt::print("frames per run                     {}\n", frames);
    fmt::print("runtime threads                    {}\n", threads);
    fmt::print("run_ws_task                        {:.0f} frames/s\n", client);
    fmt::print("bare Beast loop, same runtime      {:.0f} frames/s\n", bare);
    fmt::print("bare Beast loop, 1-thread context  {:.0f} frames/s\n", single);
    fmt::print("ratio to the same runtime          {:.2f}\n", client / bare);
    fmt::print("ratio to the 1-thread context      {:.2f} (goal: at least 0.70, and above 300000 frames/s)\n",
               client / single);
    return 0;
}
