// MainThread: hands work to the GTK main loop from any thread. Jobs run in the order they were
// posted; once the loop has ended nothing runs any more and posting fails.
#pragma once

#include "vexmoor/shell/window.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vexmoor::shell::gtk {

inline constexpr std::string_view loop_ended = "the event loop has ended";

class MainThread {
public:
    // Must be made on the thread that runs the loop.
    MainThread();
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;
    ~MainThread();

    [[nodiscard]] bool here() const { return std::this_thread::get_id() == main_; }

    // Queues `job`; false when the loop has ended (the job is dropped, not run).
    bool post(std::function<void()> job);

    // Runs `job` on the main thread and returns its result: inline when called there,
    // otherwise waiting until the loop ran it. Fails with loop_ended when it never runs.
    Status run(const std::function<Status()>& job);

    // The loop has ended: drops what is queued and refuses what comes. Main thread only.
    void close();

private:
    static int drain(void* self);

    const std::thread::id main_;
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    unsigned source_ = 0; // the idle source that will drain the queue, 0 when none
    bool closed_ = false;
};

} // namespace vexmoor::shell::gtk
