// The async runtime's vocabulary: Boost.Asio coroutines on a multi-threaded io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vexmoor {

namespace asio = boost::asio;

template <class T = void>
using Awaitable = asio::awaitable<T>;

using Executor = asio::any_io_executor;

namespace rt {

// A strand of the pool's io_context. Tasks started on one strand run one at a time, each in turn.
// Strands made by make_strand queue their work as a continuation of the thread that hands it
// over: a worker that posts to one (an I/O completion, a notifying task) runs that work itself
// next instead of waking another worker. The type is concrete, not type-erased, so that I/O
// objects made on it (the relay client's socket) do not re-wrap their executor on every operation.
using Strand = asio::strand<asio::io_context::executor_type>;

// The pool's own executor behind `executor` (the pool's, or a strand of it), and a new strand of it.
asio::io_context::executor_type pool_of(const Executor& executor);
Strand make_strand(const Executor& executor);

} // namespace rt

} // namespace vexmoor
