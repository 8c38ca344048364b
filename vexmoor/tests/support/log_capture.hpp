// Captures what the loggers of the given targets write, for tests that check log lines.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexmoor::test {

struct LogLine {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
};

class LogCapture {
public:
    // Routes the named loggers (created when missing) into this capture, at every level.
    explicit LogCapture(std::vector<std::string> targets);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<LogLine> lines() const;
    [[nodiscard]] std::vector<std::string> texts() const;
    [[nodiscard]] bool contains(const std::string& text) const;
    // Polls (up to `seconds`) until a line with exactly this text was written.
    bool wait_for(const std::string& text, double seconds) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::vector<std::string> targets_;
};

} // namespace vexmoor::test
