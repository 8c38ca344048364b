/*
 * Holds received datagrams back to back in one ring buffer of the byte budget, with a deque of
 * their lengths saying where each ends. The receiving side gathers a wake-up's datagrams in a
 * staging vector, then queue_staged copies them into the ring under the lock. The reader's try_pop
 * moves a batch out of the ring at once and then hands datagrams out without the lock. held_ keeps
 * the batch counted in the budget until popped. pending_ lets the reader see that nothing is
 * queued without taking the lock.
 */
#include "quic/datagram_queue.hpp"

#include <algorithm>
#include <cstring>

namespace vexmoor::quic::detail {

namespace {

// Enough to spare the lock on most reads, small beside the budget.
constexpr std::size_t batch_count = 64;
constexpr std::size_t batch_bytes = 64 * 1024;
// A wake-up of unusually large datagrams does not leave its room behind.
constexpr std::size_t staging_kept = 256 * 1024;

} // namespace

DatagramQueue::DatagramQueue(std::size_t byte_limit)
    : limit_(byte_limit), ring_(std::make_unique_for_overwrite<std::uint8_t[]>(byte_limit))
{}

void DatagramQueue::stage(std::span<const std::uint8_t> datagram)
{
    // A zero budget is refused here as well, which also keeps the `% limit_` in copy_in from
    // dividing by zero.
    if (datagram.size() > limit_ || limit_ == 0)
        return;
    staged_.insert(staged_.end(), datagram.begin(), datagram.end());
    staged_lengths_.push_back(static_cast<std::uint32_t>(datagram.size()));
}

void DatagramQueue::queue_staged()
{
    if (staged_lengths_.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        std::size_t offset = 0;
        for (const std::uint32_t length : staged_lengths_) {
            const std::span<const std::uint8_t> datagram(staged_.data() + offset, length);
            offset += length;
            // Once closed, the rest of the staged datagrams are not queued; they are cleared below
            // with the others.
            if (end_)
                break;
            const std::size_t held = held_.load(std::memory_order_relaxed);
            // The budget covers the ring and the reader's batch. With limit 1000, held 300, used
            // 600 and length 200, 1100 > 1000, so oldest datagrams go until used is at most 500.
            while (!lengths_.empty() && held + used_ + length > limit_)
                drop_oldest();
            // Reached when the queue is empty but the batch alone leaves too little room.
            if (held + used_ + length > limit_)
                continue; // what the reader holds leaves no room
            copy_in(datagram);
            lengths_.push_back(length);
        }
        pending_.store(!lengths_.empty() || end_, std::memory_order_release);
    }
    staged_.clear();
    staged_lengths_.clear();
    if (staged_.capacity() > staging_kept)
        staged_.shrink_to_fit();
}

void DatagramQueue::close(const Error& why)
{
    std::lock_guard lock(mutex_);
    if (!end_)
        end_ = why;
    pending_.store(true, std::memory_order_release);
}

void DatagramQueue::drop_oldest()
{
    const std::size_t length = lengths_.front();
    lengths_.pop_front();
    head_ = (head_ + length) % limit_;
    used_ -= length;
}

void DatagramQueue::copy_in(std::span<const std::uint8_t> bytes)
{
    // Writes wrap at the ring's end: with limit 100, head 90, used 5 and 10 bytes, 5 go to 95..99
    // and 5 to 0..4; the second memcpy copies nothing when there is no wrap.
    const std::size_t at = (head_ + used_) % limit_;
    const std::size_t first = std::min(bytes.size(), limit_ - at);
    std::memcpy(ring_.get() + at, bytes.data(), first);
    std::memcpy(ring_.get(), bytes.data() + first, bytes.size() - first);
    used_ += bytes.size();
}

void DatagramQueue::copy_out(std::span<std::uint8_t> bytes)
{
    const std::size_t first = std::min(bytes.size(), limit_ - head_);
    std::memcpy(bytes.data(), ring_.get() + head_, first);
    std::memcpy(bytes.data() + first, ring_.get(), bytes.size() - first);
    head_ = (head_ + bytes.size()) % limit_;
    used_ -= bytes.size();
}

void DatagramQueue::take_batch()
{
    std::lock_guard lock(mutex_);
    std::size_t taken = 0;
    while (!lengths_.empty() && batch_.size() < batch_count &&
           (batch_.empty() || taken + lengths_.front() <= batch_bytes)) {
        Bytes datagram(lengths_.front());
        lengths_.pop_front();
        copy_out(datagram);
        taken += datagram.size();
        batch_.push_back(std::move(datagram));
    }
    // Added under the lock, so the next queue_staged counts these bytes as still taking room.
    held_.fetch_add(taken, std::memory_order_relaxed);
    pending_.store(!lengths_.empty() || end_, std::memory_order_release);
}

std::optional<std::expected<Bytes, Error>> DatagramQueue::try_pop()
{
    if (batch_.empty()) {
        if (!pending_.load(std::memory_order_acquire))
            return std::nullopt;
        take_batch();
    }
    if (!batch_.empty()) {
        Bytes datagram = std::move(batch_.front());
        batch_.pop_front();
        // Only now do the popped bytes free room for the receiving side.
        held_.fetch_sub(datagram.size(), std::memory_order_relaxed);
        return datagram;
    }
    // An empty batch after take_batch means nothing was queued, so pending_ came from end_, which
    // is read under the lock.
    std::lock_guard lock(mutex_); // nothing was queued: the end
    if (end_)
        return std::unexpected(*end_);
    return std::nullopt;
}

bool DatagramQueue::ready() const
{
    return !batch_.empty() || pending_.load(std::memory_order_acquire);
}

} // namespace vexmoor::quic::detail
