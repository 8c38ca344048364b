// PageEvents: the events on their way to the page of one window. Sent from any thread, they wait
// until the page's script is ready for them (its bridge says when, once the document has loaded);
// then every event queued within one turn of the main loop reaches the page in one call,
// in the order sent, and at most one such call is made per `delivery_interval`: every call makes
// the page draw and the window repaint whole, so a burst costs as many repaints as the interval
// allows, not one per event. A page that goes away (a reload) makes the events wait for the next one.
// At most `held_limit` events wait at a time: past that, sending fails, and the sender drops the
// event, as it drops any event that cannot be sent.
#pragma once

#include "main_thread.hpp"
#include "vexmoor/shell/bridge.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vexmoor::shell::gtk {

class PageEvents {
public:
    static constexpr std::size_t held_limit = 8192;
    // Ten pictures a second: quicker than a trader reads a changing figure, and well inside the
    // quarter second the page may lag the relay. Each picture is a whole-window repaint.
    static constexpr std::chrono::milliseconds delivery_interval{100};

    // Hands one batch (events_batch) to the page; main thread only.
    using Deliver = std::function<void(const std::string& batch)>;

    PageEvents(MainThread& main, Deliver deliver);
    PageEvents(const PageEvents&) = delete;
    PageEvents& operator=(const PageEvents&) = delete;
    ~PageEvents();

    // Any thread.
    Status push(std::string_view name, JsonText payload);

    // Main thread only.
    void page_ready();
    void page_gone();
    // The loop has ended: nothing waits any more, and pushing fails.
    void close();

private:
    using Clock = std::chrono::steady_clock;

    void post_flush(std::unique_lock<std::mutex>& lock);
    void flush();
    static int flush_when_due(void* self);

    MainThread& main_;
    Deliver deliver_;
    std::mutex mutex_;
    std::vector<PageEvent> waiting_;
    bool ready_ = false;
    bool flush_posted_ = false;
    bool closed_ = false;
    Clock::time_point next_flush_{}; // the earliest time of the next script call
    unsigned timer_ = 0;             // the timeout that runs a flush not yet due, main thread only
};

} // namespace vexmoor::shell::gtk
