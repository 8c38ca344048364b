/*
 * Returns the spdlog logger registered under a name. On first use it creates one that shares the
 * default logger's sinks and registers it, so it takes the registry's formatter and level.
 */
#include "vexmoor/log.hpp"

#include <spdlog/spdlog.h>
#include <string>

namespace vexmoor::log {

std::shared_ptr<spdlog::logger> get(std::string_view target)
{
    const std::string name(target);
    if (auto existing = spdlog::get(name))
        return existing;
    // Sharing the default logger's sinks sends the new logger's lines wherever the default's go.
    const auto& sinks = spdlog::default_logger_raw()->sinks();
    auto made = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    try {
        // initialize_logger throws when the name is already registered, and that is how a lost
        // race is detected.
        spdlog::initialize_logger(made);
    } catch (const spdlog::spdlog_ex&) {
        // Another thread registered it first.
        return spdlog::get(name);
    }
    return made;
}

} // namespace vexmoor::log
