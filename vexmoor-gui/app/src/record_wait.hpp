// The wait of a feed task: its stop signal first, then its channel.
//
//   RecordWait<TradeRow> wait(rows, stop);
//   while (auto row = co_await wait.next()) { ...one record, completely... }
//   // stopped, or the channel closed
#pragma once

#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/channel.hpp"
#include "vexmoor/rt/select.hpp"
#include "vexmoor/rt/stop_signal.hpp"
#include "vexmoor/rt/wake_up.hpp"

#include <optional>

namespace vexmoor::gui {

template <class T>
class RecordWait {
public:
    RecordWait(rt::Receiver<T>& records, rt::StopReceiver& stop) : records_(records), stop_(stop)
    {
        records_.watch(wake_);
        stop_.watch(wake_);
    }

    // The next record; none once the stop reads true or the channel is closed. A stop seen at
    // the same wake-up as a queued record wins: the record is not taken. A stop sender dropped
    // without a stop ends the wait too.
    Awaitable<std::optional<T>> next()
    {
        for (;;) {
            if (co_await rt::first_ready(wake_, stop_, records_) == 0) {
                if (stop_.read_or_gone())
                    co_return std::nullopt;
                continue;
            }
            auto record = records_.try_recv();
            if (record)
                co_return std::move(*record);
            if (record.error() == rt::RecvError::closed)
                co_return std::nullopt;
        }
    }

private:
    rt::Receiver<T>& records_;
    rt::StopReceiver& stop_;
    rt::WakeUp wake_;
};

} // namespace vexmoor::gui
