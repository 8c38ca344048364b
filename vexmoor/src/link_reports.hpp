// A relay client's side of its link reports: tells its session each change, and only changes.
#pragma once

#include "vexmoor/relay_link.hpp"

#include <chrono>
#include <fmt/format.h>
#include <string>

namespace vexmoor {

// A wait as the log lines write it: "5s", or "250ms" when it is no whole number of seconds.
inline std::string delay_text(std::chrono::milliseconds delay)
{
    if (delay % std::chrono::seconds(1) == std::chrono::milliseconds::zero())
        return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    return fmt::format("{}ms", delay.count());
}

class LinkReports {
public:
    // `url` as the log writes it; an empty reporter reports nothing.
    LinkReports(LinkReporter report, std::string url) : report_(std::move(report))
    {
        link_.url = std::move(url);
    }

    void connecting() { change(LinkState::connecting, LinkCause::none, {}, {}); }
    void live() { change(LinkState::live, LinkCause::none, {}, {}); }
    void down(LinkCause cause, std::string error, std::chrono::milliseconds retry_in)
    {
        change(LinkState::down, cause, std::move(error), retry_in);
    }

private:
    void change(LinkState state, LinkCause cause, std::string error, std::chrono::milliseconds retry_in)
    {
        RelayLink next{.state = state,
                       .url = link_.url,
                       .cause = cause,
                       .error = std::move(error),
                       .retry_in = retry_in};
        if (reported_ && next == link_)
            return;
        link_ = std::move(next);
        reported_ = true;
        if (report_)
            report_(link_);
    }

    LinkReporter report_;
    RelayLink link_;
    bool reported_ = false;
};

} // namespace vexmoor
