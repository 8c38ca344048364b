// The relay WebSocket protocol as the client speaks it, without any transport: the text frames it
// sends, how it reads the relay's text frames, how it splits a relay URL, and how a URL is made
// fit for the log.
//
//   subscribe_frame("ABAT")                    // {"action":"subscribe","symbol":"ABAT"}
//   classify_text_frame(R"({"type":"Ping"})")  // TextFrameKind::ping
//   redact_url("wss://h/api?api_key=k&x=1")    // wss://h/api?api_key=***&x=1
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vexmoor {

// {"action":"subscribe","symbol":S}, compact, S escaped by the JSON rules.
std::string subscribe_frame(std::string_view symbol);

// {"action":"subscribe_luld","symbol":S}.
std::string luld_subscribe_frame(std::string_view symbol);

// The answer to a relay text frame of type "Ping".
inline constexpr std::string_view pong_frame = R"({"action":"pong"})";

enum class TextFrameKind {
    ping,     // a JSON object whose string member "type" is exactly "Ping"
    status,   // ... exactly "Status"
    unknown,  // any other JSON value
    not_json, // not a JSON text at all
};

// Reads one relay text frame. Works in one pass and holds no more than the nesting depth.
TextFrameKind classify_text_frame(std::string_view text);

// A relay URL split into what a connection needs.
struct WsUrl {
    bool tls = false;        // wss
    std::string host;        // without the brackets of an IPv6 literal
    std::string port;        // the URL's port, or 80 / 443
    std::string host_header; // host[:port] as written in the URL
    std::string target;      // path and query, "/" when the URL has neither
};

// Accepts ws:// and wss:// URLs; the error text says what is wrong.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

// The URL with the value of every `api_key` query parameter replaced by three asterisks.
std::string redact_url(std::string_view url);

} // namespace vexmoor
