// The transport's queue of received datagrams: the byte budget with the oldest dropped first,
// datagrams intact across the ring's end, the end after the queued ones, and one receiving and
// one reading thread at once.
#include "quic/datagram_queue.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using vexmoor::quic::Bytes;
using vexmoor::quic::Error;
using vexmoor::quic::ErrorKind;
using vexmoor::quic::detail::DatagramQueue;

namespace {

// Datagram `n`: its number, then filler of a length that varies with it.
Bytes numbered(std::size_t n, std::size_t filler)
{
    // The number, a colon, then filler + n % 7 copies of the letter 'a' + n % 26; for example n 3
    // with filler 22 gives "3:" and 25 'd's, 27 bytes, and the leading number lets a reader
    // recover n with stoul.
    std::string text = std::to_string(n) + ":" + std::string(filler + n % 7, static_cast<char>('a' + n % 26));
    return {text.begin(), text.end()};
}

std::vector<Bytes> read_all(DatagramQueue& queue)
{
    std::vector<Bytes> got;
    // try_pop's result is empty when nothing is queued, and its inner value is an error once the
    // end is reached; either one stops this loop.
    while (auto next = queue.try_pop()) {
        if (!*next)
            break;
        got.push_back(std::move(**next));
    }
    return got;
}

// Staged datagrams become visible to try_pop only once queue_staged runs.
void receive(DatagramQueue& queue, const std::vector<Bytes>& datagrams)
{
    for (const auto& datagram : datagrams)
        queue.stage(datagram);
    queue.queue_staged();
}

} // namespace

TEST(DatagramQueue, KeepsTheNewestThatFitAndEachIntactAcrossTheRingsEnd)
{
    DatagramQueue queue(100);
    std::vector<Bytes> sent;
    for (std::size_t n = 0; n < 8; ++n)
        sent.push_back(numbered(n, 22)); // 24 to 30 bytes: the last one kept wraps round
    // The first three are 24, 25 and 26 bytes, 75 in all, so every one fits the 100-byte budget.
    receive(queue, {sent.begin(), sent.begin() + 3});
    EXPECT_EQ(read_all(queue), (std::vector<Bytes>{sent[0], sent[1], sent[2]}));

    // All read, so the whole budget is free again; the next ones wrap round the ring's end.
    receive(queue, {sent.begin() + 3, sent.end()});
    const auto got = read_all(queue);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), sent.back());
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], sent[sent.size() - got.size() + i]) << "the oldest go, the rest stay in order";
        bytes += got[i].size();
    }
    EXPECT_LE(bytes, 100u);
    // Putting back the newest dropped datagram must overflow the budget, so no more went than
    // needed.
    EXPECT_GT(bytes + sent[sent.size() - got.size() - 1].size(), 100u) << "only what had to go went";
    EXPECT_FALSE(queue.ready());
    EXPECT_FALSE(queue.try_pop());
}

TEST(DatagramQueue, DropsADatagramLargerThanTheBudgetAndKeepsTheOthers)
{
    DatagramQueue queue(50);
    // Only the 51-byte datagram is over the 50-byte budget; its 8- and 9-byte neighbours must
    // still arrive.
    receive(queue, {numbered(1, 5), Bytes(51, 'x'), numbered(2, 5)});
    const auto got = read_all(queue);
    EXPECT_EQ(got, (std::vector<Bytes>{numbered(1, 5), numbered(2, 5)}));
}

TEST(DatagramQueue, DeliversWhatWasQueuedBeforeTheEnd)
{
    DatagramQueue queue(1000);
    receive(queue, {numbered(1, 3), numbered(2, 3)});
    queue.close({ErrorKind::timed_out, "timed out"});
    // A datagram queued after the close must never be delivered.
    receive(queue, {numbered(3, 3)});
    EXPECT_TRUE(queue.ready());
    EXPECT_EQ(queue.try_pop()->value(), numbered(1, 3));
    EXPECT_EQ(queue.try_pop()->value(), numbered(2, 3));
    // Reading the end twice checks that it stays, and that ready keeps reporting it.
    for (int look = 0; look < 2; ++look) {
        const auto end = queue.try_pop();
        ASSERT_TRUE(end && !*end) << "the end stays once reached";
        EXPECT_EQ(end->error().text, "timed out");
        EXPECT_TRUE(queue.ready());
    }
}

TEST(DatagramQueue, ReceivesAndReadsOnTwoThreadsInOrder)
{
    constexpr std::size_t count = 20'000;
    DatagramQueue queue(4096);
    std::atomic<bool> all_queued{false};
    std::jthread receiver([&] {
        // Batches of 16 against a 4096-byte budget let the reader fall behind and lose older
        // datagrams, so only intactness, order and the newest one are checked.
        for (std::size_t n = 0; n < count; n += 16) {
            for (std::size_t k = n; k < n + 16 && k < count; ++k)
                queue.stage(numbered(k, 40));
            queue.queue_staged();
        }
        all_queued = true;
        queue.close({ErrorKind::locally_closed, "closed"});
    });

    std::vector<Bytes> got;
    for (;;) {
        auto next = queue.try_pop();
        // An empty result means nothing is queued yet, so the reader yields and polls again.
        if (!next) {
            std::this_thread::yield();
            continue;
        }
        if (!*next)
            break;
        got.push_back(std::move(**next));
    }
    EXPECT_TRUE(all_queued) << "the end comes only after the close";
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), numbered(count - 1, 40)) << "the newest is never the one dropped";
    std::size_t previous = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::string text(got[i].begin(), got[i].end());
        const std::size_t n = std::stoul(text);
        ASSERT_EQ(got[i], numbered(n, 40)) << "intact";
        // Numbers must strictly increase, though gaps are allowed where datagrams were dropped.
        ASSERT_TRUE(i == 0 || n > previous) << "in order";
        previous = n;
    }
}
