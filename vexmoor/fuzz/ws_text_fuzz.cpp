// The relay's text frames: any bytes must classify without crashing, and a text that is an
// object with "type":"Ping" keeps that meaning when wrapped in white space.
#include "vexmoor/ws_protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto kind = vexmoor::classify_text_frame(text);
    const auto padded = vexmoor::classify_text_frame(" \n" + std::string(text) + "\t ");
    if (kind != padded)
        std::abort();
    (void)vexmoor::redact_url(text);
    (void)vexmoor::parse_ws_url(text);
    return 0;
}
