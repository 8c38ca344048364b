/*
 * Parses text of the form major.minor.patch, with an optional "-" pre-release and "+" build
 * suffix, into a Version. The build is split off first at the first '+', then the pre-release at
 * the first '-' of what remains, so a hyphen inside the build stays part of the build. What is
 * left must be exactly three dot-separated numbers, each checked by number(). Every failure gives
 * a message that quotes the whole input.
 */
#include "vexmoor/shell/context.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fmt/format.h>

namespace vexmoor::shell {

namespace {

// A numeric part: digits only, no leading zero unless it is "0".
std::expected<std::uint64_t, std::string> number(std::string_view text, std::string_view whole)
{
    std::uint64_t value = 0;
    // The digit check rejects empty text and any sign or space, and from_chars then catches values
    // above 2^64-1 through its error code; "01" passes both and is refused by the leading-zero
    // rule below.
    const bool digits =
        !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c); });
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!digits || ec != std::errc{} || end != text.data() + text.size() ||
        (text.size() > 1 && text[0] == '0'))
        return std::unexpected(fmt::format("invalid version `{}`", whole));
    return value;
}

// Dot-separated identifiers of letters, digits and hyphens, none empty.
bool identifiers(std::string_view text)
{
    // A leading, trailing or doubled dot would make an empty identifier, so "1.0.0-.a" and
    // "1.0.0-a..b" are refused.
    if (text.empty() || text.front() == '.' || text.back() == '.' ||
        text.find("..") != std::string_view::npos)
        return false;
    return std::ranges::all_of(text, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

} // namespace

std::expected<Version, std::string> Version::parse(std::string_view text)
{
    Version version;
    std::string_view core = text;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        version.build = core.substr(plus + 1);
        core = core.substr(0, plus);
        if (!identifiers(version.build))
            return std::unexpected(fmt::format("invalid version `{}`", text));
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        version.pre_release = core.substr(dash + 1);
        core = core.substr(0, dash);
        if (!identifiers(version.pre_release))
            return std::unexpected(fmt::format("invalid version `{}`", text));
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::unexpected(fmt::format("invalid version `{}`", text));
        auto part = number(core.substr(0, dot), text);
        if (!part)
            return std::unexpected(part.error());
        *parts[i] = *part;
        // After the patch part there is no dot, so core becomes empty and the loop ends.
        core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
    }
    return version;
}

} // namespace vexmoor::shell
