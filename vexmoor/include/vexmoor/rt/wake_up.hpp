// WakeUp: the one event a task waits on. Sources (channels, stop signals, timers) notify it when
// their state changes; the task then looks at each source itself. A notification that arrives
// while nobody waits is kept, so a change between "look" and "wait" is never missed.
//
// One task waits on a WakeUp at a time. Waiting honours asio cancellation: an aborted task's
// wait ends with asio::error::operation_aborted, thrown into the coroutine.
#pragma once

#include "vexmoor/rt/asio.hpp"

#include <memory>

namespace vexmoor::rt {

namespace detail {
class WakeState;
} // namespace detail

class WakeUp {
public:
    WakeUp();

    // Wakes the waiter, or the next wait when nobody waits yet. Any thread. Called on the
    // waiter's own strand (an I/O completion of the waiting task), it resumes the waiter before it
    // returns: such a notifier must not touch the waiter's state after the call.
    void notify() const;

    // Suspends until notified (returns at once when a notification is pending).
    Awaitable<void> wait() const { return wait_on(state_); }

    // The same wait on a shared state, for sources that keep only the state.
    static Awaitable<void> wait_on(std::shared_ptr<detail::WakeState> state);

    // Shared with sources, so that a source may outlive the task that watches it.
    [[nodiscard]] const std::shared_ptr<detail::WakeState>& state() const { return state_; }

private:
    std::shared_ptr<detail::WakeState> state_;
};

namespace detail {
void notify(const std::shared_ptr<WakeState>& state);
// The notifier has nothing more to do with the waiter's source: the waiter may run on this
// thread before the call returns (a channel handing over a value to its receiver).
void hand_over(const std::shared_ptr<WakeState>& state);
} // namespace detail

} // namespace vexmoor::rt
