// Runtime: the multi-threaded async runtime, an io_context run by a pool of worker threads.
// It stops and joins its threads when destroyed.
#pragma once

#include "vexmoor/rt/asio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <thread>
#include <vector>

namespace vexmoor::rt {

class Runtime {
public:
    explicit Runtime(unsigned threads = default_threads());
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    [[nodiscard]] Executor executor() { return context_.get_executor(); }

    static unsigned default_threads();

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::jthread> threads_;
};

// Runs `body` on the executor and blocks the calling thread (not a worker) until it finishes;
// rethrows what the body threw.
template <class T>
T block_on(const Executor& executor, Awaitable<T> body)
{
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(rt::make_strand(executor), std::move(body),
                   [&done](std::exception_ptr error, auto... value) {
                       if (error)
                           done.set_exception(error);
                       else
                           done.set_value(std::move(value)...);
                   });
    return result.get();
}

inline void block_on(const Executor& executor, Awaitable<void> body)
{
    std::promise<void> done;
    auto result = done.get_future();
    asio::co_spawn(rt::make_strand(executor), std::move(body), [&done](std::exception_ptr error) {
        if (error)
            done.set_exception(error);
        else
            done.set_value();
    });
    result.get();
}

} // namespace vexmoor::rt
