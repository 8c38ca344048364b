/*
 * Tests rt::Task spawn, abort and join, the error log of a task that ends by an exception,
 * selection among ready sources, and Interval ticks. The task tests run sleep_then_record, which
 * stores 1 on a normal end or 2 when its sleep is aborted, then rethrows so the abort still ends
 * the task. The select tests register every source on one WakeUp and get back the index of a ready
 * one; nothing is taken from a source, so the test takes values itself with try_recv.
 */
#include "log_capture.hpp"
#include "vexmoor/log.hpp"
#include "vexmoor/rt/channel.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/select.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/rt/timer.hpp"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <stdexcept>
#include <thread>

using namespace vexmoor;
using namespace std::chrono_literals;

namespace {

// Records how the body ended: 1 normally, 2 by an abort.
Awaitable<void> sleep_then_record(std::chrono::milliseconds delay, std::atomic<int>& ended)
{
    try {
        co_await rt::sleep_for(delay);
        ended = 1;
    } catch (const boost::system::system_error& error) {
        // Only operation_aborted counts as an abort; any other system_error leaves ended at 0. The
        // rethrow keeps the abort as the task's end instead of a normal return.
        if (error.code() == asio::error::operation_aborted)
            ended = 2;
        throw;
    }
}

} // namespace

TEST(Task, AbortEndsTheTaskAtItsWaitAndJoinReturns)
{
    rt::Runtime runtime(2);
    std::atomic<int> ended = 0;
    auto task = rt::Task::spawn(runtime.executor(), sleep_then_record(10s, ended));
    // The 20 ms head start lets the body reach its 10 s sleep, so the abort lands in that wait.
    std::this_thread::sleep_for(20ms);
    task.abort();
    rt::block_on(runtime.executor(), task.join());
    EXPECT_EQ(ended, 2);
    task.abort(); // harmless afterwards
    rt::block_on(runtime.executor(), task.join());
}

TEST(Task, JoinAfterANormalEndAndFromSeveralWaiters)
{
    rt::Runtime runtime(4);
    std::atomic<int> ended = 0;
    auto task = rt::Task::spawn(runtime.executor(), sleep_then_record(5ms, ended));
    // A second thread joins the same task at the same time, so one end must resume several
    // joiners.
    std::thread other([&] { rt::block_on(runtime.executor(), task.join()); });
    rt::block_on(runtime.executor(), task.join());
    other.join();
    EXPECT_EQ(ended, 1);
    rt::block_on(runtime.executor(), task.join());
}

// A task spawned on its parent's strand ends inside the parent's join: the join resumes on the
// same thread, inside the send that says the child has ended.
TEST(Task, JoinFromTheSpawningTaskAfterAnAbort)
{
    rt::Runtime runtime(4);
    std::atomic<int> ended = 0;
    rt::block_on(runtime.executor(), [&]() -> Awaitable<void> {
        const Executor executor = co_await asio::this_coro::executor;
        // The child goes on the parent's own strand, taken from the coroutine's executor; the
        // dereferenced target relies on block_on running the body on an rt::Strand.
        auto child = rt::Task::spawn(*executor.target<rt::Strand>(), "child", sleep_then_record(10s, ended));
        co_await rt::sleep_for(20ms);
        child.abort();
        co_await child.join();
    }());
    EXPECT_EQ(ended, 2);
}

