// The events the core sends to the page, their payloads, and the two routines that send the
// connection events. Every event goes to every window; the payload is written when it is sent.
// A failed send is returned to the sender, and every sender drops it: no retry, no log line.
//
//   event                   payload                       sent by
//   depth-update            DepthUpdatePayload            run_depth_feed, at most every 100 ms
//   trade-update            TradeUpdatePayload            forward_trades, once per trade
//   luld-update             LuldUpdatePayload             forward_luld, once per LULD band
//   company-info            CompanyInfoPayload            forward_company_info, once per record
//   depth-status            a JSON string                 forward_depth_status, once per text
//   connection-status       ConnectionStatusPayload       emit_connection_status
//   luld-connection-status  LuldConnectionStatusPayload   emit_luld_connection_status
//   relay-link              RelayLinkPayload              the session's relay client, at each change
//                                                         of its link (vexmoor/gui/relay_link.hpp)
#pragma once

#include "vexmoor/shell/app.hpp"
#include "vexmoor/shell/json_writer.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::gui {

namespace event {
inline constexpr std::string_view depth_update = "depth-update";
inline constexpr std::string_view trade_update = "trade-update";
inline constexpr std::string_view luld_update = "luld-update";
inline constexpr std::string_view company_info = "company-info";
inline constexpr std::string_view depth_status = "depth-status";
inline constexpr std::string_view connection_status = "connection-status";
inline constexpr std::string_view luld_connection_status = "luld-connection-status";
inline constexpr std::string_view relay_link = "relay-link";
} // namespace event

// One trade, field for field from the relay's record.
struct TradeUpdatePayload {
    std::string time; // as the relay sent it, never parsed
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange; // may be empty

    void serialize(shell::JsonWriter& json) const;
};

struct LuldUpdatePayload {
    std::string symbol; // the session's symbol, not the wire message's
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator; // always none: the relay clients drop it

    void serialize(shell::JsonWriter& json) const;
};

struct ConnectionStatusPayload {
    bool connected = false;
    std::optional<std::string> symbol; // none when no session ever had one
    std::int32_t ibkr_rows = 0;
    std::optional<std::string> protocol; // the session's protocol text on a start, none on an end

    void serialize(shell::JsonWriter& json) const;
};

struct LuldConnectionStatusPayload {
    bool connected = false;

    void serialize(shell::JsonWriter& json) const;
};

// The payload's JSON text, or why it cannot be written.
template <class Payload>
std::expected<shell::JsonText, std::string> to_json(const Payload& payload)
{
    shell::JsonWriter json;
    payload.serialize(json);
    return std::move(json).take();
}

// Writes the payload and sends it as `name` to every window.
template <class Payload>
shell::Status emit_payload(shell::App& app, std::string_view name, const Payload& payload)
{
    auto text = to_json(payload);
    if (!text)
        return std::unexpected(std::move(text.error()));
    return app.emit(name, std::move(*text));
}

// Sends `connection-status`.
shell::Status emit_connection_status(shell::App& app, ConnectionStatusPayload payload);

// Sends `luld-connection-status` {connected}.
shell::Status emit_luld_connection_status(shell::App& app, bool connected);

// The window labelled "main", or null when the shell has none.
[[nodiscard]] std::shared_ptr<shell::Window> main_window(shell::App& app);

} // namespace vexmoor::gui
