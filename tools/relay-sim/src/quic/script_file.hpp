// Scripts as JSON files, for the relay-sim program. Payloads are hexadecimal, so a test can hand
// over MessagePack made by any encoder:
//
//   {"reply": "{\"status\":\"ok\"}\n", "reply_delay_ms": 0, "finish_control": false,
//    "steps": [{"datagram": "81a3736571..."}, {"frame": "81a3..."}, {"stream": "000000", "fin": true},
//              {"reset": "0000", "code": 9}, {"pause_ms": 100}, {"close": 7, "reason": "maintenance"},
//              {"silence": true}]}
//
// "reply": null sends no reply at all.
#pragma once

#include "quic/script.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace relay_sim {

std::expected<Script, std::string> parse_script(std::string_view json);

} // namespace relay_sim
