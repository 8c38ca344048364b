#include "vexmoor/gui/relay_link.hpp"

#include "vexmoor/gui/events.hpp"

#include <chrono>
#include <mutex>

namespace vexmoor::gui {

RelayLinkPayload RelayLinkPayload::from(const RelayLink& link)
{
    RelayLinkPayload payload{.state = std::string(to_text(link.state)), .url = link.url};
    if (link.state == LinkState::down) {
        payload.cause = std::string(to_text(link.cause));
        payload.error = link.error;
        // The page counts in seconds; a wait of a part of one is not shown as none.
        payload.retry_in = std::chrono::ceil<std::chrono::seconds>(link.retry_in).count();
    }
    return payload;
}

void RelayLinkPayload::serialize(shell::JsonWriter& json) const
{
    json.begin_object();
    json.key("state").string(state);
    json.key("url").string(url);
    json.key("cause").string_or_null(cause);
    json.key("error").string_or_null(error);
    json.key("retry_in");
    if (retry_in)
        json.integer(*retry_in);
    else
        json.null();
    json.end_object();
}

// Reports come from the relay client's strand, which cannot wait on the state's asynchronous
// locks; this lock is held only to compare, store and hand the event to the shell, which does
// not wait for the page.
struct RelayLinkStatus::Shared {
    std::mutex mutex;
    std::uint64_t session = 0; // counts begin() calls
    bool running = false;
    std::optional<RelayLinkPayload> last;

    void publish(shell::App& app, RelayLinkPayload payload)
    {
        if (last == payload)
            return;
        last = std::move(payload);
        (void)emit_payload(app, event::relay_link, *last);
    }
};

RelayLinkStatus::RelayLinkStatus() : shared_(std::make_shared<Shared>()) {}

LinkReporter RelayLinkStatus::begin(shell::App& app, std::string url)
{
    std::uint64_t session = 0;
    {
        std::lock_guard lock(shared_->mutex);
        session = ++shared_->session;
        shared_->running = true;
        shared_->last.reset();
        shared_->publish(app, RelayLinkPayload{.state = "connecting", .url = std::move(url)});
    }
    return [shared = shared_, &app, session](const RelayLink& link) {
        std::lock_guard lock(shared->mutex);
        if (shared->running && shared->session == session)
            shared->publish(app, RelayLinkPayload::from(link));
    };
}

void RelayLinkStatus::end()
{
    std::lock_guard lock(shared_->mutex);
    shared_->running = false;
    shared_->last.reset();
}

std::optional<RelayLinkPayload> RelayLinkStatus::current() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->last;
}

} // namespace vexmoor::gui
