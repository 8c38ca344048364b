#include "vexmoor/rt/wake_up.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>

namespace vexmoor::rt {

namespace detail {

// A parked wait: the coroutine's continuation, the executor it resumes on, and its cancellation
// slot. (asio::any_completion_handler re-wraps itself on every move in this Boost version.)
struct ParkedWait {
    Executor executor;
    asio::cancellation_slot slot;
    std::move_only_function<void(boost::system::error_code)> resume;
};

class WakeState : public std::enable_shared_from_this<WakeState> {
public:
    void notify()
    {
        std::unique_lock lock(mutex_);
        if (!parked_) {
            pending_ = true;
            return;
        }
        ParkedWait wait = std::move(*parked_);
        parked_.reset();
        lock.unlock();
        complete(std::move(wait), {});
    }

    // Initiation of one wait; runs on the waiting coroutine's executor.
    void start(ParkedWait wait)
    {
        std::unique_lock lock(mutex_);
        if (pending_) {
            pending_ = false;
            lock.unlock();
            complete(std::move(wait), {});
            return;
        }
        if (wait.slot.is_connected()) {
            wait.slot.assign([weak = weak_from_this()](asio::cancellation_type) {
                if (auto self = weak.lock())
                    self->cancel();
            });
        }
        parked_ = std::move(wait);
    }

private:
    void cancel()
    {
        std::unique_lock lock(mutex_);
        if (!parked_)
            return; // already completed; the completion is on its way
        ParkedWait wait = std::move(*parked_);
        parked_.reset();
        lock.unlock();
        complete(std::move(wait), asio::error::operation_aborted);
    }

    // Always through the waiter's own executor: never inline in the notifier's stack, and on
    // the waiter's strand, where clearing the cancellation slot is safe.
    static void complete(ParkedWait wait, boost::system::error_code ec)
    {
        auto executor = wait.executor;
        asio::post(executor, [wait = std::move(wait), ec]() mutable {
            if (wait.slot.is_connected())
                wait.slot.clear();
            wait.resume(ec);
        });
    }

    std::mutex mutex_;
    bool pending_ = false;
    std::optional<ParkedWait> parked_;
};

void notify(const std::shared_ptr<WakeState>& state)
{
    state->notify();
}

} // namespace detail

WakeUp::WakeUp() : state_(std::make_shared<detail::WakeState>()) {}

void WakeUp::notify() const
{
    state_->notify();
}

Awaitable<void> WakeUp::wait_on(std::shared_ptr<detail::WakeState> state)
{
    // Not a coroutine itself: the operation's own awaitable is handed back.
    return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        [state = std::move(state)](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            state->start({
                .executor = executor,
                .slot = slot,
                .resume = [handler = std::move(handler)](
                              boost::system::error_code ec) mutable { std::move(handler)(ec); },
            });
        },
        asio::use_awaitable);
}

} // namespace vexmoor::rt
