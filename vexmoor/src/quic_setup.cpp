/*
 * Builds the client's TLS and QUIC configuration, opens a connection, and runs the control-stream
 * handshake whose lines are newline-terminated JSON objects. quic_connect makes the config, binds
 * a local endpoint, then connects, turning every failure into text. quic_auth_and_subscribe opens
 * the control stream, sends the auth line, reads one reply line, and only then sends the
 * subscriptions, handing the stream back so the caller keeps it. A refused auth yields an error
 * starting with a fixed prefix, which is_auth_refusal tests.
 */
#include "vexmoor/quic_setup.hpp"

#include "vexmoor/json_escape.hpp"
#include "vexmoor/utf8.hpp"

#include <array>
#include <cstdint>
#include <fmt/format.h>

namespace vexmoor {

namespace {

// Shared by the refusal message and by is_auth_refusal, so editing it changes both together.
constexpr std::string_view auth_refused = "QUIC auth failed: ";

// Versions and signature schemes pinned, the order of the schemes being the one offered;
// ciphers and groups stay GnuTLS's defaults.
constexpr const char* tls_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-SIGN-ALL"
    ":+SIGN-RSA-SHA256:+SIGN-RSA-SHA384:+SIGN-RSA-SHA512"
    ":+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-ECDSA-SECP384R1-SHA384"
    ":+SIGN-ECDSA-SECP521R1-SHA512"
    ":+SIGN-RSA-PSS-RSAE-SHA256:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA512"
    ":+SIGN-EDDSA-ED25519:+SIGN-EDDSA-ED448";

// Escaping only lengthens the text, so the input size is a lower bound for the reservation.
std::string json_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    append_json_escaped(out, text);
    return out;
}

} // namespace

std::expected<quic::ClientConfig, std::string> quic_client_config(const quic::TrustStore& trust,
                                                                  const quic::TransportSettings& transport)
{
    // The ALPN list offered holds exactly one protocol, quic_alpn.
    auto config = quic::ClientConfig::make(trust, {std::string(quic_alpn)}, tls_priority, transport);
    if (!config)
        return std::unexpected(config.error().text);
    return std::move(*config);
}

std::expected<quic::Connection, std::string> quic_connect(const Executor& executor, const QuicTarget& target,
                                                          const quic::TrustStore& trust,
                                                          const quic::TransportSettings& transport)
{
    const auto config = quic_client_config(trust, transport);
    if (!config)
        return std::unexpected(config.error());
    // Any IPv4 local address and port 0, so the operating system picks the port; each call binds
    // its own endpoint, which the rvalue connect call below consumes.
    auto endpoint = quic::Endpoint::bind(executor, {asio::ip::address_v4::any(), 0});
    if (!endpoint)
        return std::unexpected(endpoint.error().text);
    auto connection = std::move(*endpoint).connect(target.remote, target.server_name, *config);
    if (!connection)
        return std::unexpected(connection.error().text);
    return std::move(*connection);
}

std::string quic_auth_line(const std::optional<std::string>& api_key)
{
    // Without a key the line still goes out, with an empty api_key value.
    return fmt::format("{{\"action\":\"auth\",\"api_key\":\"{}\"}}\n", json_escape(api_key.value_or("")));
}

std::string quic_subscribe_line(std::string_view symbol)
{
    return fmt::format("{{\"action\":\"subscribe\",\"symbol\":\"{}\"}}\n", json_escape(symbol));
}

std::string quic_subscribe_luld_line(std::string_view symbol)
{
    return fmt::format("{{\"action\":\"subscribe_luld\",\"symbol\":\"{}\"}}\n", json_escape(symbol));
}

// Reads one byte per await, so no byte after the newline is taken from the stream; the newline
// itself is dropped. A line without a newline fails once it reaches max_reply_line + 1 bytes, and
// UTF-8 is checked only after the whole line is in.
Awaitable<std::expected<std::string, std::string>> read_reply_line(quic::RecvStream& recv)
{
    std::string line;
    line.reserve(256);
    for (;;) {
        std::array<std::uint8_t, 1> byte{};
        const auto read = co_await recv.read_exact(byte);
        if (!read)
            co_return std::unexpected(fmt::format("read_line failed: {}", read.error().text));
        if (byte[0] == '\n')
            break;
        line.push_back(static_cast<char>(byte[0]));
        if (line.size() > max_reply_line)
            co_return std::unexpected("Response too large");
    }
    if (const auto bad = first_invalid_utf8(line))
        co_return std::unexpected(fmt::format("invalid UTF-8 in reply at byte index {}", *bad));
    co_return line;
}

Awaitable<std::expected<quic::BidiStream, std::string>>
quic_auth_and_subscribe(quic::Connection& connection, const std::optional<std::string>& api_key,
                        std::string_view symbol, bool luld_enabled)
{
    auto control = co_await connection.open_bidi();
    if (!control)
        co_return std::unexpected(control.error().text);

    const std::string auth = quic_auth_line(api_key);
    if (const auto sent = co_await control->send.write_all(auth); !sent)
        co_return std::unexpected(sent.error().text);

    const auto reply = co_await read_reply_line(control->recv);
    if (!reply)
        co_return std::unexpected(reply.error());
    // Any reply holding the quoted token "ok" anywhere counts as accepted, e.g. {"status":"ok"};
    // every other reply becomes the refusal error with the reply appended.
    if (reply->find("\"ok\"") == std::string::npos)
        co_return std::unexpected(fmt::format("{}{}", auth_refused, *reply));

    // Subscriptions get no reply read here; the LULD line, when enabled, follows the plain one on
    // the same stream.
    const std::string subscribe = quic_subscribe_line(symbol);
    if (const auto sent = co_await control->send.write_all(subscribe); !sent)
        co_return std::unexpected(sent.error().text);
    if (luld_enabled) {
        const std::string luld = quic_subscribe_luld_line(symbol);
        if (const auto sent = co_await control->send.write_all(luld); !sent)
            co_return std::unexpected(sent.error().text);
    }
    co_return std::move(*control);
}

// True only for errors built by quic_auth_and_subscribe's refusal branch.
bool is_auth_refusal(std::string_view error)
{
    return error.starts_with(auth_refused);
}

} // namespace vexmoor
