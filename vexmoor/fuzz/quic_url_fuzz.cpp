// Arbitrary text into the QUIC URL parser, with a resolver that never touches the network.
// Besides not crashing: every failure is one of the known texts, and a success names a server
// that the URL wrote (or the text of the literal address it held).
#include "vexmoor/quic_url.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ip = boost::asio::ip;

namespace {

// Some hosts fail, some have no address, the rest resolve to one IPv4 and one IPv6 address.
std::expected<std::vector<ip::address>, std::string> fake_resolve(const std::string& host, std::uint16_t)
{
    if (host.size() % 3 == 0)
        return std::unexpected(std::string("no such host"));
    if (host.size() % 3 == 1)
        return std::vector<ip::address>{};
    return std::vector<ip::address>{ip::make_address("192.0.2.1"), ip::make_address("2001:db8::1")};
}

bool known_error(std::string_view text)
{
    for (std::string_view prefix :
         {"QUIC URL must start with quic://", "QUIC URL must include port: ", "Invalid port '",
          "DNS resolution failed for '", "No addresses found for '"})
        if (text.starts_with(prefix))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const auto target = vexmoor::parse_quic_url(url, fake_resolve);
    if (!target) {
        if (!known_error(target.error()))
            __builtin_trap();
        return 0;
    }
    if (!url.starts_with("quic://"))
        __builtin_trap();
    const bool named_in_url = url.substr(7).find(target->server_name) != std::string_view::npos;
    const bool literal_text = target->server_name == target->remote.address().to_string();
    if (!named_in_url && !literal_text)
        __builtin_trap();
    return 0;
}
