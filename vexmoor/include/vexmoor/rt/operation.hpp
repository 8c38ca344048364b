// Operation<T>: an awaitable run beside the task that starts it, on that task's strand, and polled
// by the task as one more source of its WakeUp: ready() once the awaitable has finished. So a
// task can wait for a long operation and its stop signal at once, the stop first:
//
//   auto reply = co_await rt::Operation<Reply>::start(read_reply(stream), wake);
//   if (co_await rt::first_ready(wake, stop, reply) == 0)
//       co_await reply.abort();   // it has ended: what it borrowed may go now
//   else
//       use(reply.take());
//
// abort() ends the operation at its current wait (asio terminal cancellation) and resumes once it
// has ended. Dropping an Operation that still runs aborts it without waiting for its end, so a
// body that borrows from the task must be aborted first, unless all it does after an abort is
// unwind from the wait where it stood.
#pragma once

#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/wake_up.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace vexmoor::rt {

template <class T>
class Operation {
public:
    // Starts `body` on the calling task's executor; `wake` is notified when it ends.
    static Awaitable<Operation> start(Awaitable<T> body, const WakeUp& wake)
    {
        Executor executor = co_await asio::this_coro::executor;
        auto state = std::make_shared<State>(executor, wake.state());
        asio::co_spawn(executor, run(state, std::move(body)),
                       asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr error) {
                           state->error = error;
                           state->done = true;
                           detail::notify(state->wake); // last: the task may resume inside it
                       }));
        co_return Operation(std::move(state));
    }

    Operation(Operation&&) noexcept = default;
    Operation& operator=(Operation&&) = delete;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    ~Operation()
    {
        if (state_ && !state_->done)
            asio::dispatch(state_->executor, [state = state_] {
                if (!state->done)
                    state->cancel.emit(asio::cancellation_type::terminal);
            });
    }

    [[nodiscard]] bool ready() const { return state_->done; }

    // The result, once ready(); rethrows what the body threw.
    T take()
    {
        if (state_->error)
            std::rethrow_exception(state_->error);
        return std::move(*state_->value);
    }

    Awaitable<void> abort()
    {
        if (!state_->done)
            state_->cancel.emit(asio::cancellation_type::terminal);
        while (!state_->done)
            co_await WakeUp::wait_on(state_->wake);
    }

private:
    // Touched on the task's strand only.
    struct State {
        State(Executor e, std::shared_ptr<detail::WakeState> w) : executor(std::move(e)), wake(std::move(w))
        {}
        Executor executor;
        std::shared_ptr<detail::WakeState> wake;
        asio::cancellation_signal cancel;
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
    };

    explicit Operation(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // T need not be default-constructible, as a co_spawn handler's value would have to be.
    static Awaitable<void> run(std::shared_ptr<State> state, Awaitable<T> body)
    {
        T value = co_await std::move(body);
        state->value.emplace(std::move(value));
    }

    std::shared_ptr<State> state_;
};

} // namespace vexmoor::rt
