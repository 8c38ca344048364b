// Mutex<T>: an asynchronous mutex guarding one value. A task waiting for it is suspended, no
// thread blocks; waiters are served first come, first served. An aborted waiter gives up its
// place (or, when the lock was already handed to it, passes the lock on).
//
//   rt::Mutex<int> depth{15};
//   {
//       auto guard = co_await depth.lock();
//       *guard = 20;
//   } // released here
#pragma once

#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/wake_up.hpp"

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace vexmoor::rt {

template <class T = std::monostate>
class Mutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard()
        {
            if (owner_)
                owner_->release();
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Mutex;
        explicit Guard(Mutex* owner) : owner_(owner) {}
        Mutex* owner_;
    };

    template <class... Args>
    explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...)
    {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // The lock when it is free now; none, and no place in the queue, when it is not.
    std::optional<Guard> try_lock()
    {
        std::lock_guard lock(mutex_);
        if (locked_)
            return std::nullopt;
        locked_ = true;
        return Guard(this);
    }

    Awaitable<Guard> lock()
    {
        auto waiter = std::make_shared<Waiter>();
        {
            std::lock_guard lock(mutex_);
            if (!locked_) {
                locked_ = true;
                co_return Guard(this);
            }
            queue_.push_back(waiter);
        }
        // Undo our place in the queue if the wait ends by an abort.
        struct Leave {
            Mutex& mutex;
            const std::shared_ptr<Waiter>& waiter;
            bool active = true;
            ~Leave()
            {
                if (active)
                    mutex.abandon(waiter);
            }
        } leave{*this, waiter};
        while (!granted(*waiter))
            co_await waiter->wake.wait();
        leave.active = false;
        co_return Guard(this);
    }

private:
    struct Waiter {
        WakeUp wake;
        bool granted = false;
    };

    bool granted(const Waiter& waiter)
    {
        std::lock_guard lock(mutex_);
        return waiter.granted;
    }

    void abandon(const std::shared_ptr<Waiter>& waiter)
    {
        bool owns = false;
        {
            std::lock_guard lock(mutex_);
            if (waiter->granted)
                owns = true;
            else
                queue_.remove(waiter);
        }
        if (owns)
            release();
    }

    // Hands the lock straight to the first waiter, so a newcomer cannot overtake it.
    void release()
    {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
            next->granted = true;
        }
        next->wake.notify();
    }

    std::mutex mutex_;
    bool locked_ = false;
    std::list<std::shared_ptr<Waiter>> queue_;
    T value_;
};

} // namespace vexmoor::rt
