// A relay client's link reports, recorded for a test: hand `reporter()` to the client, then look
// at what it said, in order.
#pragma once

#include "vexmoor/relay_link.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vexmoor::test {

class LinkLog {
public:
    [[nodiscard]] LinkReporter reporter() const
    {
        return [shared = shared_](const RelayLink& link) {
            std::lock_guard lock(shared->mutex);
            shared->reports.push_back(link);
        };
    }

    [[nodiscard]] std::vector<RelayLink> reports() const
    {
        std::lock_guard lock(shared_->mutex);
        return shared_->reports;
    }

    [[nodiscard]] std::vector<LinkState> states() const
    {
        std::vector<LinkState> states;
        for (const auto& link : reports())
            states.push_back(link.state);
        return states;
    }

    // Polls until `count` reports have come; false after `limit`.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit) const
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (reports().size() < count) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::vector<RelayLink> reports;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

} // namespace vexmoor::test
