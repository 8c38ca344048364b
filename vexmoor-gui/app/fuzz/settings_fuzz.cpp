// Arbitrary bytes into the settings reader. Besides not crashing: every text it hands out is valid
// UTF-8, and what it accepts survives being written in the file layout and read back.
#include "vexmoor/gui/settings_format.hpp"
#include "vexmoor/utf8.hpp"

#include <cstddef>
#include <cstdint>

using vexmoor::gui::SavedSettings;

namespace {

bool all_text_valid(const SavedSettings& s)
{
    for (const auto* member : {&s.remote, &s.api_key, &s.protocol, &s.quic_url})
        if (*member && !vexmoor::is_valid_utf8(**member))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto settings = vexmoor::gui::parse_saved_settings(text);
    if (!settings)
        return 0;
    if (!all_text_valid(*settings))
        __builtin_trap();
    const std::string remote = settings->remote.value_or("");
    const std::string protocol = settings->protocol.value_or("");
    const std::string quic_url = settings->quic_url.value_or("");
    const auto again =
        vexmoor::gui::parse_saved_settings(vexmoor::gui::format_settings_file(remote, protocol, quic_url));
    if (!again || *again != SavedSettings{.remote = remote, .protocol = protocol, .quic_url = quic_url})
        __builtin_trap();
    return 0;
}
