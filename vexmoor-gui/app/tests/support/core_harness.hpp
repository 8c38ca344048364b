// CoreHarness: the desktop core behind the headless shell, driven the way the page drives it:
// commands in, events and window operations out.
//
//   CoreHarness core;                                   // state registered, no session
//   EXPECT_EQ(core.call("connect", {{"symbol", "abat"}, {"depth", 20}}), "null");
//   auto status = core.wait_payload("connection-status", 1);
//
// The destructor stops a running session and gives the relay clients a moment to end, so that no
// task outlives the shell.
#pragma once

#include "vexmoor/gui/app_state.hpp"
#include "vexmoor/gui/core_setup.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/shell/headless.hpp"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::gui::test {

using Json = nlohmann::ordered_json;

// The keys of a depth-update payload, in the order the core writes them.
inline const std::vector<std::string> depth_update_keys{
    "bids",         "asks",         "spread",     "best_bid",         "best_ask",
    "update_count", "pressure",     "pressure_z", "cumulative_delta", "upticks",
    "downticks",    "total_volume", "vwap"};

// The keys of a payload object, in the order sent.
inline std::vector<std::string> keys_of(const Json& payload)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload.items())
        keys.push_back(key);
    return keys;
}

// A core whose relay is nowhere: the WebSocket client's connections are refused at once.
CoreOptions offline_options();

class CoreHarness {
public:
    explicit CoreHarness(CoreOptions options = offline_options(), unsigned worker_threads = 4);
    ~CoreHarness();
    CoreHarness(const CoreHarness&) = delete;
    CoreHarness& operator=(const CoreHarness&) = delete;

    [[nodiscard]] shell::Headless& shell() { return shell_; }
    [[nodiscard]] shell::App& app() { return shell_.app(); }
    [[nodiscard]] AppState& state() { return *state_; }

    // Calls the command from the page and waits (up to 20 s) for its settlement.
    shell::Settlement call(std::string_view command, nlohmann::json args = nlohmann::json::object());

    // The payload of every `name` event sent so far, in order, keys in the order sent.
    [[nodiscard]] std::vector<Json> payloads(std::string_view name) const;

    // Waits (up to `timeout`) until `count` events named `name` were sent; the count-th payload,
    // or null on a time-out (the test fails then).
    Json wait_payload(std::string_view name, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Runs `body` on the runtime and waits for it.
    template <class T>
    T run(Awaitable<T> body)
    {
        return rt::block_on(app().executor(), std::move(body));
    }

private:
    shell::Headless shell_;
    std::shared_ptr<AppState> state_;
};

} // namespace vexmoor::gui::test
