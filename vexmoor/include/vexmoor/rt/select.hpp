// Waiting on several sources at once. A source is anything with `bool ready() const` that
// notifies the task's WakeUp when it may have become ready (Receiver, StopReceiver, Deadline,
// Interval). Nothing is consumed here: the caller takes the item from the source that won, so
// an item is never lost to a source that did not win.
//
//   rx.watch(wake); stop.watch(wake);
//   switch (co_await rt::first_ready(wake, stop, rx, tick)) { case 0: ...; case 1: ...; case 2: ... }
#pragma once

#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/wake_up.hpp"

#include <array>
#include <cstddef>
#include <random>

namespace vexmoor::rt {

// The index of the first ready source, looked at in the order given (a fixed priority).
template <class... Sources>
Awaitable<std::size_t> first_ready(const WakeUp& wake, const Sources&... sources)
{
    for (;;) {
        const std::array<bool, sizeof...(Sources)> ready{sources.ready()...};
        for (std::size_t i = 0; i < ready.size(); ++i)
            if (ready[i])
                co_return i;
        if (!wake.take_pending())
            co_await wake.wait();
    }
}

// The same, but each look starts at a source chosen at random with equal chance (no priority).
template <class Rng, class... Sources>
Awaitable<std::size_t> any_ready(Rng& rng, const WakeUp& wake, const Sources&... sources)
{
    std::uniform_int_distribution<std::size_t> pick(0, sizeof...(Sources) - 1);
    for (;;) {
        const std::array<bool, sizeof...(Sources)> ready{sources.ready()...};
        const std::size_t start = pick(rng);
        for (std::size_t k = 0; k < ready.size(); ++k) {
            const std::size_t i = (start + k) % ready.size();
            if (ready[i])
                co_return i;
        }
        if (!wake.take_pending())
            co_await wake.wait();
    }
}

} // namespace vexmoor::rt
