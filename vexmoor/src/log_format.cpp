/*
 * Formats spdlog records as single lines: a UTC timestamp with microseconds, a five-character
 * level, the logger name and a colon, then the message, with ANSI colour codes around the parts
 * when colour is on. install_stdout_logging makes one stdout sink the only sink of the default
 * logger and of every registered logger, installs LineFormatter, sets the level to info and
 * flushes after each message. colour_wanted turns an optional setting into the colour flag passed
 * to it.
 */
#include "vexmoor/log_format.hpp"

#include "vexmoor/utf8.hpp"

#include <chrono>
#include <ctime>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace vexmoor::log {

namespace {

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

struct LevelLook {
    std::string_view text;
    std::string_view colour;
};

// Levels up to warn are padded to five characters so the message column lines up; critical, err
// and off all fall through to ERROR.
LevelLook look(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace:
        return {"TRACE", "\x1b[35m"};
    case spdlog::level::debug:
        return {"DEBUG", "\x1b[34m"};
    case spdlog::level::info:
        return {" INFO", "\x1b[32m"};
    case spdlog::level::warn:
        return {" WARN", "\x1b[33m"};
    default:
        return {"ERROR", "\x1b[31m"};
    }
}

void append(spdlog::memory_buf_t& dest, std::string_view text)
{
    dest.append(text.data(), text.data() + text.size());
}

void append_time(spdlog::memory_buf_t& dest, spdlog::log_clock::time_point when)
{
    using namespace std::chrono;
    // Seconds and the fraction both come from one whole-microsecond count, e.g. 1700000000123456
    // gives time_t 1700000000 and the fraction 123456.
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    std::tm utc{};
    // gmtime_r is the reentrant POSIX form, so threads formatting at once do not share a static
    // tm.
    gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions.
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1'000'000);
}

} // namespace

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest)
{
    const auto level = look(msg.level);
    // Each coloured part is followed by its own reset, so no colour runs on into the next part or
    // the message.
    if (colour_)
        append(dest, dim);
    append_time(dest, msg.time);
    if (colour_)
        append(dest, reset);
    append(dest, " ");
    if (colour_)
        append(dest, level.colour);
    append(dest, level.text);
    if (colour_)
        append(dest, reset);
    append(dest, " ");
    if (colour_)
        append(dest, dim);
    append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    append(dest, ":");
    if (colour_)
        append(dest, reset);
    append(dest, " ");
    append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
    append(dest, "\n");
}

// spdlog gives each logger its own formatter copy, so the clone must keep the colour choice.
std::unique_ptr<spdlog::formatter> LineFormatter::clone() const
{
    return std::make_unique<LineFormatter>(colour_);
}

bool colour_wanted(std::optional<std::string_view> no_color)
{
    // Colour is off only when the value is present, non-empty and valid UTF-8; an absent, empty or
    // malformed value leaves it on.
    return !no_color || no_color->empty() || !is_valid_utf8(*no_color);
}

void install_stdout_logging(bool colour)
{
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    // The new default logger has an empty name, and loggers created later through log::get copy
    // its sinks.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink));
    // Loggers made before this point move over too; later ones copy the default's sinks.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) { logger->sinks().assign(1, sink); });
    // The registry hands its formatter to every logger it initialises, present and future.
    spdlog::set_formatter(std::make_unique<LineFormatter>(colour));
    spdlog::set_level(spdlog::level::info);
    // Flushing from trace up means every message is flushed as soon as it is written.
    spdlog::flush_on(spdlog::level::trace);
}

} // namespace vexmoor::log
