// PageEvents: the events on their way to the page of one window. Sent from any thread, they wait
// until the page's script is ready for them (its bridge says when, once the document has loaded);
// then every event queued within one turn of the main loop reaches the page in one script call,
// in the order sent. A page that goes away (a reload) makes the events wait for the next one.
// At most `held_limit` events wait at a time: past that, sending fails, and the sender drops the
// event, as it drops any event that cannot be sent.
#pragma once

#include "main_thread.hpp"
#include "vexmoor/shell/bridge.hpp"

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vexmoor::shell::gtk {

class PageEvents {
public:
    static constexpr std::size_t held_limit = 8192;

    // Hands one script to the page; main thread only.
    using Deliver = std::function<void(const std::string& script)>;

    PageEvents(MainThread& main, Deliver deliver);
    PageEvents(const PageEvents&) = delete;
    PageEvents& operator=(const PageEvents&) = delete;

    // Any thread.
    Status push(std::string_view name, JsonText payload);

    // Main thread only.
    void page_ready();
    void page_gone();
    // The loop has ended: nothing waits any more, and pushing fails.
    void close();

private:
    void post_flush(std::unique_lock<std::mutex>& lock);
    void flush();

    MainThread& main_;
    Deliver deliver_;
    std::mutex mutex_;
    std::vector<PageEvent> waiting_;
    bool ready_ = false;
    bool flush_posted_ = false;
    bool closed_ = false;
};

} // namespace vexmoor::shell::gtk
