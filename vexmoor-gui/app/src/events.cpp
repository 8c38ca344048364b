/*
 * Gives each GUI event payload its JSON shape and wraps the emits of the connection status events.
 * Each serializer writes one flat object with fixed keys, and optional strings become null when
 * unset.
 */
#include "vexmoor/gui/events.hpp"

namespace vexmoor::gui {

void TradeUpdatePayload::serialize(shell::JsonWriter& json) const
{
    json.begin_object();
    json.key("time").string(time);
    json.key("price").number(price);
    json.key("size").integer(size);
    json.key("exchange").string(exchange);
    json.end_object();
}

void LuldUpdatePayload::serialize(shell::JsonWriter& json) const
{
    json.begin_object();
    json.key("symbol").string_or_null(symbol);
    json.key("limit_up").number(limit_up);
    json.key("limit_down").number(limit_down);
    json.key("indicator").string_or_null(indicator);
    json.end_object();
}

void ConnectionStatusPayload::serialize(shell::JsonWriter& json) const
{
    json.begin_object();
    json.key("connected").boolean(connected);
    json.key("symbol").string_or_null(symbol);
    // The row count is written as a signed 64-bit integer.
    json.key("ibkr_rows").integer(std::int64_t{ibkr_rows});
    json.key("protocol").string_or_null(protocol);
    json.end_object();
}

void LuldConnectionStatusPayload::serialize(shell::JsonWriter& json) const
{
    // The LULD status carries only the connected flag.
    json.begin_object().key("connected").boolean(connected).end_object();
}

shell::Status emit_connection_status(shell::App& app, ConnectionStatusPayload payload)
{
    return emit_payload(app, event::connection_status, payload);
}

shell::Status emit_luld_connection_status(shell::App& app, bool connected)
{
    // Only the flag is passed; the payload is built here.
    return emit_payload(app, event::luld_connection_status, LuldConnectionStatusPayload{connected});
}

// The result is tested like a pointer; connect_session sets the title only when it is non-null.
std::shared_ptr<shell::Window> main_window(shell::App& app)
{
    return app.main_window();
}

} // namespace vexmoor::gui
