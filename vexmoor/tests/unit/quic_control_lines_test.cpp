/*
 * Checks the JSON lines built for the QUIC connection: each is a compact object ending in a line
 * feed. An absent API key is sent the same way as an empty one. Only quotes, backslashes and
 * control bytes below 0x20 are escaped, while 0x7f and non-ASCII bytes pass through as they are.
 */
#include "vexmoor/quic_setup.hpp"

#include <gtest/gtest.h>

using namespace vexmoor;

TEST(QuicControlLines, AreCompactJsonWithALineFeed)
{
    EXPECT_EQ(quic_auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
    // Fixes the exact length, so no stray whitespace can creep in.
    EXPECT_EQ(quic_auth_line(std::nullopt).size(), 31u);
    EXPECT_EQ(quic_auth_line(std::string()), quic_auth_line(std::nullopt));
    EXPECT_EQ(quic_auth_line("k-123_ABC.x"), "{\"action\":\"auth\",\"api_key\":\"k-123_ABC.x\"}\n");
    EXPECT_EQ(quic_subscribe_line("BRK.B"), "{\"action\":\"subscribe\",\"symbol\":\"BRK.B\"}\n");
    EXPECT_EQ(quic_subscribe_luld_line("AAPL"), "{\"action\":\"subscribe_luld\",\"symbol\":\"AAPL\"}\n");
}

TEST(QuicControlLines, EscapeWhatJsonRequiresAndNothingElse)
{
    EXPECT_EQ(quic_auth_line(R"(a"b\c)"), "{\"action\":\"auth\",\"api_key\":\"a\\\"b\\\\c\"}\n");
    EXPECT_EQ(quic_subscribe_line(std::string("\b\f\n\r\t\x01\x1f", 7)),
              "{\"action\":\"subscribe\",\"symbol\":\"\\b\\f\\n\\r\\t\\u0001\\u001f\"}\n");
    EXPECT_EQ(quic_subscribe_line("caf\xc3\xa9/\x7f"),
              "{\"action\":\"subscribe\",\"symbol\":\"caf\xc3\xa9/\x7f\"}\n");
}
