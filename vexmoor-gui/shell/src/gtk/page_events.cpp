/*
 * Queues events under one mutex and sends them to the page in batches on the main thread. push and
 * page_ready post at most one flush at a time; flush hands everything waiting to deliver_ and
 * moves the next allowed send forward by delivery_interval.
 */
#include "page_events.hpp"

#include <fmt/format.h>
#include <glib.h>

namespace vexmoor::shell::gtk {

PageEvents::PageEvents(MainThread& main, Deliver deliver) : main_(main), deliver_(std::move(deliver)) {}

PageEvents::~PageEvents()
{
    if (timer_ != 0)
        g_source_remove(timer_);
}

Status PageEvents::push(std::string_view name, JsonText payload)
{
    std::unique_lock lock(mutex_);
    if (closed_)
        return std::unexpected(std::string(loop_ended));
    // Once 8192 events are waiting the next push fails, so no more than held_limit are ever held.
    if (waiting_.size() >= held_limit)
        return std::unexpected(
            fmt::format("the page takes no events: {} are waiting for it", waiting_.size()));
    waiting_.push_back({std::string(name), std::move(payload)});
    // While the page is not ready the event only waits; page_ready posts the flush later.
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
    if (timer_ != 0)
        g_source_remove(timer_);
    timer_ = 0;
}

// One flush at a time: what is pushed until it runs goes with it. The first event after a quiet
// spell goes out in the next turn; a flush that is not yet due waits on a timeout.
void PageEvents::post_flush(std::unique_lock<std::mutex>& lock)
{
    if (flush_posted_)
        return;
    flush_posted_ = true;
    // next_flush_ starts at the clock's epoch, so the first wait is negative and the flush runs at
    // once; a push 30 ms after a send waits 70 ms. Rounding up keeps the timeout from firing
    // early.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_flush_ - Clock::now());
    lock.unlock();
    main_.post([this, wait](bool on_main_thread) {
        if (!on_main_thread)
            return;
        if (wait.count() <= 0)
            flush();
        else
            timer_ = g_timeout_add(static_cast<unsigned>(wait.count()), &PageEvents::flush_when_due, this);
    });
}

int PageEvents::flush_when_due(void* self)
{
    auto& events = *static_cast<PageEvents*>(self);
    // Returning G_SOURCE_REMOVE ends the source, so timer_ is cleared first and close or the
    // destructor never remove it again.
    events.timer_ = 0;
    events.flush();
    return G_SOURCE_REMOVE;
}

void PageEvents::flush()
{
    std::vector<PageEvent> batch;
    {
        std::lock_guard lock(mutex_);
        // Cleared even when the page is not ready, so page_ready can post a fresh flush; the
        // events stay in waiting_.
        flush_posted_ = false;
        if (!ready_)
            return;
        batch.swap(waiting_);
        // The interval starts only after a real send, so an empty flush does not delay the next
        // event.
        if (!batch.empty())
            next_flush_ = Clock::now() + delivery_interval;
    }
    if (!batch.empty())
        deliver_(events_batch(batch));
}

} // namespace vexmoor::shell::gtk
