// Channel<T>: a bounded first-in-first-out channel with one receiving end.
//
//   auto [tx, rx] = rt::make_channel<int>(16);
//   co_await tx.send(1);        // waits while full; fails at once, handing 1 back, when rx is gone
//   auto v = co_await rx.recv(); // the next value, or nullopt once every sender is gone and all is drained
//
// Dropping the receiver releases every sender waiting for room. The receiver can also be watched
// through a WakeUp and polled with try_recv(), for tasks that wait on several sources at once.
#pragma once

#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/wake_up.hpp"

#include <cstddef>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vexmoor::rt {

enum class RecvError {
    empty,  // nothing queued right now, senders still exist
    closed, // every sender is gone and nothing is left
};

namespace detail {

template <class T>
class ChannelState {
public:
    explicit ChannelState(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    // Returns the value back when the receiver is gone; nullopt when queued; the waiter to park
    // on otherwise (the value stays with the caller).
    enum class Push { queued, refused, full };

    Push try_push(T& value, const std::shared_ptr<WakeState>& waiter)
    {
        std::unique_lock lock(mutex_);
        if (!receiver_alive_)
            return Push::refused;
        if (queue_.size() < capacity_) {
            queue_.push_back(std::move(value));
            auto receiver = receiver_wake_;
            lock.unlock();
            detail::notify(receiver);
            return Push::queued;
        }
        if (waiter)
            waiting_senders_.push_back(waiter);
        return Push::full;
    }

    // A sender gave up waiting (aborted): forget it, and pass on a wake-up it may have consumed.
    void forget_sender(const std::shared_ptr<WakeState>& waiter)
    {
        std::unique_lock lock(mutex_);
        auto before = waiting_senders_.size();
        waiting_senders_.remove(waiter);
        if (waiting_senders_.size() == before && queue_.size() < capacity_)
            wake_next_sender(lock);
    }

    std::expected<T, RecvError> try_pop()
    {
        std::unique_lock lock(mutex_);
        if (queue_.empty())
            return std::unexpected(senders_ == 0 ? RecvError::closed : RecvError::empty);
        T value = std::move(queue_.front());
        queue_.pop_front();
        wake_next_sender(lock);
        return value;
    }

    bool ready()
    {
        std::lock_guard lock(mutex_);
        return !queue_.empty() || senders_ == 0;
    }

    std::size_t size()
    {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    void watch(std::shared_ptr<WakeState> wake)
    {
        std::lock_guard lock(mutex_);
        receiver_wake_ = std::move(wake);
    }

    void add_sender()
    {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void drop_sender()
    {
        std::unique_lock lock(mutex_);
        if (--senders_ != 0)
            return;
        auto receiver = receiver_wake_;
        lock.unlock();
        if (receiver)
            detail::notify(receiver);
    }

    void drop_receiver()
    {
        std::unique_lock lock(mutex_);
        receiver_alive_ = false;
        std::deque<T> dropped = std::move(queue_);
        auto senders = std::move(waiting_senders_);
        lock.unlock();
        for (auto& sender : senders)
            detail::notify(sender);
        // `dropped` goes here, outside the lock: its destructors may do anything.
    }

private:
    void wake_next_sender(std::unique_lock<std::mutex>& lock)
    {
        if (waiting_senders_.empty())
            return;
        auto next = std::move(waiting_senders_.front());
        waiting_senders_.pop_front();
        lock.unlock();
        detail::notify(next);
    }

    std::mutex mutex_;
    const std::size_t capacity_;
    std::deque<T> queue_;
    std::list<std::shared_ptr<WakeState>> waiting_senders_;
    std::shared_ptr<WakeState> receiver_wake_;
    std::size_t senders_ = 1;
    bool receiver_alive_ = true;
};

} // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_)
    {
        if (state_)
            state_->add_sender();
    }
    Sender& operator=(const Sender& other)
    {
        Sender copy(other);
        std::swap(state_, copy.state_);
        return *this;
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept
    {
        Sender moved(std::move(other));
        std::swap(state_, moved.state_);
        return *this;
    }
    ~Sender()
    {
        if (state_)
            state_->drop_sender();
    }

    // Queues the value, waiting while the channel is full. Fails at once, handing the value
    // back, when the receiver is gone (also while waiting for room).
    Awaitable<std::expected<void, T>> send(T value) const
    {
        using Push = typename detail::ChannelState<T>::Push;
        auto pushed = state_->try_push(value, nullptr);
        if (pushed == Push::full)
            pushed = co_await wait_for_room(value);
        if (pushed == Push::refused)
            co_return std::unexpected(std::move(value));
        co_return std::expected<void, T>{};
    }

    // Queues without waiting; the value comes back when the channel is full or the receiver gone.
    std::expected<void, T> try_send(T value) const
    {
        using Push = typename detail::ChannelState<T>::Push;
        if (state_->try_push(value, nullptr) == Push::queued)
            return {};
        return std::unexpected(std::move(value));
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    // Takes this sender off the waiting list unless its wait ended normally.
    class Parked {
    public:
        Parked(detail::ChannelState<T>& state, std::shared_ptr<detail::WakeState> waiter)
            : state_(state), waiter_(std::move(waiter))
        {}
        Parked(const Parked&) = delete;
        Parked& operator=(const Parked&) = delete;
        ~Parked()
        {
            if (waiter_)
                state_.forget_sender(waiter_);
        }
        void woken() { waiter_.reset(); } // a wake-up already took us off the list

    private:
        detail::ChannelState<T>& state_;
        std::shared_ptr<detail::WakeState> waiter_;
    };

    // Waits until the value is queued or refused (never returns `full`).
    Awaitable<typename detail::ChannelState<T>::Push> wait_for_room(T& value) const
    {
        using Push = typename detail::ChannelState<T>::Push;
        WakeUp room;
        for (;;) {
            const Push pushed = state_->try_push(value, room.state());
            if (pushed != Push::full)
                co_return pushed;
            Parked parked(*state_, room.state());
            co_await room.wait();
            parked.woken();
        }
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept
    {
        Receiver moved(std::move(other));
        std::swap(state_, moved.state_);
        std::swap(own_wake_, moved.own_wake_);
        std::swap(wake_, moved.wake_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver()
    {
        if (state_)
            state_->drop_receiver();
    }

    // The next value; nullopt once the channel is closed and drained.
    Awaitable<std::optional<T>> recv()
    {
        for (;;) {
            auto got = state_->try_pop();
            if (got)
                co_return std::move(*got);
            if (got.error() == RecvError::closed)
                co_return std::nullopt;
            if (!detail::take_pending(wake_))
                co_await WakeUp::wait_on(wake_);
        }
    }

    std::expected<T, RecvError> try_recv() { return state_->try_pop(); }

    // A value is queued or the channel is closed: try_recv() will not report `empty`.
    [[nodiscard]] bool ready() const { return state_->ready(); }

    // Route this receiver's notifications to a task's shared WakeUp.
    void watch(const WakeUp& wake)
    {
        wake_ = wake.state();
        state_->watch(wake_);
    }

    [[nodiscard]] std::size_t size() const { return state_->size(); }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state)
        : state_(std::move(state)), wake_(own_wake_.state())
    {
        state_->watch(wake_);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
    WakeUp own_wake_;
    std::shared_ptr<detail::WakeState> wake_; // the one notified: own_wake_'s, or a watching task's
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity)
{
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace vexmoor::rt
