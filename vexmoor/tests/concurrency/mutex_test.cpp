/*
 * Tests rt::Mutex, an async lock around a value: lock() is awaited and gives a guard that
 * dereferences to the value, and try_lock gives an optional guard at once. The tests cover
 * exclusion while a holder is suspended, arrival order among waiters with an aborted one leaving
 * the queue, an abort racing the hand-over, and a guard taken outside any task. At the end, a
 * short coroutine locks once more to read the value, which also shows the lock was released.
 */
#include "vexmoor/rt/mutex.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/stop_signal.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/rt/timer.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace vexmoor;
using namespace std::chrono_literals;

namespace {

// inside counts the current holders, and overlaps counts each entry that found another holder
// already inside.
struct Counter {
    int value = 0;
    int inside = 0;
    int overlaps = 0;
};

Awaitable<void> hold_many_times(rt::Mutex<Counter>& mutex, int times)
{
    for (int i = 0; i < times; ++i) {
        auto guard = co_await mutex.lock();
        // After the increment, any value other than 1 means a second task held the lock at the
        // same time.
        if (++guard->inside != 1)
            ++guard->overlaps;
        // Suspending with the guard alive gives other tasks the chance to try the lock while it is
        // held.
        co_await rt::sleep_for(0ms); // yield while holding it
        ++guard->value;
        --guard->inside;
    }
}

Awaitable<void> lock_and_record(rt::Mutex<std::vector<int>>& mutex, int id)
{
    auto guard = co_await mutex.lock();
    guard->push_back(id);
}

} // namespace

TEST(Mutex, ManyTasksNeverOverlap)
{
    rt::Runtime runtime(4);
    rt::Mutex<Counter> mutex;
    std::vector<rt::Task> tasks;
    // 200 tasks of 50 rounds each must leave value at 10000.
    for (int i = 0; i < 200; ++i)
        tasks.push_back(rt::Task::spawn(runtime.executor(), hold_many_times(mutex, 50)));
    for (auto& task : tasks)
        rt::block_on(runtime.executor(), task.join());
    // Copies the Counter out while holding the lock.
    auto check = [](rt::Mutex<Counter>& mutex) -> Awaitable<Counter> { co_return *co_await mutex.lock(); };
    Counter end = rt::block_on(runtime.executor(), check(mutex));
    EXPECT_EQ(end.value, 200 * 50);
    EXPECT_EQ(end.overlaps, 0);
}

TEST(Mutex, WaitersAreServedInArrivalOrderAndAnAbortedOneGivesUpItsPlace)
{
    rt::Runtime runtime(2);
    rt::Mutex<std::vector<int>> mutex;
    // Kept in an optional so that stop, which consumes the signal, can be called on the moved
    // value.
    std::optional<rt::StopSignal> release{std::in_place};
    auto holder =
        rt::Task::spawn(runtime.executor(),
                        [](rt::Mutex<std::vector<int>>& mutex, rt::StopReceiver until) -> Awaitable<void> {
                            auto guard = co_await mutex.lock();
                            guard->push_back(0);
                            // The holder keeps the guard until release is stopped, so every waiter
                            // queues behind it.
                            co_await until.changed();
                        }(mutex, release->subscribe()));
    std::this_thread::sleep_for(20ms);

    std::vector<rt::Task> waiters;
    for (int id = 1; id <= 3; ++id) {
        waiters.push_back(rt::Task::spawn(runtime.executor(), lock_and_record(mutex, id)));
        // The pauses fix the arrival order as 1, 2, 3.
        std::this_thread::sleep_for(20ms); // arrival order
    }
    // Aborting waiter 2 while it is queued must remove it, leaving the order 0, 1, 3.
    waiters[1].abort();
    rt::block_on(runtime.executor(), waiters[1].join());
    std::move(*release).stop();
    rt::block_on(runtime.executor(), holder.join());
    rt::block_on(runtime.executor(), waiters[0].join());
    rt::block_on(runtime.executor(), waiters[2].join());

    auto read = [](rt::Mutex<std::vector<int>>& mutex) -> Awaitable<std::vector<int>> {
        co_return *co_await mutex.lock();
    };
    EXPECT_EQ(rt::block_on(runtime.executor(), read(mutex)), (std::vector<int>{0, 1, 3}));
}

TEST(Mutex, AbortRightAfterTheHandOverPassesTheLockOn)
{
    rt::Runtime runtime(4);
    rt::Mutex<std::vector<int>> mutex;
    for (int round = 0; round < 100; ++round) {
        auto first = rt::Task::spawn(runtime.executor(), lock_and_record(mutex, 1));
        auto second = rt::Task::spawn(runtime.executor(), lock_and_record(mutex, 2));
        // The abort may land before or after second is granted the lock, so the vector may end
        // with one or two ids.
        second.abort(); // races with being granted the lock
        rt::block_on(runtime.executor(), first.join());
        rt::block_on(runtime.executor(), second.join());
        // Whatever the race gave, the lock is free again.
        auto read = [](rt::Mutex<std::vector<int>>& mutex) -> Awaitable<std::size_t> {
            auto guard = co_await mutex.lock();
            auto n = guard->size();
            // Clearing lets each round start from an empty vector.
            guard->clear();
            co_return n;
        };
        auto n = rt::block_on(runtime.executor(), read(mutex));
        EXPECT_TRUE(n == 1 || n == 2);
    }
}

// Taken outside any task (start-up takes one before the runtime's tasks may ask), then handed to
// a task: a waiter gets it only once that guard is gone, and a second try neither gets nor queues.
TEST(Mutex, TryLockTakesOnlyAFreeLockAndItsGuardHandsItOn)
{
    rt::Runtime runtime(2);
    rt::Mutex<std::vector<int>> mutex;
    // Taken on the test thread, outside any task.
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard.has_value());
    // A second try fails while the lock is held, and it does not join the queue.
    EXPECT_FALSE(mutex.try_lock().has_value());
    (*guard)->push_back(0);
    auto waiter = rt::Task::spawn(runtime.executor(), lock_and_record(mutex, 1));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(mutex.try_lock().has_value());
    // Destroying the guard hands the lock to the waiting task, which appends 1.
    guard.reset();
    rt::block_on(runtime.executor(), waiter.join());
    auto again = mutex.try_lock();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(**again, (std::vector<int>{0, 1}));
}
