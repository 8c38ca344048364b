// The simulated relay as the core's sessions meet it: its URL, and the wait for their end.
#pragma once

#include "ws_server.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>

namespace vexmoor::gui::test {

inline std::string relay_url(const relay_sim::WsServer& relay)
{
    return fmt::format("ws://127.0.0.1:{}/api/ws/l2", relay.port());
}

// Every connection the relay accepted has ended.
inline void wait_for_clients_to_leave(const relay_sim::WsServer& relay)
{
    EXPECT_TRUE(relay.wait_until(
        [](const auto& connections) {
            return std::ranges::all_of(connections,
                                       [](const auto& c) { return c.saw(relay_sim::WsEvent::Kind::end); });
        },
        std::chrono::seconds(10)));
}

} // namespace vexmoor::gui::test
