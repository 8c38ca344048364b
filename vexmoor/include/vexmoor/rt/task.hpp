// Task: a coroutine started on its own strand, with a handle that can abort it and await its end.
//
//   rt::Task feed = rt::Task::spawn(executor, run_depth_feed(...));
//   feed.abort();            // ends it at its current or next wait (asio terminal cancellation)
//   co_await feed.join();    // resumes once it has ended, however it ended
//
// Dropping a Task handle leaves the task running (detached). Exceptions that leave the task's
// body end the task; the handle does not report them.
#pragma once

#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/stop_signal.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <memory>
#include <optional>

namespace vexmoor::rt {

class Task {
public:
    static Task spawn(const Executor& executor, Awaitable<void> body)
    {
        auto state = std::make_shared<State>(asio::make_strand(executor));
        asio::co_spawn(state->strand, std::move(body),
                       asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr) {
                           if (state->done)
                               std::move(*state->done).stop();
                           state->done.reset();
                       }));
        return Task(state);
    }

    // Starts a task nobody will abort or await.
    static void detach(const Executor& executor, Awaitable<void> body) { spawn(executor, std::move(body)); }

    // Ends the task at its current or next wait. Harmless after the task has ended.
    void abort() const
    {
        asio::post(state_->strand, [state = state_] {
            if (state->done)
                state->cancel.emit(asio::cancellation_type::terminal);
        });
    }

    // Resumes once the task has ended.
    Awaitable<void> join() const
    {
        auto ended = state_->ended.clone();
        while (!ended.sender_gone())
            co_await ended.changed();
    }

private:
    struct State {
        explicit State(asio::strand<Executor> s) : strand(std::move(s)), ended(done->subscribe()) {}
        asio::strand<Executor> strand;
        asio::cancellation_signal cancel;
        // Touched only on the strand: present while the task runs.
        std::optional<StopSignal> done{std::in_place};
        StopReceiver ended;
    };

    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

} // namespace vexmoor::rt
