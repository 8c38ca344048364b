/*
 * A one-shot stop broadcast: a StopSignal owns shared state that receivers subscribe to, each
 * remembering the version it has seen. Consuming stop() sets the value, marks the sender gone and
 * bumps the version in one change; dropping the signal unstopped only marks the sender gone. Each
 * receiver registers a WakeState, every change notifies the live ones, and changed() rechecks
 * has_changed between waits.
 */
#include "vexmoor/rt/stop_signal.hpp"

#include <algorithm>
#include <atomic>

namespace vexmoor::rt {

namespace detail {

class StopState {
public:
    struct Snapshot {
        bool value;
        std::uint64_t version;
        bool sender_gone;
    };

    // Lock-free: receivers look at the state on every wait. The version is written last, so a
    // reader that sees a version also sees what was sent with it.
    Snapshot snapshot() const
    {
        const std::uint64_t version = version_.load(std::memory_order_acquire);
        return {value_.load(std::memory_order_acquire), version,
                sender_gone_.load(std::memory_order_acquire)};
    }

    // Sends true and drops the sending end in one change: a receiver woken by it (possibly
    // inside this call) never sees the true without the end gone.
    void stop()
    {
        std::unique_lock lock(mutex_);
        value_.store(true, std::memory_order_release);
        sender_gone_.store(true, std::memory_order_release);
        version_.fetch_add(1, std::memory_order_release);
        notify_all(lock);
    }

    void sender_dropped()
    {
        std::unique_lock lock(mutex_);
        sender_gone_.store(true, std::memory_order_release);
        notify_all(lock);
    }

    void watch(const std::shared_ptr<WakeState>& wake)
    {
        std::lock_guard lock(mutex_);
        // Dead receivers are pruned on every registration so the list does not grow with them.
        std::erase_if(watchers_, [](const auto& weak) { return weak.expired(); });
        watchers_.push_back(wake);
    }

    void unwatch(const std::shared_ptr<WakeState>& wake)
    {
        std::lock_guard lock(mutex_);
        std::erase_if(watchers_, [&](const auto& weak) {
            auto locked = weak.lock();
            // Also drops expired entries met on the way.
            return !locked || locked == wake;
        });
    }

private:
    void notify_all(std::unique_lock<std::mutex>& lock)
    {
        std::vector<std::shared_ptr<WakeState>> targets;
        for (auto& weak : watchers_)
            if (auto wake = weak.lock())
                targets.push_back(std::move(wake));
        // The lock is released before notifying: a notify may resume a waiter at once on this
        // thread, and that waiter may call watch or unwatch, which take this mutex again.
        lock.unlock();
        for (auto& wake : targets)
            detail::notify(wake);
    }

    std::mutex mutex_; // the watchers; writers of the values below take it too
    std::atomic<bool> value_ = false;
    std::atomic<std::uint64_t> version_ = 0;
    std::atomic<bool> sender_gone_ = false;
    std::vector<std::weak_ptr<WakeState>> watchers_;
};

} // namespace detail

StopSignal::StopSignal() : state_(std::make_shared<detail::StopState>()) {}

StopSignal& StopSignal::operator=(StopSignal&& other) noexcept
{
    // The old state ends up in moved, whose destructor marks the replaced signal's sender gone.
    StopSignal moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
}

StopSignal::~StopSignal()
{
    // A moved-from or stopped signal holds no state and reports nothing.
    if (state_)
        state_->sender_dropped();
}

StopReceiver StopSignal::subscribe() const
{
    // Starts at the current version, so only later stops count; a sender already gone still counts
    // as a change.
    return StopReceiver(state_, state_->snapshot().version);
}

void StopSignal::stop() &&
{
    // Taking the state out means the destructor will not report a drop afterwards; stop() has
    // marked the sender gone already.
    auto state = std::move(state_);
    state->stop();
}

StopReceiver::StopReceiver(std::shared_ptr<detail::StopState> state, std::uint64_t seen)
    : state_(std::move(state)), seen_(seen), wake_(own_wake_.state())
{
    state_->watch(wake_);
}

StopReceiver::~StopReceiver()
{
    if (state_)
        state_->unwatch(wake_);
}

StopReceiver StopReceiver::clone() const
{
    // The clone keeps seen_, so a change not yet read by this receiver is also new to the clone.
    return StopReceiver(state_, seen_);
}

bool StopReceiver::value() const
{
    return state_->snapshot().value;
}

bool StopReceiver::read()
{
    auto now = state_->snapshot();
    seen_ = now.version;
    return now.value;
}

bool StopReceiver::has_changed() const
{
    auto now = state_->snapshot();
    // Once the sender is gone this stays true, so every later changed() returns without waiting.
    return now.version != seen_ || now.sender_gone;
}

bool StopReceiver::sender_gone() const
{
    return state_->snapshot().sender_gone;
}

Awaitable<void> StopReceiver::changed()
{
    while (!has_changed())
        co_await WakeUp::wait_on(wake_);
}

void StopReceiver::watch(const WakeUp& wake)
{
    // The old wake is unregistered first so a change notifies only the new one.
    state_->unwatch(wake_);
    wake_ = wake.state();
    state_->watch(wake_);
}

} // namespace vexmoor::rt
