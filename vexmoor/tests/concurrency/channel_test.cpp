/*
 * Exercises the runtime's bounded channel through its Sender and Receiver ends. The tests cover
 * ordered delivery across worker threads, draining after the sending side is gone, refusal of
 * try_send and send with the value handed back, a sender suspended on a full channel, recovery
 * after an aborted send, wake-ups through a watched receiver, and hand-over on a shared strand.
 * The two helpers below take their channel end by value, so that end is destroyed when the
 * coroutine finishes; destroying the last sender is what lets a receiving loop see the end.
 */
#include "vexmoor/rt/channel.hpp"
#include "vexmoor/rt/runtime.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/rt/timer.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace vexmoor;
using namespace std::chrono_literals;

namespace {

// Keeps taking values until recv yields a result that converts to false, which these tests expect
// once every sender is gone and the buffer has been emptied.
Awaitable<std::vector<int>> receive_all(rt::Receiver<int> rx)
{
    std::vector<int> got;
    while (auto value = co_await rx.recv())
        got.push_back(*value);
    co_return got;
}

// Sends from `from` up to but not including `to`, suspending on each send while the channel is
// full; each send's result is discarded.
Awaitable<void> send_range(rt::Sender<int> tx, int from, int to)
{
    for (int i = from; i < to; ++i)
        co_await tx.send(i);
}

} // namespace

TEST(Channel, DeliversInOrderAcrossThreadsThenEnds)
{
    rt::Runtime runtime(4);
    // Capacity 3 against 2000 values makes the sender fill the channel and wait many times, so
    // order is checked across many full and empty turns on four threads.
    auto [tx, rx] = rt::make_channel<int>(3);
    // Detached, the task owns the moved sender, and its return drops the only sender, which is
    // what ends receive_all's loop.
    rt::Task::detach(runtime.executor(), send_range(std::move(tx), 0, 2000));
    auto got = rt::block_on(runtime.executor(), receive_all(std::move(rx)));
    ASSERT_EQ(got.size(), 2000u);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(got[i], i);
}

TEST(Channel, ReceiverDrainsWhatWasSentBeforeSeeingTheEnd)
{
    auto [tx, rx] = rt::make_channel<std::string>(4);
    EXPECT_TRUE(tx.try_send("a"));
    EXPECT_TRUE(tx.try_send("b"));
    {
        // The moved-into local dies at the block's end, closing the sending side while "a" and "b"
        // are still buffered.
        auto gone = std::move(tx);
    }
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(rx.try_recv().value(), "a");
    EXPECT_EQ(rx.try_recv().value(), "b");
    // Closed is reported only after both buffered values were taken.
    EXPECT_EQ(rx.try_recv().error(), rt::RecvError::closed);
}

TEST(Channel, TrySendRefusesWhenFullAndHandsTheValueBack)
{
    auto [tx, rx] = rt::make_channel<std::string>(1);
    EXPECT_TRUE(tx.try_send("one"));
    auto refused = tx.try_send("two");
    ASSERT_FALSE(refused);
    // With capacity 1 already used, the refusal carries "two" back in its error rather than losing
    // it.
    EXPECT_EQ(refused.error(), "two");
    EXPECT_EQ(rx.try_recv().value(), "one");
    // Empty rather than closed, because tx is still alive.
    EXPECT_EQ(rx.try_recv().error(), rt::RecvError::empty);
}

