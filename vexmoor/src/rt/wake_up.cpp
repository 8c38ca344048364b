#include "vexmoor/rt/wake_up.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vexmoor::rt {

namespace detail {

// A parked wait: the coroutine's continuation, the executor it resumes on, and its cancellation
// slot. (asio::any_completion_handler re-wraps itself on every move in this Boost version.)
struct ParkedWait {
    Executor executor;
    asio::cancellation_slot slot;
    std::move_only_function<void(boost::system::error_code)> resume;
};

enum class Resume {
    later,     // always through the scheduler
    soon,      // at once when the notifier runs on the waiter's strand
    hand_over, // also on this thread when the waiter's strand is idle
};

class WakeState : public std::enable_shared_from_this<WakeState> {
public:
    void notify(Resume how)
    {
        std::unique_lock lock(mutex_);
        if (!parked_) {
            pending_ = true;
            return;
        }
        ParkedWait wait = std::move(*parked_);
        parked_.reset();
        lock.unlock();
        complete(std::move(wait), {}, how);
    }

    // Consumes a notification that came while nobody waited.
    bool take_pending()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(pending_, false);
    }

    // Initiation of one wait; runs on the waiting coroutine's executor.
    void start(ParkedWait wait)
    {
        std::unique_lock lock(mutex_);
        if (pending_) {
            pending_ = false;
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
        complete(std::move(wait), asio::error::operation_aborted, Resume::later);
    }

    // Always on the waiter's strand, where clearing the cancellation slot is safe. A notifier
    // that already runs on that strand (an I/O completion of the waiting task itself) resumes the
    // waiter at once. A hand-over runs the waiter on this thread when its strand is idle, saving
    // a wake-up of another worker. Everything else, an abort included (it runs inside the
    // cancellation signal's emit), goes through a post.
    static void complete(ParkedWait wait, boost::system::error_code ec, Resume how)
    {
        auto executor = wait.executor;
        auto resume = [wait = std::move(wait), ec]() mutable {
            if (wait.slot.is_connected())
                wait.slot.clear();
            wait.resume(ec);
        };
        if (how == Resume::later)
            asio::post(executor, std::move(resume));
        else if (running_on(executor))
            resume();
        else if (how == Resume::hand_over)
            asio::dispatch(executor, std::move(resume));
        else
            asio::post(executor, std::move(resume));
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
    bool pending_ = false;
    std::optional<ParkedWait> parked_;
};

void notify(const std::shared_ptr<WakeState>& state)
{
    state->notify(Resume::soon);
}

void hand_over(const std::shared_ptr<WakeState>& state)
{
    state->notify(Resume::hand_over);
}

} // namespace detail

WakeUp::WakeUp() : state_(std::make_shared<detail::WakeState>()) {}

void WakeUp::notify() const
{
    state_->notify(detail::Resume::soon);
}

Awaitable<void> WakeUp::wait_on(std::shared_ptr<detail::WakeState> state)
{
    // A notification already there needs no trip through the scheduler; an aborted task still
    // ends here, as at any wait.
    if (state->take_pending()) {
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        co_return;
    }
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto initiation = [state](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        state->start({
            .executor = executor,
            .slot = slot,
            .resume = [handler = std::move(handler)](
                          boost::system::error_code ec) mutable { std::move(handler)(ec); },
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
}

} // namespace vexmoor::rt
