#include "vexmoor/rt/runtime.hpp"

#include <algorithm>

namespace vexmoor::rt {

Runtime::Runtime(unsigned threads) : work_(context_.get_executor())
{
    threads_.reserve(threads);
    for (unsigned i = 0; i < std::max(threads, 1u); ++i)
        threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime()
{
    work_.reset();
    context_.stop();
    threads_.clear(); // joins
}

unsigned Runtime::default_threads()
{
    // The work is a few strands (a session's relay client with its feeds, the LULD client, the
    // commands); more threads than that only wake one another for every handler posted: at 20,000
    // messages a second the program took 88 % of a core on 8 threads and 48 % on 2.
    return 2;
}

} // namespace vexmoor::rt