TEST(Channel, SendFailsAtOnceWithTheValueWhenTheReceiverIsGone)
{
    rt::Runtime runtime(2);
    auto [tx, rx] = rt::make_channel<std::string>(2);
    {
        auto gone = std::move(rx);
    }
    // With the receiver gone, send completes without waiting and hands "kept" back.
    auto sent = rt::block_on(runtime.executor(), tx.send("kept"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "kept");
}

TEST(Channel, FullChannelSuspendsTheSenderUntilRoomOrReceiverGone)
{
    rt::Runtime runtime(2);
    auto [tx, rx] = rt::make_channel<std::string>(1);
    EXPECT_TRUE(tx.try_send("first"));

    // A 3 would mean the error held some value other than the one sent.
    std::atomic<int> outcome = 0; // 0 waiting, 1 sent, 2 handed back
    auto sender = rt::Task::spawn(
        runtime.executor(), [](rt::Sender<std::string> tx, std::atomic<int>& outcome) -> Awaitable<void> {
            auto sent = co_await tx.send("second");
            outcome = sent ? 1 : (sent.error() == "second" ? 2 : 3);
        }(tx, outcome));
    // The pause lets the task reach the full channel and suspend, so outcome must still be 0.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(outcome, 0);
    // Taking "first" frees the one slot, which lets the waiting send of "second" finish with
    // outcome 1.
    EXPECT_EQ(rx.try_recv().value(), "first");
    rt::block_on(runtime.executor(), sender.join());
    EXPECT_EQ(outcome, 1);

    // Now full again with "second": a new sender waits, and dropping the receiver releases it.
    outcome = 0;
    auto waiting = rt::Task::spawn(
        runtime.executor(), [](rt::Sender<std::string> tx, std::atomic<int>& outcome) -> Awaitable<void> {
            auto sent = co_await tx.send("third");
            outcome = sent ? 1 : (sent.error() == "third" ? 2 : 3);
        }(tx, outcome));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(outcome, 0);
    {
        // Dropping the receiver while "third" waits must release the sender with its value handed
        // back, giving outcome 2.
        auto gone = std::move(rx);
    }
    rt::block_on(runtime.executor(), waiting.join());
    EXPECT_EQ(outcome, 2);
}

TEST(Channel, AbortedSenderLeavesTheChannelUsable)
{
    rt::Runtime runtime(2);
    auto [tx, rx] = rt::make_channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    // send_range gets a copy of tx; with the single slot holding 1, its send of 100 suspends.
    auto stuck = rt::Task::spawn(runtime.executor(), send_range(tx, 100, 101));
    std::this_thread::sleep_for(30ms);
    // Aborting the suspended send must leave no trace: 100 is never delivered, and the slot is
    // free for 2 once 1 is taken.
    stuck.abort();
    rt::block_on(runtime.executor(), stuck.join());

    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), rt::RecvError::empty); // the aborted value never arrived
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_EQ(rx.try_recv().value(), 2);
}

TEST(Channel, WatchedReceiverWakesTheTaskOnValueAndOnClose)
{
    rt::Runtime runtime(2);
    auto [tx, rx] = rt::make_channel<int>(4);
    auto got = rt::Task::spawn(runtime.executor(), [](rt::Receiver<int> rx) -> Awaitable<void> {
        rt::WakeUp wake;
        // The watched WakeUp is signalled on new values and on close, so the task only waits while
        // ready is false.
        rx.watch(wake);
        int sum = 0;
        for (;;) {
            while (!rx.ready())
                co_await wake.wait();
            auto value = rx.try_recv();
            // ready was true, so a failed try_recv here can only mean the channel is closed.
            if (!value) {
                EXPECT_EQ(value.error(), rt::RecvError::closed);
                break;
            }
            sum += *value;
        }
        // send_range(1, 4) sends 1, 2 and 3, which sum to 6.
        EXPECT_EQ(sum, 6);
    }(std::move(rx)));
    rt::Task::detach(runtime.executor(), send_range(std::move(tx), 1, 4));
    rt::block_on(runtime.executor(), got.join());
}

// Tasks on one strand, as a session's relay client and its consumers: the receiver takes each
// value on the sender's thread, before the send returns.
TEST(Channel, AReceiverOnTheSendersStrandTakesEachValueBeforeTheSendReturns)
{
    rt::Runtime runtime(4);
    auto [tx, rx] = rt::make_channel<int>(8);
    const rt::Strand strand = rt::make_strand(runtime.executor());
    // Shared by reference between the two tasks; the strand keeps their turns from running at
    // once.
    struct Seen {
        std::thread::id sender;
        int last = -1;
        bool elsewhere = false;
    };
    Seen seen;
    auto consumer =
        rt::Task::spawn(strand, "consumer", [](rt::Receiver<int> rx, Seen& seen) -> Awaitable<void> {
            while (auto value = co_await rx.recv()) {
                // Latches true if any value is taken on a thread other than the one the producer
                // recorded just before sending it.
                seen.elsewhere = seen.elsewhere || std::this_thread::get_id() != seen.sender;
                seen.last = *value;
            }
        }(std::move(rx), seen));
    auto producer =
        rt::Task::spawn(strand, "producer", [](rt::Sender<int> tx, Seen& seen) -> Awaitable<void> {
            // The sleep lets the consumer reach recv first, so every send finds a receiver already
            // waiting.
            co_await rt::sleep_for(10ms); // the consumer waits by now
            for (int i = 0; i < 100; ++i) {
                seen.sender = std::this_thread::get_id();
                co_await tx.send(i);
                EXPECT_EQ(seen.last, i) << "taken before the send returned";
            }
        }(std::move(tx), seen));
    rt::block_on(runtime.executor(), producer.join());
    rt::block_on(runtime.executor(), consumer.join());
    EXPECT_EQ(seen.last, 99);
    EXPECT_FALSE(seen.elsewhere);
}
