/*
 * Turns the command line into an Args, a help text or an error message. define binds CLI11 options
 * to an Args prefilled by fallback_args, so those values are both the starting values and the
 * defaults the help prints. precheck walks the raw arguments first, rejecting unknown, repeated,
 * valueless or non-UTF-8 ones, and rewrites each option as its canonical long name followed by its
 * value. CLI11 then parses that list, passing each number through decimal_in_range, and parse_args
 * sets the symbol and key only when they were given.
 */
#include "vexmoor/args.hpp"

#include "vexmoor/utf8.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace vexmoor {

namespace {

// Value options show their value name, and their default after the help text; flags show neither.
class HelpFormatter : public CLI::Formatter {
public:
    // Gives the text after an option's names. A flag (no items expected) and an option with an
    // empty value name, such as SYMBOL, get nothing; any other option gets a space and its value
    // name, e.g. " PORT".
    std::string make_option_opts(const CLI::Option* opt) const override
    {
        if (opt->get_items_expected_max() == 0 || opt->get_type_name().empty())
            return {};
        return " " + opt->get_type_name();
    }

    std::string make_option_desc(const CLI::Option* opt) const override
    {
        std::string desc = opt->get_description();
        // A flag never shows a default. A value option shows one only when a default was captured,
        // so SYMBOL and --api-key show none.
        if (opt->get_items_expected_max() != 0 && !opt->get_default_str().empty())
            desc += " [default: " + opt->get_default_str() + "]";
        return desc;
    }
};

// The sign is kept apart from the magnitude so that "-0" can be told from a real negative.
struct Decimal {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

// An optional sign and decimal digits, nothing else.
std::optional<Decimal> parse_decimal(std::string_view text, bool allow_minus)
{
    Decimal out;
    // A leading '+' is always accepted, and '-' only when allow_minus. "+7" gives magnitude 7,
    // while a lone "-" leaves an empty text that fails below.
    if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
        out.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Checking every character first rejects spaces, "0x", a second sign and an empty text before
    // from_chars sees them.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.magnitude);
    // A magnitude above the uint64 maximum, such as 18446744073709551616, makes from_chars fail.
    // It is reported as not a number rather than wrapped.
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return out;
}

// CLI11 reads integers with base detection (010 is 8, 0x50 is 80) and lets -3 wrap into an
// unsigned type, so each number is checked here and handed on as its plain decimal digits.
template <typename T>
CLI::Validator decimal_in_range(bool allow_minus)
{
    return CLI::Validator(
        [allow_minus](std::string& value) -> std::string {
            constexpr bool is_signed = std::numeric_limits<T>::is_signed;
            const auto parsed = parse_decimal(value, allow_minus);
            if (!parsed)
                return "'" + value + "' is not a decimal number";
            const std::uint64_t max = std::numeric_limits<T>::max();
            // The negative bound is worked out in unsigned arithmetic so it cannot overflow. For a
            // 32-bit signed T, min is -2147483648 and this gives 2147483648. For an unsigned T it
            // gives 0, so "-0" is the only value with a minus that passes.
            const std::uint64_t min_magnitude =
                is_signed ? std::uint64_t{0} - static_cast<std::uint64_t>(std::numeric_limits<T>::min()) : 0;
            const bool in_range =
                parsed->negative ? parsed->magnitude <= min_magnitude : parsed->magnitude <= max;
            if (!in_range)
                return "'" + value + "' is out of range";
            // Rewriting the value as bare decimal digits drops '+' and leading zeros, so CLI11's
            // base detection never sees a prefix: "010" arrives as "10", "+80" as "80" and "-0" as
            // "0".
            value =
                (parsed->negative && parsed->magnitude != 0 ? "-" : "") + std::to_string(parsed->magnitude);
            return {};
        },
        "");
}

// Owns the app and keeps the two options whose counts parse_args reads after parsing.
struct Definition {
    std::unique_ptr<CLI::App> app;
    CLI::Option* symbol = nullptr;
    CLI::Option* api_key = nullptr;
};

// Binds every option to `args` (whose values are the defaults) and to the two texts behind the
// optional members.
Definition define(Args& args, std::string& symbol, std::string& api_key)
{
    Definition def;
    def.app = std::make_unique<CLI::App>(VEXMOOR_ABOUT_TEXT, "vexmoor");
    CLI::App& app = *def.app;
    app.formatter(std::make_shared<HelpFormatter>());
    // The built-in help is re-added after the others so that it is listed last.
    app.set_help_flag();
    // CLI11 also rejects an option given twice, matching the repeat check in precheck.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    auto text = [&](const char* name, std::string& member, const char* value_name, const char* help) {
        return app.add_option(name, member, help)->type_name(value_name);
    };
    // Sign rules differ: a port may be written "-0", the depth never carries a minus.
    auto number = [&]<typename T>(const char* name, T& member, const char* value_name, const char* help,
                                  bool allow_minus = true) {
        // The transform runs before CLI11 converts the value, so conversion only ever sees
        // normalized digits. capture_default_str records the member's current value from
        // fallback_args for the help.
        app.add_option(name, member, help)
            ->type_name(value_name)
            ->transform(decimal_in_range<T>(allow_minus))
            ->capture_default_str();
    };
    auto flag = [&](const char* name, bool& member, const char* help) {
        // A flag throws when repeated and cannot take a value. precheck already rejects
        // "--flag=value" with its own message.
        app.add_flag(name, member, help)
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
            ->disable_flag_override();
    };

