// A relay client's side of its link reports: tells its session each change, and only changes.
#pragma once

#include "vexmoor/relay_link.hpp"

#include <chrono>
#include <string>

namespace vexmoor {

class LinkReports {
public:
    // `url` as the log writes it; an empty reporter reports nothing.
    LinkReports(LinkReporter report, std::string url) : report_(std::move(report))
    {
        link_.url = std::move(url);
    }

    void connecting() { change(LinkState::connecting, LinkCause::none, {}, {}); }
    void live() { change(LinkState::live, LinkCause::none, {}, {}); }
    void down(LinkCause cause, std::string error, std::chrono::seconds retry_in)
    {
        change(LinkState::down, cause, std::move(error), retry_in);
    }

private:
    void change(LinkState state, LinkCause cause, std::string error, std::chrono::seconds retry_in)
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
