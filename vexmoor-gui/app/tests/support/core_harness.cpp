#include "core_harness.hpp"

#include "vexmoor_gui/commands.hpp"
#include "vexmoor_gui/session.hpp"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace vexmoor::gui::test {

using namespace std::chrono_literals;

CoreOptions offline_options()
{
    return {ConnectionSettings{"ws://127.0.0.1:1/api/ws/l2", std::nullopt, "ws", "quic://127.0.0.1:1"}, 10,
            15, false, std::nullopt};
}

CoreHarness::CoreHarness(CoreOptions options, unsigned worker_threads)
    : shell_(invoke_dispatch, worker_threads), state_(setup_core(shell_.app(), std::move(options)))
{}

CoreHarness::~CoreHarness()
{
    run(stop_session(*state_));
    // Every WebSocket session's client ends on its stop and says so; give the last one a moment
    // to return after its line.
    std::size_t clients = 0;
    for (const auto& status : payloads("connection-status"))
        if (status["connected"] == true && status["protocol"] != "quic")
            ++clients;
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto ended = [&] {
        return static_cast<std::size_t>(
                   std::ranges::count_if(client_log_.texts(), [](const std::string& line) {
                       return line.starts_with("L2 WS task: shutdown");
                   })) >= clients;
    };
    while (!ended() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended()) << "a relay client did not end after its stop";
    std::this_thread::sleep_for(100ms);
}

shell::Settlement CoreHarness::call(std::string_view command, nlohmann::json args)
{
    auto pending = shell_.call(command, std::move(args));
    if (pending.wait_for(20s) != std::future_status::ready)
        return std::unexpected(std::string("timed out"));
    return pending.get();
}

std::vector<Json> CoreHarness::payloads(std::string_view name) const
{
    std::vector<Json> out;
    for (const auto& event : shell_.events(name))
        out.push_back(Json::parse(event.json));
    return out;
}

Json CoreHarness::wait_payload(std::string_view name, std::size_t count, std::chrono::milliseconds timeout)
{
    if (!shell_.wait_for_event(name, count, timeout)) {
        ADD_FAILURE() << "no " << count << ". `" << name << "` event";
        return nullptr;
    }
    return payloads(name).at(count - 1);
}

} // namespace vexmoor::gui::test
