// What a relay client tells its session about its link to the relay, at each change: it is
// connecting, live (subscribed; over QUIC authenticated and subscribed), or down, with the text of
// the log line that said why and the wait before the next try. A session is running for as long
// as its client runs, whatever the link does; this says whether data can be flowing.
//
//   params.report_link = [](const RelayLink& link) { show(link); };   // on the client's strand
//
// Reports come in the order connecting, live, down, connecting, ... (live may be missing: a try
// that fails goes from connecting to down). Nothing is reported once the client has seen its stop.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace vexmoor {

enum class LinkState { connecting, live, down };

// Why a link is down, as far as the client can tell.
enum class LinkCause {
    none,        // not down
    unreachable, // no answer: the name does not resolve, nothing listens, the path is dead
    key_refused, // the relay said no to the API key
    failed,      // the relay answered but the connection could not be set up (TLS, a refused
                 // upgrade, a bad URL, a failed subscription)
    lost,        // a live connection ended
};

struct RelayLink {
    LinkState state = LinkState::connecting;
    std::string url; // the relay as the log writes it: every api_key value masked
    LinkCause cause = LinkCause::none;
    std::string error; // down: the text of the WARN or ERROR line; empty after an orderly end
    std::chrono::milliseconds retry_in{0}; // down: the wait before the next try

    bool operator==(const RelayLink&) const = default;
};

// Called on the client's own strand; it must return at once.
using LinkReporter = std::function<void(const RelayLink&)>;

[[nodiscard]] std::string_view to_text(LinkState state);
[[nodiscard]] std::string_view to_text(LinkCause cause);

} // namespace vexmoor
