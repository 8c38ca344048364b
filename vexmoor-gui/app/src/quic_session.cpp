#include "quic_session.hpp"

#include "vexmoor/rt/task.hpp"

namespace vexmoor::gui {

namespace {

// Stands in for the QUIC relay client until it is part of the library: holds the session's
// sending ends, so its consumers wait as they would for an unreachable relay, and lets them go
// at the session's stop.
Awaitable<void> hold_until_stopped(rt::StopReceiver stop, [[maybe_unused]] MessageSenders senders)
{
    while (!stop.value() && !stop.sender_gone())
        co_await stop.changed();
}

} // namespace

void start_quic_client(shell::App& app, std::string symbol, const ConnectionSettings& settings,
                       rt::StopReceiver stop, MessageSenders senders, bool luld_enabled)
{
    (void)symbol, (void)settings.quic_url, (void)settings.api_key, (void)luld_enabled;
    rt::Task::detach(app.executor(), hold_until_stopped(std::move(stop), std::move(senders)));
}

} // namespace vexmoor::gui
