// Task: a coroutine started on a strand, with a handle that can abort it and await its end.
//
//   rt::Task feed = rt::Task::spawn(executor, "run_depth_feed", run_depth_feed(...));
//   feed.abort();            // ends it at its current or next wait (asio terminal cancellation)
//   co_await feed.join();    // resumes once it has ended, however it ended
//
// A task runs on a strand of its own, or on one it shares with other tasks (a session's relay
// client and the consumers of its channels): tasks on one strand never run at the same time, so
// a value one of them sends another is taken on the same thread.
//
// Dropping a Task handle leaves the task running (detached). An exception that leaves the body
// ends the task as a normal end does; unless it is the task's own abort, it is logged as one
// ERROR line (target vexmoor::rt) naming the task and the exception's text.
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
#include <string>
#include <string_view>

namespace vexmoor::rt {

namespace detail {
// Logs how a task's body ended, unless normally or by the task's own abort.
void report_task_end(std::string_view name, const std::exception_ptr& error, bool aborted);
} // namespace detail

class Task {
public:
    // On a strand of its own.
    static Task spawn(const Executor& executor, std::string_view name, Awaitable<void> body)
    {
        return spawn(rt::make_strand(executor), name, std::move(body));
    }
    // On `strand`, shared with the other tasks started there.
    static Task spawn(const Strand& strand, std::string_view name, Awaitable<void> body)
    {
        auto state = std::make_shared<State>(strand, std::string(name));
        asio::co_spawn(state->strand, std::move(body),
                       asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr error) {
                           detail::report_task_end(state->name, error, state->aborted);
                           if (state->done)
                               std::move(*state->done).stop();
                           state->done.reset();
                       }));
        return Task(state);
    }
    // For tests and tasks whose end nobody needs to hear of by name.
    static Task spawn(const Executor& executor, Awaitable<void> body)
    {
        return spawn(executor, "unnamed", std::move(body));
    }

    // Starts a task nobody will abort or await.
    static void detach(const Executor& executor, std::string_view name, Awaitable<void> body)
    {
        spawn(executor, name, std::move(body));
    }
    static void detach(const Executor& executor, Awaitable<void> body) { spawn(executor, std::move(body)); }
    static void detach(const Strand& strand, std::string_view name, Awaitable<void> body)
    {
        spawn(strand, name, std::move(body));
    }

    // Ends the task at its current or next wait. Harmless after the task has ended.
    void abort() const
    {
        asio::post(state_->strand, [state = state_] {
            if (state->done) {
                state->aborted = true;
                state->cancel.emit(asio::cancellation_type::terminal);
            }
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
        State(Strand s, std::string n) : strand(std::move(s)), name(std::move(n)), ended(done->subscribe()) {}
        Strand strand;
        const std::string name;
        asio::cancellation_signal cancel;
        // Touched only on the strand: present while the task runs.
        std::optional<StopSignal> done{std::in_place};
        bool aborted = false;
        StopReceiver ended;
    };

    explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

} // namespace vexmoor::rt
