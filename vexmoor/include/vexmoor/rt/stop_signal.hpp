// StopSignal: a one-value broadcast of a bool that starts false. Stopping sends true once and
// drops the sending end. A receiving end sees a change it has not yet seen at its next wait,
// however late that wait starts, so no task can miss a stop.
//
//   rt::StopSignal stop;
//   auto rx = stop.subscribe();
//   std::move(stop).stop();
//   co_await rx.changed();   // returns at once; rx.read() is now true
#pragma once

#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/wake_up.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vexmoor::rt {

namespace detail {
class StopState;
} // namespace detail

class StopReceiver;

class StopSignal {
public:
    StopSignal();
    StopSignal(StopSignal&&) noexcept = default;
    StopSignal& operator=(StopSignal&& other) noexcept;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    ~StopSignal();

    [[nodiscard]] StopReceiver subscribe() const;

    // Sends true to every receiver, then drops the sending end.
    void stop() &&;

private:
    std::shared_ptr<detail::StopState> state_;
};

class StopReceiver {
public:
    StopReceiver(StopReceiver&&) noexcept = default;
    StopReceiver& operator=(StopReceiver&&) noexcept = default;
    StopReceiver(const StopReceiver&) = delete;
    StopReceiver& operator=(const StopReceiver&) = delete;
    ~StopReceiver();

    // Another receiving end that has seen what this one has seen.
    [[nodiscard]] StopReceiver clone() const;

    // The current value, without marking it seen.
    [[nodiscard]] bool value() const;

    // The current value, marked seen.
    bool read();

    // A value this end has not read yet, or the sending end is gone.
    [[nodiscard]] bool has_changed() const;
    [[nodiscard]] bool ready() const { return has_changed(); }

    // The sending end is gone (after a stop, or dropped without one).
    [[nodiscard]] bool sender_gone() const;

    // read(), or true when the sending end is gone: a sender dropped without a stop would show as
    // a change for ever, so a task ends on it as on a stop.
    bool read_or_gone() { return read() || sender_gone(); }

    // Waits until has_changed().
    Awaitable<void> changed();

    // Route this receiver's notifications to a task's shared WakeUp.
    void watch(const WakeUp& wake);

private:
    friend class StopSignal;
    StopReceiver(std::shared_ptr<detail::StopState> state, std::uint64_t seen);

    std::shared_ptr<detail::StopState> state_;
    std::uint64_t seen_ = 0;
    WakeUp own_wake_;
    std::shared_ptr<detail::WakeState> wake_;
};

} // namespace vexmoor::rt
