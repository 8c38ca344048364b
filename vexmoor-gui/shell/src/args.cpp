#include "vexmoor/shell/args.hpp"

#include <fmt/format.h>

namespace vexmoor::shell {

namespace {

std::string invalid(const Invocation& call, std::string_view why)
{
    return fmt::format("invalid arguments for command `{}`: {}", call.command, why);
}

// The value under `key`, or the missing-key error.
std::expected<const nlohmann::json*, std::string> lookup(const Invocation& call, std::string_view key)
{
    if (call.args.is_object()) {
        if (auto found = call.args.find(key); found != call.args.end())
            return &*found;
    }
    return std::unexpected(invalid(call, fmt::format("missing key `{}`", key)));
}

std::string ill_typed(const Invocation& call, std::string_view key, std::string_view type)
{
    return invalid(call, fmt::format("key `{}` must be {}", key, type));
}

} // namespace

template <>
std::expected<std::string, std::string> arg<std::string>(const Invocation& call, std::string_view key)
{
    auto value = lookup(call, key);
    if (!value)
        return std::unexpected(value.error());
    if (!(*value)->is_string())
        return std::unexpected(ill_typed(call, key, "a string"));
    return (*value)->get<std::string>();
}

template <>
std::expected<bool, std::string> arg<bool>(const Invocation& call, std::string_view key)
{
    auto value = lookup(call, key);
    if (!value)
        return std::unexpected(value.error());
    if (!(*value)->is_boolean())
        return std::unexpected(ill_typed(call, key, "true or false"));
    return (*value)->get<bool>();
}

template <>
std::expected<std::uint64_t, std::string> arg<std::uint64_t>(const Invocation& call, std::string_view key)
{
    auto value = lookup(call, key);
    if (!value)
        return std::unexpected(value.error());
    const auto& number = **value;
    // Parsed text gives unsigned numbers; values built in code may be signed but non-negative.
    // A fraction, an exponent or more than 64 bits parses as a float and is refused here.
    const bool ok =
        number.is_number_unsigned() || (number.is_number_integer() && number.get<std::int64_t>() >= 0);
    if (!ok)
        return std::unexpected(ill_typed(call, key, "a non-negative integer"));
    return number.get<std::uint64_t>();
}

} // namespace vexmoor::shell
