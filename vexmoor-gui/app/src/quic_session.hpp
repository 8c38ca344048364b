// The QUIC side of a session start: fills the QUIC relay client's parameters from the session's
// settings copy and starts the client detached on the session's strand, like the WebSocket one.
#pragma once

#include "vexmoor/dispatch.hpp"
#include "vexmoor/gui/app_state.hpp"
#include "vexmoor/relay_link.hpp"
#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/stop_signal.hpp"

#include <string>

namespace vexmoor::gui {

void start_quic_client(const rt::Strand& strand, std::string symbol, const ConnectionSettings& settings,
                       rt::StopReceiver stop, MessageSenders senders, bool luld_enabled,
                       LinkReporter report_link);

} // namespace vexmoor::gui
