/*
 * Copies the QUIC URL and API key from the settings into the QUIC client's parameters and starts
 * that client detached on the given strand. No handle is returned; the stop receiver travels
 * inside the parameters.
 */
#include "quic_session.hpp"

#include "vexmoor/quic_client.hpp"
#include "vexmoor/rt/task.hpp"

namespace vexmoor::gui {

void start_quic_client(const rt::Strand& strand, std::string symbol, const ConnectionSettings& settings,
                       rt::StopReceiver stop, MessageSenders senders, bool luld_enabled,
                       LinkReporter report_link)
{
    QuicTaskParams params{
        .symbol = std::move(symbol),
        .quic_url = settings.quic_url,
        .api_key = settings.api_key,
        .stop = std::move(stop),
        .senders = std::move(senders),
        .luld_enabled = luld_enabled,
        .report_link = std::move(report_link),
    };
    rt::Task::detach(strand, "run_quic_task", run_quic_task(std::move(params)));
}

} // namespace vexmoor::gui
