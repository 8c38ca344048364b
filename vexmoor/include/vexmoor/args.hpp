// The command line shared by the desktop viewer and its terminal sibling. It declares options that
// only the sibling acts on (broker gateway, chart, direct mode, log level and file); every program
// parses and range-checks all of them and uses the ones it needs.
//
//   auto parsed = vexmoor::parse_args(argc, argv);
//   if (auto* help = std::get_if<vexmoor::HelpRequest>(&parsed)) { print(help->text); exit(0); }
//   const vexmoor::Args args = std::holds_alternative<vexmoor::Args>(parsed)
//                                  ? std::get<vexmoor::Args>(parsed) : vexmoor::fallback_args();
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace vexmoor {

struct Args {
    std::optional<std::string> symbol;
    std::string host;
    std::uint16_t port = 0;
    std::int32_t client_id = 0;
    std::int32_t ibkr_rows = 0;
    std::uint64_t depth = 0;
    bool luld_enabled = false;
    bool chart = false;
    std::string remote;
    std::optional<std::string> api_key;
    bool direct = false;
    std::string quic_url;
    std::string protocol;
    std::string log_level;
    std::string log_file;

    bool operator==(const Args&) const = default;
};

// Every option at its default, no symbol and no API key: exactly what an empty command line gives.
[[nodiscard]] Args fallback_args();

// -h or --help was given; `text` is the full help, its usage line naming the executable's file.
struct HelpRequest {
    std::string text;
};

// Anything the command line does not allow. The message is for diagnostics only.
struct ParseError {
    std::string message;
};

using ParseResult = std::variant<Args, HelpRequest, ParseError>;

// Parses a process's arguments; argv[0] is the executable. Arguments are read in order and the
// first help option or error decides, as with any ordinary parser: a value given to a flag, an
// option given twice, a second positional, an unknown or short option, a separate value that
// starts with a dash (`--client-id=-5` is the way to pass one), a number out of range or not in
// plain decimal, and an argument that is not valid UTF-8 are all errors.
[[nodiscard]] ParseResult parse_args(std::span<const char* const> argv);
[[nodiscard]] ParseResult parse_args(int argc, const char* const* argv);

} // namespace vexmoor
