// The page's ten commands and their dispatcher, installed as the shell's invoke handler.
//
//   command             arguments (in reading order)               result
//   connect             symbol, depth                              null
//   disconnect          -                                          null
//   set_depth           depth                                      null
//   set_stats_visible   visible                                    null
//   set_always_on_top   enabled                                    null
//   set_luld_enabled    enabled                                    null
//   get_state           -                                          StatePayload
//   get_settings        -                                          SettingsPayload
//   save_settings       remote, apiKey, protocol, quicUrl          null
//   close_window        -                                          null
//
// invoke_dispatch matches the name exactly (case-sensitive, in the table's order) and runs the
// body as a detached task on the app's runtime; the page's promise is settled when the body ends.
// A missing or ill-typed argument is refused with the shell's own error, which names the command
// and the key, before anything changes. `depth` is an unsigned 64-bit integer written without a
// fraction or an exponent; the texts are JSON strings, the empty one included.
#pragma once

#include "vexmoor/gui/app_state.hpp"
#include "vexmoor/shell/invocation.hpp"
#include "vexmoor/shell/json_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vexmoor::gui {

// The smallest depth a command stores.
inline constexpr std::uint64_t min_command_depth = 10;

// Takes the call when its name is one of the ten commands; false leaves the call to the shell,
// which rejects it as an unknown command.
bool invoke_dispatch(shell::Invocation call);

// The result of get_state: one consistent picture of seven state fields, and the running
// session's relay link as last reported (null without a session).
struct StatePayload {
    std::optional<std::string> symbol;
    bool connected = false;
    std::uint64_t depth = 0;
    std::int32_t ibkr_rows = 0;
    std::optional<CompanyInfoPayload> company_info;
    bool stats_visible = true;
    bool always_on_top = false;
    std::optional<RelayLinkPayload> relay_link;

    void serialize(shell::JsonWriter& json) const;
};

// The result of get_settings: the connection settings, with an empty `api_key` for no key.
struct SettingsPayload {
    std::string remote;
    std::string api_key;
    std::string protocol;
    std::string quic_url;

    void serialize(shell::JsonWriter& json) const;
};

} // namespace vexmoor::gui
