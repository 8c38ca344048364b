/*
 * Keeps at most one type-erased shared value per type under a mutex; insert keeps the first value
 * and reports whether it was stored, find returns it or null, and missing builds an error naming
 * the demangled type.
 */
#include "vexmoor/shell/state_registry.hpp"

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

namespace vexmoor::shell {

bool StateRegistry::insert(std::type_index type, std::shared_ptr<void> value)
{
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing entry untouched, so a second insert for the same type returns
    // false and its value is dropped.
    return values_.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const
{
    std::lock_guard lock(mutex_);
    auto found = values_.find(type);
    return found == values_.end() ? nullptr : found->second;
}

std::string StateRegistry::missing(std::type_index type)
{
    return fmt::format("state `{}` is not registered", boost::core::demangle(type.name()));
}

} // namespace vexmoor::shell
