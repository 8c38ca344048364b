// WakeUp: the one event a task waits on. Sources (channels, stop signals, timers) notify it when
// their state changes; the task then looks at each source itself. A notification that arrives
// while nobody waits is kept, so a change between "look" and "wait" is never missed.
//
// How a notification resumes the waiter: at once, before notify() returns, when the notifier
// runs on the waiter's own strand (an I/O completion of the waiting task, or another task on
// that strand, such as a session's relay client sending to its consumers); through the waiter's
// executor in every other case, an abort included. So a notifier must not touch the waiter's
// state after the call, and a value goes from one task to another on its strand without a hop
// between threads.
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

    // Wakes the waiter (see above), or the next wait when nobody waits yet. Any thread.
    void notify() const;

    // Suspends until notified; a notification already pending ends the wait at once, through
    // the scheduler. co_await it at once.
    Awaitable<void> wait() const { return wait_on(state_); }

    // Consumes a pending notification instead of waiting for it: a task that looks at its
    // sources again after a true saves the trip through the scheduler.
    bool take_pending() const;

    // The same wait on a shared state, for sources that keep only the state.
    static Awaitable<void> wait_on(const std::shared_ptr<detail::WakeState>& state);

    // Shared with sources, so that a source may outlive the task that watches it.
    [[nodiscard]] const std::shared_ptr<detail::WakeState>& state() const { return state_; }

private:
    std::shared_ptr<detail::WakeState> state_;
};

namespace detail {
void notify(const std::shared_ptr<WakeState>& state);
bool take_pending(const std::shared_ptr<WakeState>& state);
} // namespace detail

} // namespace vexmoor::rt
