// The log line layout: one line per event on standard output,
//
//   2024-05-01T14:03:07.123456Z  INFO vexmoor_gui: Starting Vexmoor GUI (...)
//
// UTC time stamp with six fraction digits, the level in five characters, the target and a colon,
// the message. With colour, the time stamp and the target are dimmed and the level is coloured.
#pragma once

#include <memory>
#include <optional>
#include <spdlog/formatter.h>
#include <string_view>

namespace vexmoor::log {

class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool colour) : colour_(colour) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override;

private:
    bool colour_;
};

// Colour stays on unless NO_COLOR holds a non-empty, valid UTF-8 text.
bool colour_wanted(std::optional<std::string_view> no_color);

// Sends every logger, present and future, to standard output in this layout, at INFO and above
// (fixed: neither the environment nor an option changes it). Lines are flushed as written.
void install_stdout_logging(bool colour);

} // namespace vexmoor::log
