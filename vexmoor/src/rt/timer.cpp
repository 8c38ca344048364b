/*
 * Timers that notify a WakeUp instead of resuming a coroutine: Deadline fires once, Interval
 * re-arms on each take() for the next tick, and sleep_for just suspends the calling coroutine.
 */
#include "vexmoor/rt/timer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexmoor::rt {

namespace {

// The handler holds the WakeUp's state, not the timer: it may run after the timer is gone.
void notify_when_expired(asio::steady_timer& timer, std::shared_ptr<detail::WakeState> wake)
{
    timer.async_wait([wake = std::move(wake)](boost::system::error_code ec) {
        // A cancelled wait, from re-arming or destroying the timer, completes with an error and
        // notifies nobody.
        if (!ec)
            detail::notify(wake);
    });
}

} // namespace

Deadline::Deadline(const Executor& executor, Clock::duration delay, const WakeUp& wake)
    : at_(Clock::now() + delay), timer_(executor, at_)
{
    notify_when_expired(timer_, wake.state());
}

Interval::Interval(const Executor& executor, Clock::duration period, const WakeUp& wake)
    : start_(Clock::now()), period_(period), next_(start_), timer_(executor), wake_(wake.state())
{
    arm();
}

void Interval::take()
{
    auto elapsed = Clock::now() - start_;
    // Ticks land on whole periods from start, and missed ones are skipped: period 100 ms, take()
    // at 250 ms gives 250 / 100 = 2, so next is start + 300 ms.
    next_ = start_ + period_ * (elapsed / period_ + 1);
    arm();
}

void Interval::arm()
{
    timer_.expires_at(next_);
    notify_when_expired(timer_, wake_);
}

Awaitable<void> sleep_for(Clock::duration delay)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace vexmoor::rt
