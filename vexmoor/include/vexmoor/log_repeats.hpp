// A warning that a relay's traffic can repeat many times a second (a sequence gap, a refused
// frame): the first is written as it comes; after it, at most one line a period, which stands for
// the lines held back since the last one written:
//
//   L2 QUIC seq gap: 1 messages missed (last=5000, got=5002)
//   L2 QUIC seq gap: 2 messages missed (last=7311, got=7314) (812 lines like it in the last 1.0 s)
//
// flush() writes what is held back at once (a connection's end), as does the destructor.
// Warnings that come once (a connect, an error that ends a connection) are written directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <spdlog/logger.h>
#include <string>

namespace vexmoor {

class RepeatedWarning {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatedWarning(std::shared_ptr<spdlog::logger> log,
                             Clock::duration period = std::chrono::seconds(1));
    RepeatedWarning(const RepeatedWarning&) = delete;
    RepeatedWarning& operator=(const RepeatedWarning&) = delete;
    ~RepeatedWarning() { flush(); }

    void warn(std::string text, Clock::time_point now = Clock::now());
    void flush(Clock::time_point now = Clock::now());

private:
    void write(const std::string& text, std::uint64_t stands_for, Clock::time_point now);

    std::shared_ptr<spdlog::logger> log_;
    Clock::duration period_;
    bool written_ = false;
    Clock::time_point last_written_{};
    std::uint64_t held_ = 0; // lines held back since the last one written
    std::string last_held_;
};

} // namespace vexmoor
