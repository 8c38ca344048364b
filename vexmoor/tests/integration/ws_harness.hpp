// Runs the WebSocket relay client against an in-process relay simulator: the session's channels
// and stop signal as the core would make them, and small waits that poll with a time limit.
#pragma once

#include "deadline.hpp"
#include "link_log.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/session_channels.hpp"
#include "vexmoor/ws_client.hpp"
#include "ws_server.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vexmoor::test {

using namespace std::chrono_literals;

// A session's receiving ends; each may be reset to make its consumer go away.
struct Consumers {
    // ClientRun fills each field. A test may reset one, but take() dereferences it, so a reset
    // receiver must not be passed to take().
    std::optional<rt::Receiver<DepthRow>> depth;
    std::optional<rt::Receiver<TradeRow>> trade;
    std::optional<rt::Receiver<VolumeRow>> volume;
    std::optional<rt::Receiver<ContractInfoRow>> contract_info;
    std::optional<rt::Receiver<std::string>> depth_status;
    std::optional<rt::Receiver<LuldRow>> luld;
};

// Takes the next value, polling up to `limit`.
template <class T>
std::optional<T> take(std::optional<rt::Receiver<T>>& rx, std::chrono::milliseconds limit = 5000ms)
{
    // Polls try_recv every 1 ms until a value comes or the limit passes. The first try runs before
    // any deadline check, so even a zero limit tries once.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto got = rx->try_recv())
            return std::move(*got);
        if (std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
}

// The same polling as take(), every 2 ms, for any condition. Returns true as soon as done() holds
// and false once the limit passes with done() still false.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Runs run_ws_task for one symbol on the runtime. It keeps the session's receiving ends in
// consumers and the link reports in links, and lets a test stop the task and wait for it to end.
class ClientRun {
public:
    struct Options {
        std::string symbol = "ABAT";
        bool luld = false;
        ChannelCapacities capacities{};
        bool stop_before_start = false;
        bool drop_depth_consumer = false;
        std::chrono::milliseconds dead_path_timeout = ws_dead_path_timeout;
        std::chrono::milliseconds reconnect_delay = ws_reconnect_delay;
        std::chrono::milliseconds close_wait = ws_close_wait;
    };

    ClientRun(rt::Runtime& runtime, std::string url, Options options) : symbol_(options.symbol)
    {
        // The senders go to the task and the receivers to consumers; each receiver is moved out
        // once.
        auto [senders, receivers] = make_session_channels(options.capacities);
        consumers.depth.emplace(std::move(receivers.depth_rx));
        consumers.trade.emplace(std::move(receivers.trade_rx));
        consumers.volume.emplace(std::move(receivers.volume_rx));
        consumers.contract_info.emplace(std::move(receivers.contract_info_rx));
        consumers.depth_status.emplace(std::move(receivers.depth_status_rx));
        consumers.luld.emplace(std::move(receivers.luld_rx));
        // The reset happens before the task starts, so there is no depth consumer from the very
        // first frame.
        if (options.drop_depth_consumer)
            consumers.depth.reset();
        // The stop subscription is taken here, before the optional early stop below, so that stop
        // fires on a signal the task already holds.
        WsTaskParams params{.symbol = options.symbol,
                            .url = std::move(url),
                            .stop_rx = stop_->subscribe(),
                            .senders = std::move(senders),
                            .luld_enabled = options.luld,
                            .report_link = links.reporter(),
                            .dead_path_timeout = options.dead_path_timeout,
                            .reconnect_delay = options.reconnect_delay,
                            .close_wait = options.close_wait};
        if (options.stop_before_start)
            stop();
        // The promise is shared with the detached coroutine, so it lives until set_value runs
        // after run_ws_task returns; ended_ becomes ready only then.
        auto done = std::make_shared<std::promise<void>>();
        ended_ = done->get_future();
        rt::Task::detach(runtime.executor(),
                         [](WsTaskParams p, std::shared_ptr<std::promise<void>> done) -> Awaitable<void> {
                             co_await run_ws_task(std::move(p));
                             done->set_value();
                         }(std::move(params), done));
    }

    // Moves the signal out, stops it, then drops it. A second call finds stop_ empty and does
    // nothing.
    void stop()
    {
        if (stop_)
            std::move(*stop_).stop();
        stop_.reset();
    }

    // Returns true if the task finished within the limit. False leaves the task running, and it
    // may still end later.
    bool ended_within(std::chrono::milliseconds limit)
    {
        return ended_.wait_for(limit) == std::future_status::ready;
    }

    Consumers consumers;
    LinkLog links;

private:
    std::string symbol_;
    // Built in place so the constructor can subscribe to it at once.
    std::optional<rt::StopSignal> stop_{std::in_place};
    std::future<void> ended_;
};

// On a start error, records a non-fatal test failure with the error text and returns null.
inline std::unique_ptr<relay_sim::WsServer>
start_server(relay_sim::WsScript script, std::optional<relay_sim::TlsFiles> tls = std::nullopt)
{
    relay_sim::WsServer::Options options;
    options.tls = std::move(tls);
    auto server = relay_sim::WsServer::start(std::move(options), std::move(script));
    if (!server) {
        ADD_FAILURE() << server.error();
        return nullptr;
    }
    return std::move(*server);
}

inline std::string ws_url(const relay_sim::WsServer& server, const std::string& path = "/")
{
    return "ws://127.0.0.1:" + std::to_string(server.port()) + path;
}

} // namespace vexmoor::test
