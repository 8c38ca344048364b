// Reading a command's arguments by key, with the shell's own error texts.
//
//   auto depth = shell::arg<std::uint64_t>(call, "depth");
//   if (!depth) {
//       call.resolver.reject(depth.error());   // names the command and the key
//       co_return;
//   }
#pragma once

#include "vexmoor/shell/invocation.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vexmoor::shell {

// Supported types: std::string (a JSON string), bool (true or false), std::uint64_t (a
// non-negative integer written without fraction or exponent).
template <class T>
std::expected<T, std::string> arg(const Invocation& call, std::string_view key);

template <>
std::expected<std::string, std::string> arg<std::string>(const Invocation& call, std::string_view key);
template <>
std::expected<bool, std::string> arg<bool>(const Invocation& call, std::string_view key);
template <>
std::expected<std::uint64_t, std::string> arg<std::uint64_t>(const Invocation& call, std::string_view key);

} // namespace vexmoor::shell
