/*
 * Tests the relay WebSocket helpers, each through a table of inputs and expected results.
 * classify_text_frame sorts text frames into ping, status, unknown or not_json by their top-level
 * "type" member. subscribe_frame and luld_subscribe_frame build compact JSON requests, and
 * redact_url masks api_key values for logging. parse_ws_url splits a ws or wss URL into a TLS
 * flag, host, port, Host header and request target, or returns an error message.
 */
#include "vexmoor/ws_protocol.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vexmoor {
namespace {

TEST(WsProtocol, ClassifiesRelayTextFrames)
{
    struct Case {
        std::string text;
        TextFrameKind kind;
    };
    const std::vector<Case> cases{
        {R"({"type":"Ping"})", TextFrameKind::ping},
        {R"( {"n":1, "type" : "Ping", "x":{"type":"Status"}} )", TextFrameKind::ping},
        {R"({"type":"P\u0069ng"})", TextFrameKind::ping},
        {R"({"type":"Status","message":"ok"})", TextFrameKind::status},
        {R"({"type":"ping"})", TextFrameKind::unknown},
        {R"({"type":"Ping "})", TextFrameKind::unknown},
        {R"({"type":["Ping"]})", TextFrameKind::unknown},
        {R"({"type":null})", TextFrameKind::unknown},
        {R"({"inner":{"type":"Ping"}})", TextFrameKind::unknown},
        {R"({"type":"Ping","type":"Status"})", TextFrameKind::status}, // the last one counts
        {R"({"type":1,"type":"Ping"})", TextFrameKind::ping},
        {R"({"type":"Ping","type":{}})", TextFrameKind::unknown},
        {R"(["Ping"])", TextFrameKind::unknown},
        {R"("Ping")", TextFrameKind::unknown},
        {"[1,2]", TextFrameKind::unknown},
        {"{}", TextFrameKind::unknown},
        {"3", TextFrameKind::unknown},
        {"", TextFrameKind::not_json},
        {"Ping", TextFrameKind::not_json},
        {R"({"type":"Ping"} x)", TextFrameKind::not_json},
        {R"({"type":"Ping")", TextFrameKind::not_json},
        {R"({"type":"Ping",})", TextFrameKind::not_json},
        {"[1e99999]", TextFrameKind::not_json},
        {std::string(100000, '[') + std::string(100000, ']'), TextFrameKind::unknown},
    };
    // substr(0, 60) keeps failure output short for the 200000-character nesting case.
    for (const auto& c : cases)
        EXPECT_EQ(classify_text_frame(c.text), c.kind) << c.text.substr(0, 60);
}

// Frames carry no spaces. Quote, backslash and newline are escaped, valid UTF-8 passes unchanged,
// and an invalid byte such as 0xff becomes U+FFFD, bytes EF BF BD.
TEST(WsProtocol, SubscribeFramesAreCompactAndEscaped)
{
    EXPECT_EQ(subscribe_frame("ABAT"), R"({"action":"subscribe","symbol":"ABAT"})");
    EXPECT_EQ(luld_subscribe_frame("ABAT"), R"({"action":"subscribe_luld","symbol":"ABAT"})");
    EXPECT_EQ(subscribe_frame("A\"B\\C\n"), R"({"action":"subscribe","symbol":"A\"B\\C\n"})");
    EXPECT_EQ(subscribe_frame("\xc3\xa9"), "{\"action\":\"subscribe\",\"symbol\":\"\xc3\xa9\"}");
    // Bytes that are not UTF-8 do not throw; they are replaced.
    EXPECT_EQ(subscribe_frame("A\xff"), "{\"action\":\"subscribe\",\"symbol\":\"A\xef\xbf\xbd\"}");
}

