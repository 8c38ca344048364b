#include "vexmoor/rt/wake_up.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace vexmoor::rt {

namespace detail {

using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

class WakeState : public std::enable_shared_from_this<WakeState> {
public:
    void notify()
    {
        std::unique_lock lock(mutex_);
        if (!handler_) {
            pending_ = true;
            return;
        }
        Handler handler = std::move(handler_);
        Executor executor = std::move(executor_);
        lock.unlock();
        complete(std::move(handler), executor, {});
    }

    // Initiation of one wait; runs on the waiting coroutine's executor.
    void start(Handler handler, Executor executor)
    {
        std::unique_lock lock(mutex_);
        if (pending_) {
            pending_ = false;
            lock.unlock();
            complete(std::move(handler), executor, {});
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([weak = weak_from_this()](asio::cancellation_type) {
                if (auto self = weak.lock())
                    self->cancel();
            });
        }
        // Not `handler_ = std::move(handler)`: Asio 1.81's move assignment of any_completion_handler
        // copies from an lvalue, which wraps the handler in itself without end (stack overflow).
        handler_.swap(handler);
        executor_ = std::move(executor);
    }

private:
    void cancel()
    {
        std::unique_lock lock(mutex_);
        if (!handler_)
            return; // already completed; the completion is on its way
        Handler handler = std::move(handler_);
        Executor executor = std::move(executor_);
        lock.unlock();
        complete(std::move(handler), executor, asio::error::operation_aborted);
    }

    // Always through the handler's own executor: never inline in the notifier's stack, and on
    // the waiter's strand, where clearing the cancellation slot is safe. The executor is the one the
    // waiter had before type erasure: Asio 1.81's any_completion_executor drops blocking.never, and a
    // strand would then resume the waiter inline when the notifier already runs on it.
    static void complete(Handler handler, const Executor& executor, boost::system::error_code ec)
    {
        asio::require(executor, asio::execution::blocking.never).execute([handler = std::move(handler), ec]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(ec);
        });
    }

    std::mutex mutex_;
    bool pending_ = false;
    Handler handler_;
    Executor executor_;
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
    // A named initiation: g++ 12 mis-destroys a lambda temporary inside a co_await expression
    // (the captured shared_ptr's count goes wrong and the state is freed while still in use).
    auto initiation = [state](auto handler) {
        Executor executor = asio::get_associated_executor(handler);
        state->start(detail::Handler(std::move(handler)), std::move(executor));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(initiation,
                                                                                                  asio::use_awaitable);
}

} // namespace vexmoor::rt
