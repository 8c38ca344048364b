// Log targets and their loggers. Each target is one spdlog logger named after the module that
// logs; start-up decides where lines go and how they look.
#pragma once

#include <memory>
#include <spdlog/logger.h>
#include <string_view>

namespace vexmoor::log {

inline constexpr std::string_view ws_client = "vexmoor::ws_client";
inline constexpr std::string_view quic_client = "vexmoor::quic_client";
inline constexpr std::string_view gui = "vexmoor_gui";
inline constexpr std::string_view rt = "vexmoor::rt";
inline constexpr std::string_view shell = "vexmoor::shell";

// The logger of a target, made on first use with the default logger's sinks, level and format.
std::shared_ptr<spdlog::logger> get(std::string_view target);

} // namespace vexmoor::log
