// WakeUp under the compiler and Asio version of this machine: waits must not disturb the
// shared state's ownership, and a notify must never run the waiter inside the notifier.
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/select.hpp"
#include "vexmoor/rt/wake_up.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace vexmoor::rt {
namespace {

struct Flag {
    bool set = false;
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

// The notifier runs on the waiter's own strand: the waiter must resume later, not inside notify().
TEST(WakeUp, NotifyOnTheWaitersStrandDoesNotResumeItInline)
{
    Runtime runtime(2);
    WakeUp wake;
    block_on(runtime.executor(), [&]() -> Awaitable<void> {
        Flag flag;
        bool inside_notify = false;
        bool resumed_inside = false;
        asio::post(co_await asio::this_coro::executor, [&] {
            flag.set = true;
            inside_notify = true;
            wake.notify();
            inside_notify = false;
        });
        co_await first_ready(wake, flag);
        resumed_inside = inside_notify;
        EXPECT_FALSE(resumed_inside);
    }());
}

} // namespace
} // namespace vexmoor::rt
