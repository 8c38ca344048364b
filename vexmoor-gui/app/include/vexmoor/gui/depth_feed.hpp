// run_depth_feed: the one task per session between the depth channel and the page. It applies
// every row to the session's book as it arrives and, on a 100 ms tick, when a row was applied
// since the last emission or a refresh was asked for (`depth_refresh`), aggregates both sides to
// `depth` levels, runs one statistics step and sends one `depth-update`. So the page sees at most
// ten pictures a second however fast the relay sends.
//
// Its wait looks at three sources in a fixed order: the stop, then a row (or the channel's end),
// then the tick; a waiting row always goes before a due tick. Ticks fall on a 100 ms grid from
// the task's start; a late tick is taken once and missed ones are skipped.
//
// It ends on a stop ("WS depth background task shutting down"), or when the channel closes
// without one ("WS depth stream ended": `connected` goes false and `connection-status` {false}
// is sent), or when stop_session aborts it. Log lines have the target vexmoor_gui.
#pragma once

#include "vexmoor/gui/app_state.hpp"
#include "vexmoor/records.hpp"
#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/channel.hpp"
#include "vexmoor/rt/stop_signal.hpp"
#include "vexmoor/shell/app.hpp"

#include <chrono>
#include <memory>

namespace vexmoor::gui {

inline constexpr std::chrono::milliseconds depth_tick_period{100};

Awaitable<void> run_depth_feed(shell::App& app, std::shared_ptr<AppState> state, rt::Receiver<DepthRow> rows,
                               rt::StopReceiver stop);

} // namespace vexmoor::gui
