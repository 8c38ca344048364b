// Timers as sources of a task's WakeUp: a one-shot Deadline and an Interval whose missed ticks
// are skipped. Both are polled (due()) and notify the watching WakeUp when they fall due.
// They belong to one task and are used from that task only.
#pragma once

#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/wake_up.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace vexmoor::rt {

using Clock = std::chrono::steady_clock;

// Falls due once, `delay` after it was made.
class Deadline {
public:
    Deadline(const Executor& executor, Clock::duration delay, const WakeUp& wake);
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    [[nodiscard]] bool due() const { return Clock::now() >= at_; }
    [[nodiscard]] bool ready() const { return due(); }

private:
    Clock::time_point at_;
    asio::steady_timer timer_;
};

// Ticks on the grid start, start + period, start + 2 period ...; the first tick is due at once.
// A tick taken late is taken once: the next one is the next grid point after the moment it was
// taken, so missed ticks are never made up.
class Interval {
public:
    Interval(const Executor& executor, Clock::duration period, const WakeUp& wake);
    Interval(const Interval&) = delete;
    Interval& operator=(const Interval&) = delete;

    [[nodiscard]] bool due() const { return Clock::now() >= next_; }
    [[nodiscard]] bool ready() const { return due(); }

    // Takes the due tick (call only when due()) and arms the next one.
    void take();

private:
    void arm();

    Clock::time_point start_;
    Clock::duration period_;
    Clock::time_point next_;
    asio::steady_timer timer_;
    std::shared_ptr<detail::WakeState> wake_;
};

// Suspends the calling coroutine for `delay` (abortable like any wait).
Awaitable<void> sleep_for(Clock::duration delay);

} // namespace vexmoor::rt
