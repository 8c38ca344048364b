/*
 * Walks the text one UTF-8 sequence at a time and copies each sequence whole. Where decoding
 * fails, or the lead byte is a C0 control or DEL, that byte is written as \xNN and the walk goes
 * on from the next byte.
 */
#include "quic/text.hpp"

#include "vexmoor/utf8.hpp"

#include <fmt/format.h>

namespace vexmoor::quic::detail {

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = decode_utf8(text.substr(i));
        const auto lead = static_cast<unsigned char>(text[i]);
        if (!c || lead < 0x20 || lead == 0x7f) {
            out += fmt::format("\\x{:02x}", lead);
            ++i;
        } else {
            out.append(text.substr(i, c->length));
            i += c->length;
        }
    }
    return out;
}

} // namespace vexmoor::quic::detail
