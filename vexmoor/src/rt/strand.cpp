/*
 * Finds the io_context executor beneath a plain executor, a Strand, or a strand of the polymorphic
 * Executor, searching recursively, and builds new strands over it; any other executor kind throws
 * logic_error.
 */
#include "vexmoor/rt/asio.hpp"

#include <boost/asio/require.hpp>
#include <stdexcept>

namespace vexmoor::rt {

asio::io_context::executor_type pool_of(const Executor& executor)
{
    if (const auto* pool = executor.target<asio::io_context::executor_type>())
        return *pool;
    if (const auto* strand = executor.target<Strand>())
        return asio::require(strand->get_inner_executor(), asio::execution::relationship.fork);
    if (const auto* strand = executor.target<asio::strand<Executor>>())
        return pool_of(strand->get_inner_executor());
    throw std::logic_error("tasks run on an io_context's executor or a strand of it");
}

Strand make_strand(const Executor& executor)
{
    return asio::make_strand(asio::require(pool_of(executor), asio::execution::relationship.continuation));
}

} // namespace vexmoor::rt
