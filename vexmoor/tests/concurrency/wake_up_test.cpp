// WakeUp under the compiler and Asio version of this machine: waits must not disturb the
// shared state's ownership, and a notify runs the waiter inside the notifier only on the waiter's
// own strand.
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/select.hpp"
#include "vexmoor/rt/wake_up.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <thread>

namespace vexmoor::rt {
namespace {

struct Flag {
    std::atomic<bool> set = false;
    [[nodiscard]] bool ready() const { return set; }
};

TEST(WakeUp, WaitsLeaveTheStateOwnedOnlyByItsHolders)
{
    Runtime runtime(2);
    WakeUp wake;
    block_on(runtime.executor(), [&]() -> Awaitable<void> {
        for (int i = 0; i < 50; ++i) {
            Flag flag;
            asio::post(co_await asio::this_coro::executor, [&] {
                flag.set = true;
                wake.notify();
            });
            co_await first_ready(wake, flag);
        }
    }());
    EXPECT_EQ(wake.state().use_count(), 1);
}

// A notifier on another strand never runs the waiter inside notify(); one on the waiter's own
// strand (an I/O completion of the waiting task) resumes it at once.
TEST(WakeUp, OnlyANotifierOnTheWaitersOwnStrandResumesItInline)
{
    Runtime runtime(2);
    struct Probe {
        WakeUp wake;
        Flag flag;
        // The thread inside notify(), while it is there.
        std::atomic<std::thread::id> notifying{};
    };
    auto resumed_inside = [&](bool same_strand) {
        auto probe = std::make_shared<Probe>();
        return block_on(
            runtime.executor(),
            [](std::shared_ptr<Probe> probe, Executor other, bool same_strand) -> Awaitable<bool> {
                auto notifier = [probe] {
                    probe->flag.set = true;
                    probe->notifying = std::this_thread::get_id();
                    probe->wake.notify();
                    probe->notifying = std::thread::id{};
                };
                if (same_strand)
                    asio::post(co_await asio::this_coro::executor, notifier);
                else
                    asio::post(asio::make_strand(other), notifier);
                co_await first_ready(probe->wake, probe->flag);
                co_return probe->notifying.load() == std::this_thread::get_id();
            }(probe, runtime.executor(), same_strand));
    };
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(resumed_inside(false));
    EXPECT_TRUE(resumed_inside(true));
}

} // namespace
} // namespace vexmoor::rt
