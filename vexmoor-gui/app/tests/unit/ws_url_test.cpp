/*
 * Checks that build_ws_url adds an optional key to a WebSocket URL as an api_key parameter, joined
 * by "&" whenever the URL already holds "?", even a trailing one, and by "?" otherwise. Reserved
 * characters and UTF-8 bytes are percent-encoded, while letters, digits and "-_.~" stay as
 * written.
 */
#include "vexmoor/gui/session.hpp"

#include <gtest/gtest.h>

using vexmoor::gui::build_ws_url;

TEST(BuildWsUrl, TheKeyIsAppendedPercentEncodedAsItsOwnParameter)
{
    struct Case {
        const char* remote;
        // Absent leaves the URL unchanged; an empty key still adds "api_key=".
        std::optional<std::string> key;
        const char* url;
    };
    const Case cases[] = {
        {"wss://relay/api/ws/l2", std::nullopt, "wss://relay/api/ws/l2"},
        {"wss://relay/api/ws/l2", "abcXYZ09-_", "wss://relay/api/ws/l2?api_key=abcXYZ09-_"},
        {"wss://relay/api/ws/l2?v=2", "k", "wss://relay/api/ws/l2?v=2&api_key=k"},
        {"wss://relay/a?", "k", "wss://relay/a?&api_key=k"},
        {"wss://relay/api/ws/l2", "", "wss://relay/api/ws/l2?api_key="},
        {"ws://h/x?y", "", "ws://h/x?y&api_key="},
        {"wss://relay/x", "a b&c=d?e/f+g%h.i~j", "wss://relay/x?api_key=a%20b%26c%3Dd%3Fe%2Ff%2Bg%25h.i~j"},
        {"wss://relay/x", "\u00E9\n", "wss://relay/x?api_key=%C3%A9%0A"},
        {"", std::nullopt, ""},
        {"", "k", "?api_key=k"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_ws_url(c.remote, c.key), c.url) << c.remote << " " << c.key.value_or("(none)");
}
