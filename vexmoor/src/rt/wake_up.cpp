#include "vexmoor/rt/wake_up.hpp"

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>

namespace vexmoor::rt {

namespace detail {

// The continuation of the coroutine that waits, as use_awaitable hands it over, and the
// coroutine's cancellation slot.
using Handler = asio::async_result<asio::use_awaitable_t<>, void(boost::system::error_code)>::handler_type;

struct ParkedWait {
    Handler handler;
    asio::cancellation_slot slot;
};

enum class Resume {
    later, // always through the scheduler
    soon,  // at once when the notifier runs on the waiter's strand
};

class WakeState : public std::enable_shared_from_this<WakeState> {
public:
    void notify(Resume how)
    {
        std::unique_lock lock(mutex_);
        if (!parked_) {
            pending_.store(true, std::memory_order_relaxed);
            return;
        }
        ParkedWait wait = std::move(*parked_);
        parked_.reset();
        lock.unlock();
        complete(std::move(wait), {}, how);
    }

    // Consumes a notification that came while nobody waited. Only the waiter clears the flag, and
    // a notifier that sets it meanwhile is seen by start() under the lock.
    bool take_pending() { return pending_.exchange(false, std::memory_order_relaxed); }

    // Initiation of one wait; runs on the waiting coroutine's executor.
    void start(Handler handler)
    {
        const auto slot = asio::get_associated_cancellation_slot(handler);
        ParkedWait wait{std::move(handler), slot};
        std::unique_lock lock(mutex_);
        if (pending_.exchange(false, std::memory_order_relaxed)) {
            lock.unlock();
            complete(std::move(wait), {}, Resume::later);
            return;
        }
        if (wait.slot.is_connected()) {
            wait.slot.assign([weak = weak_from_this()](asio::cancellation_type) {
                if (auto self = weak.lock())
                    self->cancel();
            });
        }
        parked_.emplace(std::move(wait));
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
        complete(std::move(wait), asio::error::operation_aborted, Resume::later);
    }

    // Always on the waiter's strand, where clearing the cancellation slot is safe: at once when
    // a notifier already runs there, else through a post. An abort always posts: it runs inside
    // the cancellation signal's emit.
    static void complete(ParkedWait wait, boost::system::error_code ec, Resume how)
    {
        const auto executor = asio::get_associated_executor(wait.handler);
        if (how == Resume::soon && running_on(executor)) {
            resume(std::move(wait), ec);
            return;
        }
        asio::post(executor, [wait = std::move(wait), ec]() mutable { resume(std::move(wait), ec); });
    }

    static void resume(ParkedWait wait, boost::system::error_code ec)
    {
        if (wait.slot.is_connected())
            wait.slot.clear();
        std::move(wait.handler)(ec);
    }

    // Tasks run on strands.
    static bool running_on(const Executor& executor)
    {
        if (const auto* strand = executor.target<Strand>())
            return strand->running_in_this_thread();
        const auto* other = executor.target<asio::strand<Executor>>();
        return other && other->running_in_this_thread();
    }

    std::mutex mutex_;
    std::atomic<bool> pending_ = false;
    std::optional<ParkedWait> parked_;
};

void notify(const std::shared_ptr<WakeState>& state)
{
    state->notify(Resume::soon);
}

bool take_pending(const std::shared_ptr<WakeState>& state)
{
    return state->take_pending();
}

} // namespace detail

WakeUp::WakeUp() : state_(std::make_shared<detail::WakeState>()) {}

void WakeUp::notify() const
{
    state_->notify(detail::Resume::soon);
}

bool WakeUp::take_pending() const
{
    return state_->take_pending();
}

// Not a coroutine of its own: a wait is one suspension, nothing around it.
Awaitable<void> WakeUp::wait_on(const std::shared_ptr<detail::WakeState>& state)
{
    // Runs when the wait is awaited, which its callers do at once, while they hold the state.
    auto initiation = [raw = state.get()](detail::Handler handler) { raw->start(std::move(handler)); };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
}

} // namespace vexmoor::rt
