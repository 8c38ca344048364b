#include "page_events.hpp"

#include <fmt/format.h>

namespace vexmoor::shell::gtk {

PageEvents::PageEvents(MainThread& main, Deliver deliver) : main_(main), deliver_(std::move(deliver)) {}

Status PageEvents::push(std::string_view name, JsonText payload)
{
    std::unique_lock lock(mutex_);
    if (closed_)
        return std::unexpected(std::string(loop_ended));
    if (waiting_.size() >= held_limit)
        return std::unexpected(fmt::format("the page takes no events: {} are waiting for it", waiting_.size()));
    waiting_.push_back({std::string(name), std::move(payload)});
    if (ready_)
        post_flush(lock);
    return {};
}

void PageEvents::page_ready()
{
    std::unique_lock lock(mutex_);
    ready_ = true;
    if (!waiting_.empty())
        post_flush(lock);
}

void PageEvents::page_gone()
{
    std::lock_guard lock(mutex_);
    ready_ = false;
}

void PageEvents::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_.clear();
}

// One flush per turn: what is pushed until it runs goes with it.
void PageEvents::post_flush(std::unique_lock<std::mutex>& lock)
{
    if (flush_posted_)
        return;
    flush_posted_ = true;
    lock.unlock();
    main_.post([this](bool on_main_thread) {
        if (on_main_thread)
            flush();
    });
}

void PageEvents::flush()
{
    std::vector<PageEvent> batch;
    {
        std::lock_guard lock(mutex_);
        flush_posted_ = false;
        if (!ready_)
            return;
        batch.swap(waiting_);
    }
    if (!batch.empty())
        deliver_(events_script(batch));
}

} // namespace vexmoor::shell::gtk