TEST(Task, AnEndByAnExceptionOtherThanItsAbortIsLoggedOnceByName)
{
    test::LogCapture logs({std::string(log::rt)});
    rt::Runtime runtime(2);
    struct Case {
        std::string name;
        std::function<Awaitable<void>()> body;
        bool abort;
        std::vector<std::string> lines;
    };
    // Each case names its task and lists the error lines expected. A std exception logs its what()
    // text and a thrown int logs a generic text. An abort that ends through the aborted sleep logs
    // nothing, but a different exception thrown while handling the abort is logged. A normal end
    // logs nothing.
    const std::vector<Case> cases{
        {"run_depth_feed",
         []() -> Awaitable<void> {
             co_await rt::sleep_for(1ms);
             throw std::runtime_error("book went away");
         },
         false,
         {"Task run_depth_feed ended by an exception: book went away"}},
        {"connect",
         []() -> Awaitable<void> {
             co_await rt::sleep_for(1ms);
             throw 42;
         },
         false,
         {"Task connect ended by an exception: an exception of unknown type"}},
        {"aborted", []() -> Awaitable<void> { co_await rt::sleep_for(10s); }, true, {}},
        {"fails while aborted",
         []() -> Awaitable<void> {
             try {
                 co_await rt::sleep_for(10s);
             } catch (const boost::system::system_error&) {
                 throw std::logic_error("cleanup failed");
             }
         },
         true,
         {"Task fails while aborted ended by an exception: cleanup failed"}},
        {"ends normally", []() -> Awaitable<void> { co_await rt::sleep_for(1ms); }, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto task = rt::Task::spawn(runtime.executor(), c.name, c.body());
        if (c.abort) {
            std::this_thread::sleep_for(20ms);
            task.abort();
        }
        // The end is an end like any other: joiners resume, the runtime carries on.
        rt::block_on(runtime.executor(), task.join());
        EXPECT_EQ(logs.texts(), c.lines);
        for (const auto& line : logs.lines())
            EXPECT_EQ(line.level, spdlog::level::err);
    }
}

TEST(Select, FixedPriorityTakesTheFirstReadySourceAndConsumesNothing)
{
    rt::Runtime runtime(2);
    auto [a_tx, a_rx] = rt::make_channel<int>(4);
    auto [b_tx, b_rx] = rt::make_channel<int>(4);
    EXPECT_TRUE(a_tx.try_send(1));
    EXPECT_TRUE(b_tx.try_send(2));
    auto order = rt::block_on(runtime.executor(),
                              [](rt::Receiver<int>& a, rt::Receiver<int>& b) -> Awaitable<std::vector<int>> {
                                  rt::WakeUp wake;
                                  a.watch(wake);
                                  b.watch(wake);
                                  std::vector<int> got;
                                  for (int i = 0; i < 2; ++i) {
                                      // b comes before a, so index 0 means b. First pass: both are
                                      // ready, b wins and 2 is read. Second pass: only a holds a
                                      // value, so index 1 and 1 is read, giving {2, 1}.
                                      auto which = co_await rt::first_ready(wake, b, a);
                                      got.push_back(which == 0 ? *b.try_recv() : *a.try_recv());
                                  }
                                  co_return got;
                              }(a_rx, b_rx));
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(Select, RandomStartPicksEachReadySourceSometimes)
{
    rt::Runtime runtime(2);
    auto counts = rt::block_on(runtime.executor(), []() -> Awaitable<std::array<int, 2>> {
        auto executor = co_await asio::this_coro::executor;
        rt::WakeUp wake;
        rt::Deadline a(executor, 0ms, wake);
        rt::Deadline b(executor, 0ms, wake);
        // The fixed seed makes the random starts repeatable. Both deadlines are due from the start
        // and nothing here takes them, so each of the 400 picks sees two ready sources and each
        // side is expected more than 100 times.
        std::minstd_rand rng(42);
        std::array<int, 2> counts{};
        for (int i = 0; i < 400; ++i)
            ++counts[co_await rt::any_ready(rng, wake, a, b)];
        co_return counts;
    }());
    EXPECT_GT(counts[0], 100);
    EXPECT_GT(counts[1], 100);
}

TEST(Select, WaitsForALateSourceAndAnAbortEndsTheWait)
{
    rt::Runtime runtime(2);
    auto [tx, rx] = rt::make_channel<int>(1);
    std::atomic<int> which = -1;
    auto task = rt::Task::spawn(runtime.executor(),
                                [](rt::Receiver<int> rx, std::atomic<int>& which) -> Awaitable<void> {
                                    auto executor = co_await asio::this_coro::executor;
                                    rt::WakeUp wake;
                                    rx.watch(wake);
                                    rt::Deadline late(executor, 10s, wake);
                                    // late is listed first but is not due for 10 s, so once the
                                    // send lands, rx at index 1 is picked; until then which stays
                                    // -1.
                                    which = static_cast<int>(co_await rt::first_ready(wake, late, rx));
                                    co_await rt::first_ready(wake, late); // stays here until aborted
                                }(std::move(rx), which));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(which, -1);
    EXPECT_TRUE(tx.try_send(7));
    for (int i = 0; i < 100 && which == -1; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(which, 1);
    // The abort ends the second wait, whose only source is not due for 10 s, so the join returns.
    task.abort();
    rt::block_on(runtime.executor(), task.join());
}

TEST(Interval, FirstTickAtOnceAndMissedTicksAreSkipped)
{
    rt::Runtime runtime(2);
    rt::block_on(runtime.executor(), []() -> Awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        rt::WakeUp wake;
        auto start = rt::Clock::now();
        rt::Interval tick(executor, 40ms, wake);
        EXPECT_TRUE(tick.due());
        tick.take();
        EXPECT_FALSE(tick.due());

        std::this_thread::sleep_for(130ms); // busy across three grid points
        EXPECT_TRUE(tick.due());
        tick.take();
        EXPECT_FALSE(tick.due()); // taken once, not three times

        co_await rt::first_ready(wake, tick); // the next one is the next grid point
        auto at = rt::Clock::now() - start;
        // Grid points fall 40 ms apart from the start. The blocking sleep passes the 40, 80 and
        // 120 ms points, which one take() covers, so the next wait ends at 160 ms, not at 130 + 40
        // = 170 ms.
        EXPECT_GE(at, 160ms);
        EXPECT_LT(at, 200ms + 150ms); // loose: the machine may be loaded
    }());
}
