// The session's feed tasks other than the depth feed: each consumes one of the relay client's
// channels and turns its records into events (or state). Each waits on its stop signal first,
// then its channel, and handles one record completely (its event included) before the next wait.
// A task ends when its stop reads true or its channel closes, or when stop_session aborts it at
// the wait where it stands. None logs, none locks more than one field at a time, none holds a
// lock while it sends an event.
#pragma once

#include "vexmoor/gui/app_state.hpp"
#include "vexmoor/records.hpp"
#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/channel.hpp"
#include "vexmoor/rt/stop_signal.hpp"
#include "vexmoor/shell/app.hpp"

#include <memory>
#include <string>

namespace vexmoor::gui {

// Each trade as `trade-update`.
Awaitable<void> forward_trades(shell::App& app, rt::Receiver<TradeRow> trades, rt::StopReceiver stop);

// Stores a positive total volume and a positive VWAP in the state, each on its own; zero,
// negative and NaN values are not stored. Sends nothing: the next depth update carries them.
Awaitable<void> forward_volume(std::shared_ptr<AppState> state, rt::Receiver<VolumeRow> volumes,
                               rt::StopReceiver stop);

// Stores each record as the state's company information, then sends it as `company-info`.
Awaitable<void> forward_company_info(shell::App& app, std::shared_ptr<AppState> state,
                                     rt::Receiver<ContractInfoRow> infos, rt::StopReceiver stop);

// Each status text, empty ones included, as `depth-status` with the text as a JSON string.
Awaitable<void> forward_depth_status(shell::App& app, rt::Receiver<std::string> texts, rt::StopReceiver stop);

// Sends `luld-connection-status` {true} at its start when LULD is enabled, each band as
// `luld-update` for `symbol`, and {false} when its stop or its channel's end ends it.
Awaitable<void> forward_luld(shell::App& app, std::shared_ptr<AppState> state, std::string symbol,
                             rt::Receiver<LuldRow> bands, rt::StopReceiver stop);

} // namespace vexmoor::gui