    def.symbol =
        text("SYMBOL", symbol, "", "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted");
    text("--host", args.host, "HOST", "IBKR host")->capture_default_str();
    number("--port", args.port, "PORT", "IBKR port");
    number("--client-id", args.client_id, "CLIENT_ID", "IBKR client ID");
    number("--ibkr-rows", args.ibkr_rows, "IBKR_ROWS", "Number of depth rows to request from IBKR");
    number("--depth", args.depth, "DEPTH", "Initial display depth (runtime-adjustable with +/- keys)", false);
    flag("--luld-enabled", args.luld_enabled, "Enable LULD price band display on startup");
    flag("--chart", args.chart, "Enable price chart on startup");
    text("--remote", args.remote, "REMOTE", "Remote WebSocket URL for L2 relay")->capture_default_str();
    def.api_key =
        text("--api-key", api_key, "API_KEY",
             "API key for brenvolt-api WebSocket endpoints (LULD and remote L2) Can also embed in the "
             "URL as ?api_key=<key>");
    flag(
        "--direct", args.direct,
        "Connect directly to IBKR TWS/Gateway instead of via the brenvolt-api relay. Use this when the relay "
        "is unavailable");
    text("--quic-url", args.quic_url, "QUIC_URL", "QUIC URL for L2 relay (quic://host:port)")
        ->capture_default_str();
    text("--protocol", args.protocol, "PROTOCOL",
         "Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR)")
        ->capture_default_str();
    text("--log-level", args.log_level, "LOG_LEVEL", "Log level (trace, debug, info, warn, error)")
        ->capture_default_str();
    text("--log-file", args.log_file, "LOG_FILE", "Log file path")->capture_default_str();
    app.set_help_flag("-h,--help", "Print help");
    return def;
}

bool is_dash_led(std::string_view arg)
{
    // A lone "-" is not dash-led, so it is read as the symbol or as an option's value.
    return arg.size() > 1 && arg.front() == '-';
}

// Walks the arguments in order the way the command line is meant to read, for the cases CLI11
// reads differently: it takes a separate "-5" as a value, accepts "--flag=true", reads "--name=" as
// "take the next argument", does not check UTF-8, and looks at help only after every other
// argument. What passes goes to CLI11 (cut after a help option) with each value as its own
// argument, for the number checks and the help text.
std::expected<std::vector<std::string>, std::string> precheck(const CLI::App& app,
                                                              std::span<const char* const> args)
{
    // Looks an option up by its long name without dashes. Positionals are excluded, so "--SYMBOL"
    // matches nothing.
    const auto long_option = [&](std::string_view name) -> const CLI::Option* {
        const auto found = app.get_options([&](const CLI::Option* opt) {
            return opt->nonpositional() && opt->check_lname(std::string(name));
        });
        return found.empty() ? nullptr : found.front();
    };
    const std::string utf8_error = "invalid UTF-8 was detected in one or more arguments";

    std::vector<std::string> out;
    std::vector<const CLI::Option*> seen;
    bool positional_only = false;
    bool have_positional = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A null argument is treated as an empty text, which then counts as a positional.
        const std::string_view arg = args[i] ? args[i] : "";
        if (!is_valid_utf8(arg))
            return std::unexpected(utf8_error);
        // The first argument without a dash, or any argument after "--", is the symbol. A second
        // one is an error: "ABAT TSLA" fails on TSLA.
        if (positional_only || !is_dash_led(arg)) {
            if (have_positional)
                return std::unexpected("unexpected argument '" + std::string(arg) + "' found");
            have_positional = true;
            out.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            positional_only = true;
            out.emplace_back(arg);
            continue;
        }
        // "-h" is the only short option accepted. The walk stops there, so CLI11 gets the
        // arguments before it plus the help request.
        if (arg == "-h") {
            out.emplace_back(arg);
            break;
        }
        const auto equals = arg.find('=');
        // The name ends at the first '=', so "--port=4002" looks up "port". A single-dash argument
        // other than "-h" finds no option.
        const CLI::Option* opt = arg.starts_with("--")
                                     ? long_option(arg.substr(2, equals == arg.npos ? arg.npos : equals - 2))
                                     : nullptr;
        if (opt == nullptr)
            return std::unexpected("unexpected argument '" + std::string(arg) + "' found");
        // Each token is rebuilt from the option's first long name, so CLI11 always receives
        // "--name" and the value as separate arguments.
        const std::string name = "--" + opt->get_lnames().front();
        // Options are compared by pointer, so a repeat is caught however it is written: "--port 1"
        // followed by "--port=2" fails.
        if (std::ranges::find(seen, opt) != seen.end())
            return std::unexpected("the argument '" + name + "' cannot be used multiple times");
        seen.push_back(opt);

        if (opt->get_items_expected_max() == 0) {
            if (equals != arg.npos)
                return std::unexpected("unexpected value '" + std::string(arg.substr(equals + 1)) +
                                       "' for '" + name + "' found; no more were expected");
            out.emplace_back(arg);
            // "--help" also ends the walk, so later arguments, even invalid ones, cannot turn a
            // help request into an error.
            if (opt == app.get_help_ptr())
                break;
            continue;
        }
        std::string_view value;
        // "--name=" yields an empty value here instead of taking the next argument.
        if (equals != arg.npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size() && args[i + 1] && !is_dash_led(args[i + 1])) {
            value = args[++i];
            // This argument is checked here because the loop's own check skips it.
            if (!is_valid_utf8(value))
                return std::unexpected(utf8_error);
        } else {
            return std::unexpected("a value is required for '" + name + "' but none was supplied");
        }
        out.push_back(name);
        out.emplace_back(value);
    }
    return out;
}

