/*
 * Queues jobs from any thread for the GTK main loop and runs them from a single idle callback.
 * post() appends under the mutex and adds an idle source only when none is pending. drain() swaps
 * the queue out and runs it outside the lock. close() marks the queue closed and calls every job
 * left with false. call() wraps post() in an awaitable whose completion is posted back to the
 * awaiting task's executor.
 */
#include "main_thread.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <glib.h>

namespace vexmoor::shell::gtk {

MainThread::MainThread() : main_(std::this_thread::get_id()) {}

MainThread::~MainThread()
{
    close();
}

void MainThread::post(Job job)
{
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            jobs_.push_back(std::move(job));
            // One idle source drains everything queued so far; g_idle_add (not
            // g_main_context_invoke) so that a post from the main thread never runs inline.
            if (source_ == 0)
                source_ = g_idle_add(&MainThread::drain, this);
            return;
        }
    }
    // Called outside the lock, so a job that posts again does not block on mutex_.
    job(false);
}

int MainThread::drain(void* self)
{
    auto& thread = *static_cast<MainThread*>(self);
    std::deque<Job> jobs;
    {
        std::lock_guard lock(thread.mutex_);
        // Because the swap and the reset of source_ happen together under the lock, jobs posted
        // while this batch runs schedule a fresh idle source and run in a later turn.
        jobs.swap(thread.jobs_);
        thread.source_ = 0;
    }
    for (auto& job : jobs)
        job(true);
    return G_SOURCE_REMOVE;
}

Awaitable<Status> MainThread::call(std::move_only_function<Status()> work)
{
    // The completion goes back to the awaiting task's own executor, never runs on this thread.
    auto initiation = [this, &work](auto handler) {
        post([work = std::move(work), handler = std::move(handler)](bool on_main_thread) mutable {
            // work runs only on the main thread; if the loop has already ended, the result is
            // loop_ended instead.
            Status result = on_main_thread ? work() : std::unexpected(std::string(loop_ended));
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Status)>(initiation,
                                                                                         asio::use_awaitable);
}

void MainThread::close()
{
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(jobs_);
        // Removing the pending idle source keeps drain from running with this object after close,
        // for example after the destructor.
        if (source_ != 0)
            g_source_remove(source_);
        source_ = 0;
    }
    // Called outside the lock, as in post's fallback.
    for (auto& job : dropped)
        job(false);
}

} // namespace vexmoor::shell::gtk
