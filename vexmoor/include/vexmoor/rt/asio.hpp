// The async runtime's vocabulary: Boost.Asio coroutines on a multi-threaded io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace vexmoor {

namespace asio = boost::asio;

template <class T = void>
using Awaitable = asio::awaitable<T>;

using Executor = asio::any_io_executor;

} // namespace vexmoor
