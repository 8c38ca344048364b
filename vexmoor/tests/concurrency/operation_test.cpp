// Operation: an awaitable run beside its task as one more source of the task's WakeUp.
#include "vexmoor/rt/channel.hpp"
#include "vexmoor/rt/operation.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/select.hpp"
#include "vexmoor/rt/stop_signal.hpp"
#include "vexmoor/rt/timer.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

using namespace vexmoor;
using namespace std::chrono_literals;

namespace {

// Waits for the next value; records whether it ended by an abort.
Awaitable<int> next_value(rt::Receiver<int>& rx, std::atomic<bool>& aborted)
{
    // Yields the received value, or -1 once the channel has ended; an abort arrives as a
    // system_error, which is recorded in `aborted` and then rethrown.
    try {
        auto value = co_await rx.recv();
        co_return value.value_or(-1);
    } catch (const boost::system::system_error& error) {
        aborted = error.code() == asio::error::operation_aborted;
        throw;
    }
}

} // namespace

TEST(Operation, IsASourceBesideTheStopAndYieldsItsResult)
{
    rt::Runtime runtime(4);
    auto [tx, rx] = rt::make_channel<int>(1);
    rt::StopSignal stop;
    auto stop_rx = stop.subscribe();
    std::atomic<bool> aborted = false;
    // Sends 7 from a plain thread after 20ms, using try_send outside the runtime.
    std::thread sender([&] {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(tx.try_send(7));
    });
    const auto [index, value] =
        rt::block_on(runtime.executor(), [&]() -> Awaitable<std::pair<std::size_t, int>> {
            rt::WakeUp wake;
            // The stop signal and the operation share one WakeUp, so whichever becomes ready first
            // wakes the task.
            stop_rx.watch(wake);
            auto body = next_value(rx, aborted);
            auto op = co_await rt::Operation<int>::start(std::move(body), wake);
            // The result is the index among the sources after wake: 0 for stop_rx and 1 for op, as
            // the expected 1 here and 0 in the stop test show.
            const std::size_t won = co_await rt::first_ready(wake, stop_rx, op);
            co_return std::pair{won, op.take()};
        }());
    sender.join();
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(aborted);
}

TEST(Operation, AStopWinsOverAWaitingOperationAndAbortReturnsOnceItHasEnded)
{
    rt::Runtime runtime(4);
    auto [tx, rx] = rt::make_channel<int>(1); // nothing is ever sent
    rt::StopSignal stop;
    auto stop_rx = stop.subscribe();
    std::atomic<bool> aborted = false;
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        std::move(stop).stop();
    });
    const auto index = rt::block_on(runtime.executor(), [&]() -> Awaitable<std::size_t> {
        rt::WakeUp wake;
        stop_rx.watch(wake);
        auto body = next_value(rx, aborted);
        auto op = co_await rt::Operation<int>::start(std::move(body), wake);
        const std::size_t won = co_await rt::first_ready(wake, stop_rx, op);
        // Awaiting abort must not return before the body has seen operation_aborted.
        co_await op.abort();
        EXPECT_TRUE(aborted) << "abort() returned before the body had ended";
        co_return won;
    }());
    stopper.join();
    EXPECT_EQ(index, 0u);
}

TEST(Operation, TakeRethrowsAndADroppedOperationIsAborted)
{
    rt::Runtime runtime(2);
    EXPECT_THROW(rt::block_on(runtime.executor(),
                              []() -> Awaitable<void> {
                                  rt::WakeUp wake;
                                  auto body = []() -> Awaitable<int> {
                                      co_await rt::sleep_for(1ms);
                                      throw std::runtime_error("no reply");
                                  }();
                                  auto op = co_await rt::Operation<int>::start(std::move(body), wake);
                                  // Waits on the shared WakeUp until the body ends; take then
                                  // rethrows the body's runtime_error.
                                  while (!op.ready())
                                      co_await wake.wait();
                                  op.take();
                              }()),
                 std::runtime_error);

    auto [tx, rx] = rt::make_channel<int>(1);
    std::atomic<bool> aborted = false;
    rt::block_on(runtime.executor(), [&]() -> Awaitable<void> {
        rt::WakeUp wake;
        auto body = next_value(rx, aborted);
        // op is destroyed at the coroutine's end without take or abort; its destruction must abort
        // the body, which is polled below for up to about two seconds.
        auto op = co_await rt::Operation<int>::start(std::move(body), wake);
        co_await rt::sleep_for(10ms);
    }());
    for (int i = 0; i < 1000 && !aborted; ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(aborted);
}
