/*
 * Builds the core on a headless shell and gives tests blocking access to it: commands go through
 * the shell and are awaited with a bound, events are read back as ordered JSON, and coroutines run
 * on the app's executor. setup_core needs the shell's app, so shell_ must be built before state_,
 * which the members' declaration order ensures.
 */
#include "core_harness.hpp"

#include "vexmoor/gui/commands.hpp"
#include "vexmoor/gui/session.hpp"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace vexmoor::gui::test {

using namespace std::chrono_literals;

CoreOptions offline_options()
{
    // Port 1 on loopback has no listener, so dials are refused at once, and no API key is set.
    return {ConnectionSettings{"ws://127.0.0.1:1/api/ws/l2", std::nullopt, "ws", "quic://127.0.0.1:1"}, 10,
            15, false, std::nullopt};
}

CoreHarness::CoreHarness(CoreOptions options, unsigned worker_threads)
    : shell_(invoke_dispatch, worker_threads), state_(setup_core(shell_.app(), std::move(options)))
{}

CoreHarness::~CoreHarness()
{
    run(stop_session(*state_));
    // The relay clients read the stop and end on their own, within moments when nothing answers
    // (a relay that does answer is waited for by its test).
    std::this_thread::sleep_for(200ms);
}

shell::Settlement CoreHarness::call(std::string_view command, nlohmann::json args)
{
    auto pending = shell_.call(command, std::move(args));
    // A settlement that never arrives becomes an error string, so a hung command fails the test
    // instead of blocking it.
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
    // The count is 1-based: the third event is at index 2.
    return payloads(name).at(count - 1);
}

} // namespace vexmoor::gui::test
