/*
 * Tests how receivers from a StopSignal see a stop. A receiver starts unchanged and reading false,
 * and sees a later stop as a change that reads true, even if it subscribed long before. A sender
 * dropped without a stop is a change that reads false and never clears, and it still counts as
 * gone. One stop wakes every task waiting on its own receiver, and a clone starts having seen what
 * its source saw.
 */
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/stop_signal.hpp"
#include "vexmoor/rt/task.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace vexmoor;
using namespace std::chrono_literals;

TEST(StopSignal, StartsFalseAndAStopIsSeenHoweverLate)
{
    rt::StopSignal signal;
    auto early = signal.subscribe();
    EXPECT_FALSE(early.value());
    EXPECT_FALSE(early.has_changed());
    EXPECT_FALSE(early.read_or_gone());

    // stop() takes the signal as an rvalue, so it is consumed here; afterwards the receiver
    // reports both a change and a gone sender.
    std::move(signal).stop();
    EXPECT_TRUE(early.has_changed());
    EXPECT_TRUE(early.sender_gone());
    EXPECT_TRUE(early.read());

    rt::Runtime runtime(2);
    rt::block_on(runtime.executor(), early.changed()); // the gone sender keeps it ready: no hang
}

TEST(StopSignal, WaitingReceiversAllWakeOnStop)
{
    rt::Runtime runtime(4);
    rt::StopSignal signal;
    std::atomic<int> woke = 0;
    std::vector<rt::Task> tasks;
    for (int i = 0; i < 8; ++i)
        tasks.push_back(rt::Task::spawn(runtime.executor(),
                                        [](rt::StopReceiver rx, std::atomic<int>& woke) -> Awaitable<void> {
                                            co_await rx.changed();
                                            if (rx.read())
                                                ++woke;
                                        }(signal.subscribe(), woke)));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(woke, 0);
    std::move(signal).stop();
    for (auto& task : tasks)
        rt::block_on(runtime.executor(), task.join());
    EXPECT_EQ(woke, 8);
}

TEST(StopSignal, DroppedSenderWithoutStopReadsFalseButStaysChanged)
{
    std::optional<rt::StopSignal> signal{std::in_place};
    auto rx = signal->subscribe();
    signal.reset();
    EXPECT_TRUE(rx.has_changed());
    EXPECT_FALSE(rx.read());
    EXPECT_TRUE(rx.has_changed()); // a task must end on this, not spin on it
    EXPECT_TRUE(rx.sender_gone());
    // read_or_gone counts the gone sender as well, so it gives true where read() gives false.
    EXPECT_TRUE(rx.read_or_gone());
}

TEST(StopSignal, CloneHasSeenWhatTheOriginalSaw)
{
    rt::StopSignal signal;
    auto rx = signal.subscribe();
    auto copy = rx.clone();
    EXPECT_FALSE(copy.has_changed());
    std::move(signal).stop();
    EXPECT_TRUE(copy.has_changed());
    EXPECT_TRUE(copy.read());
}
