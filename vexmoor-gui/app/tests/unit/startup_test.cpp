/*
 * Tests how merge_startup_options combines the command line, an optional saved settings file and
 * an optional stored key. A value present in the saved file wins over the command line, even when
 * it is empty. A field the file leaves unset keeps the command line's value. For the key, the
 * stored key comes first, then the file, then the command line. Everything else passes through
 * untouched.
 */
#include "vexmoor/gui/startup.hpp"

#include <gtest/gtest.h>

using namespace vexmoor;
using namespace vexmoor::gui;

namespace {

// Starts from fallback_args and sets each field the tests check, so any change after merging is
// easy to see.
Args command_line()
{
    Args args = fallback_args();
    args.remote = "wss://cli.example/api/ws/l2";
    args.protocol = "ws";
    args.quic_url = "quic://cli.example:4433";
    args.api_key = "cli-key";
    args.symbol = " abat ";
    args.depth = 3;
    args.ibkr_rows = 7;
    args.luld_enabled = true;
    return args;
}

} // namespace

TEST(StartupOptions, SavedValuesWinEvenWhenEmptyAndTheStoredKeyWinsOverAll)
{
    // The file's quic_url is unset, so the command line's value must come through.
    SavedSettings saved{.remote = "", .api_key = "file-key", .protocol = "quic", .quic_url = std::nullopt};
    auto options = merge_startup_options(command_line(), saved, std::string("stored-key"));
    EXPECT_EQ(options.remote, "");
    EXPECT_EQ(options.protocol, "quic");
    EXPECT_EQ(options.quic_url, "quic://cli.example:4433");
    EXPECT_EQ(options.api_key, "stored-key");
}

TEST(StartupOptions, KeyFallsBackToTheFileThenTheCommandLine)
{
    SavedSettings with_key{.api_key = "file-key"};
    // With no stored key, the file's key wins over the command line's.
    EXPECT_EQ(merge_startup_options(command_line(), with_key, std::nullopt).api_key, "file-key");
    // An empty saved file counts as settings, yet its unset key still leaves the command line's
    // key.
    EXPECT_EQ(merge_startup_options(command_line(), SavedSettings{}, std::nullopt).api_key, "cli-key");
    Args no_key = command_line();
    no_key.api_key.reset();
    // With no key anywhere, the result has none.
    EXPECT_EQ(merge_startup_options(no_key, std::nullopt, std::nullopt).api_key, std::nullopt);
}

TEST(StartupOptions, WithoutSavedSettingsEverythingComesFromTheCommandLineUnchanged)
{
    auto options = merge_startup_options(command_line(), std::nullopt, std::nullopt);
    EXPECT_EQ(options.remote, "wss://cli.example/api/ws/l2");
    EXPECT_EQ(options.protocol, "ws");
    EXPECT_EQ(options.quic_url, "quic://cli.example:4433");
    EXPECT_EQ(options.symbol, " abat "); // trimmed and upper-cased only by the set-up hook
    EXPECT_EQ(options.depth, 3u);        // not raised to 10
    EXPECT_EQ(options.ibkr_rows, 7);
    EXPECT_TRUE(options.luld_enabled);
}
