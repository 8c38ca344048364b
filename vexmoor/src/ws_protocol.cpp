/*
 * Builds the JSON subscribe frames sent to the relay, sorts incoming text frames by their
 * top-level "type" member, splits ws and wss URLs into host, port, Host header and target, and
 * masks api_key values in URLs before logging. classify_text_frame feeds the text to nlohmann's
 * SAX parser with a TypeMemberReader, which keeps only the "type" value and builds no document.
 * parse_ws_url and redact_url each walk the raw URL text on their own and share no state.
 */
#include "vexmoor/ws_protocol.hpp"

#include "vexmoor/hex.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <nlohmann/json.hpp>

namespace vexmoor {

namespace {

// ordered_json keeps "action" ahead of "symbol", and dump(-1) writes it compact: action
// "subscribe" with symbol "AAPL" gives {"action":"subscribe","symbol":"AAPL"}.
std::string action_frame(std::string_view action, std::string_view symbol)
{
    nlohmann::ordered_json frame;
    frame["action"] = action;
    frame["symbol"] = symbol;
    // A symbol that is not UTF-8 must not throw here; its bad bytes become U+FFFD.
    return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Follows the parse only as far as the top-level object's "type" member: no document is built,
// so a large or deeply nested text costs no more memory than its depth.
class TypeMemberReader : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return value(nullptr); }
    bool boolean(bool) override { return value(nullptr); }
    bool number_integer(number_integer_t) override { return value(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
    bool string(string_t& text) override { return value(&text); }
    bool binary(binary_t&) override { return value(nullptr); }

    // value(nullptr) runs before depth_ rises, so an object given as the value of "type" marks it
    // as not a string; the root object brings depth_ to 1, the level whose keys are checked.
    bool start_object(std::size_t) override
    {
        if (depth_ == 0)
            top_is_object_ = true;
        value(nullptr);
        ++depth_;
        return true;
    }
    bool end_object() override
    {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override
    {
        value(nullptr);
        ++depth_;
        return true;
    }
    bool end_array() override
    {
        --depth_;
        return true;
    }
    // Only keys of the root object count: in {"a":{"type":"Ping"}} the inner "type" is at depth 2
    // and is ignored.
    bool key(string_t& name) override
    {
        type_value_next_ = depth_ == 1 && name == "type";
        return true;
    }
    // Returning false stops the parse and makes sax_parse return false, which classify_text_frame
    // reports as not_json.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        return false;
    }

    // The match is exact and case-sensitive: {"type":"Ping"} gives ping, while ["Ping"],
    // {"type":5} and {"type":"ping"} all give unknown.
    [[nodiscard]] TextFrameKind kind() const
    {
        if (!top_is_object_ || !type_is_string_)
            return TextFrameKind::unknown;
        if (type_ == "Ping")
            return TextFrameKind::ping;
        if (type_ == "Status")
            return TextFrameKind::status;
        return TextFrameKind::unknown;
    }

private:
    // Every value passes here; only the one right after the top-level key "type" is kept.
    // A repeated "type" key replaces the earlier value.
    bool value(const string_t* text)
    {
        if (type_value_next_) {
            type_value_next_ = false;
            type_is_string_ = text != nullptr;
            if (text)
                type_ = *text;
        }
        return true;
    }

    std::size_t depth_ = 0;
    bool top_is_object_ = false;
    bool type_value_next_ = false;
    bool type_is_string_ = false;
    std::string type_;
};

// Folds only ASCII A to Z, so "WSS" matches "wss"; any other byte must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The test i + 2 < size checks that both hex digits exist, so a trailing "%4" is copied as
// written; a pair that parse_hex rejects also leaves the '%' as an ordinary character.
std::string percent_decoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            if (const auto byte = parse_hex(text.substr(i + 1, 2))) {
                out.push_back(static_cast<char>(*byte));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

} // namespace

std::string subscribe_frame(std::string_view symbol)
{
    return action_frame("subscribe", symbol);
}

std::string luld_subscribe_frame(std::string_view symbol)
{
    return action_frame("subscribe_luld", symbol);
}

TextFrameKind classify_text_frame(std::string_view text)
{
    TypeMemberReader reader;
    try {
        // The final true asks for strict parsing, so text left after the first JSON value counts
        // as a failure rather than being ignored.
        if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true))
            return TextFrameKind::not_json;
    } catch (const nlohmann::json::exception&) {
        return TextFrameKind::not_json;
    }
    return reader.kind();
}

// Our own split, not Boost.URL 1.81's parse_uri: that ends the authority where a port's digits
// end ("ws://h:8x/" becomes port 8 and path "x/", boostorg/url#680), reads port 99999 as 34463,
// and refuses paths and queries that relays take as written ("|", "{", "%" without two hex digits).
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url)
{
    // Every byte must be printable ASCII other than space before any splitting, so the searches
    // below never meet whitespace or multibyte text.
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f)
            return std::unexpected(
                "URL error: the URL holds a blank, a control character or a non-ASCII byte");
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::unexpected("URL error: no scheme");
    const auto scheme = url.substr(0, scheme_end);
    WsUrl out;
    if (equals_ignoring_case(scheme, "wss"))
        out.tls = true;
    else if (!equals_ignoring_case(scheme, "ws"))
        return std::unexpected("URL error: unsupported scheme \"" + std::string(scheme) +
                               "\" (ws or wss expected)");
    auto rest = url.substr(scheme_end + 3);
    if (rest.find('#') != std::string_view::npos)
        return std::unexpected("URL error: a WebSocket URL has no fragment");
    const auto authority_end = rest.find_first_of("/?");
    const auto authority = rest.substr(0, authority_end);
    const auto target =
        authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected("URL error: user information is not supported");

    std::string_view host;
    std::string_view port;
    // Brackets are stripped from the host but kept in host_header: "[::1]:9000" gives host "::1"
    // and port "9000".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::unexpected("URL error: unclosed IPv6 address");
        host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':'))
                return std::unexpected("URL error: bad authority");
            port = after.substr(1);
        }
    } else {
        // Only the first colon splits, so "h:1:2" leaves port "1:2", which the from_chars check
        // rejects because parsing stops before the end.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            port = authority.substr(colon + 1);
    }
    if (host.empty())
        return std::unexpected("URL error: empty host");
    if (authority.find(':') != std::string_view::npos && !authority.starts_with('[') && port.empty())
        return std::unexpected("URL error: empty port");
    if (!port.empty()) {
        unsigned value = 0;
        // The port must be all digits and between 1 and 65535; a number that overflows unsigned
        // makes from_chars report an error and is rejected too.
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
            return std::unexpected("URL error: invalid port \"" + std::string(port) + "\"");
        out.port = std::string(port);
    } else {
        out.port = out.tls ? "443" : "80";
    }
    out.host = std::string(host);
    // The Host header is the authority exactly as written, port included, while host has no port
    // or brackets.
    out.host_header = std::string(authority);
    out.target = target.empty()            ? "/"
                 : target.starts_with('?') ? "/" + std::string(target)
                                           : std::string(target);
    return out;
}

std::string redact_url(std::string_view url)
{
    const auto query_start = url.find('?');
    if (query_start == std::string_view::npos)
        return std::string(url);
    // std::min turns a missing '#' (npos) into the string's end, so the query then runs to the end
    // of the URL.
    const auto query_end = std::min(url.find('#', query_start), url.size());
    std::string out(url.substr(0, query_start + 1));
    auto query = url.substr(query_start + 1, query_end - query_start - 1);
    for (;;) {
        const auto amp = query.find('&');
        const auto param = query.substr(0, amp);
        const auto eq = param.find('=');
        // A parameter without '=' is copied whole, even when it is named api_key.
        if (eq != std::string_view::npos && percent_decoded(param.substr(0, eq)) == "api_key")
            out.append(param.substr(0, eq + 1)).append("***");
        else
            out.append(param);
        if (amp == std::string_view::npos)
            break;
        out.push_back('&');
        query = query.substr(amp + 1);
    }
    out.append(url.substr(query_end));
    return out;
}

} // namespace vexmoor
