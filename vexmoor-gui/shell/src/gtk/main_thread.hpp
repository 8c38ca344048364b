// MainThread: hands work to the GTK main loop from any thread. Jobs run in the order they were
// posted, all that are queued in one turn of the loop. Once the loop has ended nothing runs any
// more: every job still queued, and every job posted later, is called with `false` at once, so
// that nobody waits for the loop after its end.
#pragma once

#include "vexmoor/rt/asio.hpp"
#include "vexmoor/shell/window.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vexmoor::shell::gtk {

inline constexpr std::string_view loop_ended = "the event loop has ended";

class MainThread {
public:
    // Called with true on the main thread, or with false when the loop ended before it could run
    // (on whichever thread found that out; the job must then leave the toolkit alone).
    using Job = std::move_only_function<void(bool on_main_thread)>;

    // Must be made on the thread that runs the loop.
    MainThread();
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;
    ~MainThread();

    [[nodiscard]] bool here() const { return std::this_thread::get_id() == main_; }

    void post(Job job);

    // Runs `work` on the main thread and completes with its result, or with loop_ended when the
    // loop ends before it ran. Await it from a task of the runtime, never on the main thread.
    Awaitable<Status> call(std::move_only_function<Status()> work);

    // The loop has ended: what is queued, and what comes, is called with false. Main thread only.
    void close();

private:
    static int drain(void* self);

    const std::thread::id main_;
    std::mutex mutex_;
    std::deque<Job> jobs_;
    unsigned source_ = 0; // the idle source that will drain the queue, 0 when none
    bool closed_ = false;
};

} // namespace vexmoor::shell::gtk
