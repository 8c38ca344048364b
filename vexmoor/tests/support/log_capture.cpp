/*
 * Captures log lines through one shared sink. The constructor attaches the sink to each named
 * logger at trace level, the sink records level, logger name and payload, and the destructor
 * detaches it again. Every query reads a copy of the lines taken under the sink's mutex.
 */
#include "log_capture.hpp"

#include "vexmoor/log.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vexmoor::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines()
    {
        std::lock_guard lock(this->mutex_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard lock(this->mutex_);
        lines_.clear();
    }

protected:
    // Runs under base_sink's mutex, the same mutex lines() and clear() take.
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        lines_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                          std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

LogCapture::LogCapture(std::vector<std::string> targets)
    : sink_(std::make_shared<Sink>()), targets_(std::move(targets))
{
    for (const auto& target : targets_) {
        auto logger = log::get(target);
        logger->sinks().push_back(sink_);
        // Trace level, so debug lines such as decode failures are recorded too.
        logger->set_level(spdlog::level::trace);
    }
}

LogCapture::~LogCapture()
{
    // Looks loggers up without creating them and removes only this capture's sink.
    for (const auto& target : targets_)
        if (auto logger = spdlog::get(target))
            std::erase(logger->sinks(), sink_);
}

std::vector<LogLine> LogCapture::lines() const
{
    return sink_->lines();
}

std::vector<std::string> LogCapture::texts() const
{
    std::vector<std::string> out;
    for (auto& line : sink_->lines())
        out.push_back(line.text);
    return out;
}

bool LogCapture::contains(const std::string& text) const
{
    auto all = texts();
    // Matches the whole text: a line that merely contains text does not count.
    return std::ranges::find(all, text) != all.end();
}

bool LogCapture::wait_for(const std::string& text, double seconds) const
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Rechecks every 10 ms until the text appears or the deadline passes.
    while (!contains(text)) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void LogCapture::clear()
{
    sink_->clear();
}

} // namespace vexmoor::test
