// The relay link of the running session as the page sees it: a `relay-link` event at each change
// that the session's relay client reports, and the last report for get_state. A session is
// running while its client runs, whatever the link does (`connected`, `connection-status`); this
// says whether data can be flowing.
//
//   params.report_link = state.relay_link.begin(app, redact_url(url));   // connect_session
//   state.relay_link.end();                                               // stop_session
//
// Only the running session is heard: once end() has returned, a relay client that lingers after
// its stop (it ends on its own, later) reaches the page no more.
#pragma once

#include "vexmoor/relay_link.hpp"
#include "vexmoor/shell/app.hpp"
#include "vexmoor/shell/json_writer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vexmoor::gui {

// Payload of `relay-link`, and get_state's `relay_link`.
struct RelayLinkPayload {
    std::string state; // "connecting", "live" or "down"
    std::string url;   // the relay being reached, every api_key value masked
    // Down only, else null: "unreachable", "key_refused", "failed" or "lost"; the text of the log
    // line that said why (empty after an orderly end); the seconds until the next try.
    std::optional<std::string> cause;
    std::optional<std::string> error;
    std::optional<std::int64_t> retry_in;

    static RelayLinkPayload from(const RelayLink& link);
    void serialize(shell::JsonWriter& json) const;

    bool operator==(const RelayLinkPayload&) const = default;
};

class RelayLinkStatus {
public:
    RelayLinkStatus();

    // A new session reaching `url`: the page hears at once that it is connecting, and then what
    // the returned reporter (the session's relay client's) says. Ends any earlier session's reports.
    LinkReporter begin(shell::App& app, std::string url);

    // No session runs: its reports are dropped, and current() is none.
    void end();

    // The running session's link as last reported, or none without a session.
    [[nodiscard]] std::optional<RelayLinkPayload> current() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

} // namespace vexmoor::gui
