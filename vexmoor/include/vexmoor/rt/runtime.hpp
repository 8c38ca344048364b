// Runtime: the multi-threaded async runtime, an io_context run by a pool of worker threads.
// It stops and joins its threads when destroyed.
#pragma once

#include "vexmoor/rt/asio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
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

// Runs `body` on a strand of the executor and blocks the calling thread (not a worker) until it
// finishes; returns its result and rethrows what it threw.
template <class T>
T block_on(const Executor& executor, Awaitable<T> body)
{
    return asio::co_spawn(rt::make_strand(executor), std::move(body), asio::use_future).get();
}

} // namespace vexmoor::rt
