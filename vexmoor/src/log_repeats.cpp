/*
 * Limits how often a warning is written. The first call, and any call when `period` has passed
 * since the last written line, logs at once. Calls in between are only counted, and the newest
 * text is kept. The next written line, or flush, reports how many calls it stands for and how long
 * it has been since the previous written line.
 */
#include "vexmoor/log_repeats.hpp"

#include <fmt/format.h>

namespace vexmoor {

RepeatedWarning::RepeatedWarning(std::shared_ptr<spdlog::logger> log, Clock::duration period)
    : log_(std::move(log)), period_(period)
{}

void RepeatedWarning::warn(std::string text, Clock::time_point now)
{
    // The period runs from the last written line, not from the last call, so a steady stream of
    // calls still writes once per period.
    if (written_ && now - last_written_ < period_) {
        ++held_;
        last_held_ = std::move(text);
        return;
    }
    // The new text stands for itself and all held calls, e.g. three held and then one past the
    // period logs once with a count of 4.
    write(text, held_ + 1, now);
}

void RepeatedWarning::flush(Clock::time_point now)
{
    if (held_ > 0)
        write(last_held_, held_, now);
}

void RepeatedWarning::write(const std::string& text, std::uint64_t stands_for, Clock::time_point now)
{
    if (stands_for <= 1) {
        log_->warn("{}", text);
    } else {
        // The span reported is the time since the previous written line, measured before
        // last_written_ moves to now.
        const double seconds = std::chrono::duration<double>(now - last_written_).count();
        log_->warn("{} ({} lines like it in the last {:.1f} s)", text, stands_for, seconds);
    }
    written_ = true;
    last_written_ = now;
    held_ = 0;
    last_held_.clear();
}

} // namespace vexmoor
