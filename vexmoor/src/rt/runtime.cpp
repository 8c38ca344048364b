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
    return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

} // namespace vexmoor::rt
