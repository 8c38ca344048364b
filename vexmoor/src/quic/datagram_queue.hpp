// Received datagrams waiting to be read, within a byte budget: when a new one does not fit, the
// oldest go. It has a lock of its own, so that the reader never waits while packets are
// processed, and both sides take it once per batch rather than once per datagram: the receiving
// side stages what one wake-up brought and queues it at once, the reader takes what is queued
// into a small batch of its own (counted in the budget until read). Queued datagrams sit in one
// ring of the budget's size, so receiving allocates nothing per datagram.
#pragma once

#include "vexmoor/quic/connection.hpp"
#include "vexmoor/quic/error.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vexmoor::quic::detail {

class DatagramQueue {
public:
    explicit DatagramQueue(std::size_t byte_limit);

    // The receiving side: stage each datagram of a wake-up, then queue them all. A datagram
    // larger than the whole budget is dropped.
    void stage(std::span<const std::uint8_t> datagram);
    void queue_staged();
    // No datagram arrives after this; the queued ones are still read first.
    void close(const Error& why);

    // The reader (one at a time): the oldest datagram; once all are read after a close, the
    // close's error; nullopt meanwhile.
    std::optional<std::expected<Bytes, Error>> try_pop();
    [[nodiscard]] bool ready() const;

private:
    void take_batch();
    void drop_oldest();
    void copy_in(std::span<const std::uint8_t> bytes);
    void copy_out(std::span<std::uint8_t> bytes);

    const std::size_t limit_;

    mutable std::mutex mutex_;
    std::unique_ptr<std::uint8_t[]> ring_; // limit_ bytes; pages are touched only as used
    std::size_t head_ = 0;                 // where the oldest queued datagram starts
    std::size_t used_ = 0;                 // bytes queued in the ring
    std::deque<std::uint32_t> lengths_;    // of the queued datagrams, oldest first
    std::atomic<std::size_t> held_{0};     // bytes in the reader's batch
    std::optional<Error> end_;
    std::atomic<bool> pending_{false}; // lengths_ or end_ holds something

    // The receiving side's own.
    std::vector<std::uint8_t> staged_;
    std::vector<std::uint32_t> staged_lengths_;

    // The reader's own.
    std::deque<Bytes> batch_;
};

} // namespace vexmoor::quic::detail