// Only parameters named exactly api_key, percent-encoded or not, get their value replaced by ***,
// each occurrence separately and even when empty. Names that merely contain api_key, a name
// without =, and api_key= in the path are left alone.
TEST(WsProtocol, RedactsEveryApiKeyValueAndNothingElse)
{
    struct Case {
        std::string url, logged;
    };
    const std::vector<Case> cases{
        {"wss://h/api/ws/l2?api_key=s3cr3t", "wss://h/api/ws/l2?api_key=***"},
        {"wss://h/p?a=1&api_key=k&b=2", "wss://h/p?a=1&api_key=***&b=2"},
        {"wss://h/p?api_key=k1&api_key=k2", "wss://h/p?api_key=***&api_key=***"},
        {"wss://h/p?api_key=", "wss://h/p?api_key=***"},
        {"wss://h/p?api%5Fkey=k", "wss://h/p?api%5Fkey=***"},
        {"wss://h/p?api_key=k#frag", "wss://h/p?api_key=***#frag"},
        {"wss://h/p?my_api_key=k&api_keys=k", "wss://h/p?my_api_key=k&api_keys=k"},
        {"wss://h/p?api_key", "wss://h/p?api_key"},
        {"wss://h/api_key=k", "wss://h/api_key=k"},
        {"wss://h/p", "wss://h/p"},
        {"wss://h/p?", "wss://h/p?"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact_url(c.url), c.logged) << c.url;
}

// wss, matched case-insensitively, defaults to port 443, and the Host header omits that default
// but keeps an explicit port. An IPv6 host loses its brackets but keeps them in the Host header,
// and an empty path becomes "/".
TEST(WsProtocol, ParsesRelayUrls)
{
    auto plain = parse_ws_url("ws://127.0.0.1:8080/api/ws/l2?api_key=k");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->tls);
    EXPECT_EQ(plain->host, "127.0.0.1");
    EXPECT_EQ(plain->port, "8080");
    EXPECT_EQ(plain->host_header, "127.0.0.1:8080");
    EXPECT_EQ(plain->target, "/api/ws/l2?api_key=k");

    auto tls = parse_ws_url("WSS://l2.example.com?api_key=k");
    ASSERT_TRUE(tls) << tls.error();
    EXPECT_TRUE(tls->tls);
    EXPECT_EQ(tls->port, "443");
    EXPECT_EQ(tls->host_header, "l2.example.com");
    EXPECT_EQ(tls->target, "/?api_key=k");

    auto v6 = parse_ws_url("ws://[::1]:9000");
    ASSERT_TRUE(v6) << v6.error();
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->host_header, "[::1]:9000");
    EXPECT_EQ(v6->target, "/");

    for (const auto* bad : {"", "l2.example.com", "http://h/", "ws://", "ws:///p", "ws://h:/", "ws://h:0/",
                            "ws://h:65536/", "ws://h:8x/", "ws://u:p@h/", "ws://h/p#f", "ws://h/a b",
                            "ws://h/\r\nX: y", "ws://[::1/", "ws://h/\xc3\xa9"})
        EXPECT_FALSE(parse_ws_url(bad)) << bad;
}

// Each error is "URL error: " plus a reason. The port must be digits from 1 to 65535, so "1:2",
// "0" and "65536" are all reported as invalid, quoted.
TEST(WsProtocol, SaysWhatIsWrongWithARelayUrl)
{
    struct Case {
        std::string url, error;
    };
    const std::vector<Case> cases{
        {"ws://h/a b", "the URL holds a blank, a control character or a non-ASCII byte"},
        {"l2.example.com", "no scheme"},
        {"http://h/", "unsupported scheme \"http\" (ws or wss expected)"},
        {"ws://h/p#f", "a WebSocket URL has no fragment"},
        {"ws://u:p@h/", "user information is not supported"},
        {"ws://[::1/", "unclosed IPv6 address"},
        {"ws://[::1]x/", "bad authority"},
        {"ws:///p", "empty host"},
        {"ws://h:/", "empty port"},
        {"ws://h:8x/", "invalid port \"8x\""},
        {"ws://h:1:2/", "invalid port \"1:2\""},
        {"ws://h:0/", "invalid port \"0\""},
        {"ws://h:65536/", "invalid port \"65536\""},
    };
    for (const auto& c : cases) {
        const auto url = parse_ws_url(c.url);
        ASSERT_FALSE(url) << c.url;
        EXPECT_EQ(url.error(), "URL error: " + c.error) << c.url;
    }
}

// The port stays as text, so a leading zero is kept as "080".
TEST(WsProtocol, PassesThePathAndQueryOnAsWritten)
{
    // Characters RFC 3986 wants escaped are the relay's business, not a reason to refuse the URL.
    const auto url = parse_ws_url("ws://h:080/a|b?s={x}&k=%zz");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->port, "080");
    EXPECT_EQ(url->target, "/a|b?s={x}&k=%zz");
}

} // namespace
} // namespace vexmoor
