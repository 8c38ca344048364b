#include "main_thread.hpp"

#include <future>
#include <glib.h>
#include <memory>

namespace vexmoor::shell::gtk {

MainThread::MainThread() : main_(std::this_thread::get_id()) {}

MainThread::~MainThread()
{
    close();
}

bool MainThread::post(std::function<void()> job)
{
    std::lock_guard lock(mutex_);
    if (closed_)
        return false;
    jobs_.push_back(std::move(job));
    // One idle source drains everything queued so far; g_idle_add (not g_main_context_invoke)
    // so that a post from the main thread never runs inline.
    if (source_ == 0)
        source_ = g_idle_add(&MainThread::drain, this);
    return true;
}

int MainThread::drain(void* self)
{
    auto& thread = *static_cast<MainThread*>(self);
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(thread.mutex_);
        jobs.swap(thread.jobs_);
        thread.source_ = 0;
    }
    for (auto& job : jobs)
        job();
    return G_SOURCE_REMOVE;
}

Status MainThread::run(const std::function<Status()>& job)
{
    if (here())
        return job();
    auto done = std::make_shared<std::promise<Status>>();
    auto result = done->get_future();
    if (!post([done, &job] { done->set_value(job()); }))
        return std::unexpected(std::string(loop_ended));
    try {
        return result.get();
    } catch (const std::future_error&) {
        // Dropped by close() before it ran.
        return std::unexpected(std::string(loop_ended));
    }
}

void MainThread::close()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(jobs_);
        if (source_ != 0)
            g_source_remove(source_);
        source_ = 0;
    }
}

} // namespace vexmoor::shell::gtk