std::string executable_name(std::span<const char* const> argv)
{
    // Falls back to "vexmoor" when argv gives no usable program name.
    if (argv.empty() || argv.front() == nullptr || *argv.front() == '\0')
        return "vexmoor";
    auto name = std::filesystem::path(argv.front()).filename().string();
    // A path with no file name part, such as one ending in '/', is shown whole.
    return name.empty() ? std::string(argv.front()) : name;
}

} // namespace

Args fallback_args()
{
    // define binds these values into the options before parsing, so they are both what an absent
    // option leaves and what the help prints as defaults.
    Args args;
    args.host = VEXMOOR_BROKER_HOST;
    args.port = 30401;
    args.client_id = 1100;
    args.ibkr_rows = 10;
    args.depth = 15;
    args.remote = "wss://" VEXMOOR_RELAY_HOST "/api/ws/l2";
    args.quic_url = VEXMOOR_DEFAULT_QUIC_URL;
    args.protocol = "ws";
    args.log_level = "info";
    args.log_file = "/tmp/vexmoor-tui.log";
    return args;
}

ParseResult parse_args(std::span<const char* const> argv)
{
    Args args = fallback_args();
    std::string symbol;
    std::string api_key;
    const Definition def = define(args, symbol, api_key);

    // The program name is skipped, so precheck sees only the arguments.
    auto tokens = precheck(*def.app, argv.empty() ? argv : argv.subspan(1));
    if (!tokens)
        return ParseError{std::move(tokens.error())};
    std::ranges::reverse(*tokens); // CLI11 takes its arguments last first
    try {
        def.app->parse(*tokens);
    } catch (const CLI::CallForHelp&) {
        return HelpRequest{def.app->get_formatter()->make_help(def.app.get(), executable_name(argv),
                                                               CLI::AppFormatMode::Normal)};
    } catch (const CLI::ParseError& error) {
        return ParseError{error.what()};
    }
    // Only an option that was given sets its optional member. An absent symbol stays unset, while
    // "--api-key=" sets an empty key.
    if (def.symbol->count() > 0)
        args.symbol = std::move(symbol);
    if (def.api_key->count() > 0)
        args.api_key = std::move(api_key);
    return args;
}

ParseResult parse_args(int argc, const char* const* argv)
{
    // A negative argc is read as no arguments at all.
    return parse_args(std::span<const char* const>(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0));
}

} // namespace vexmoor
