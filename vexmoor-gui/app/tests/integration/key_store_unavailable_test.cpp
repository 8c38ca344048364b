// The key store when no Secret Service can be reached: the session bus address leads nowhere.
// A process keeps its first bus connection, so this runs apart from the keyring tests.
#include "core_harness.hpp"
#include "home_variable.hpp"
#include "vexmoor/gui/key_store.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace fs = std::filesystem;
using vexmoor::gui::read_stored_api_key;
using vexmoor::gui::store_api_key;
using vexmoor::gui::test::CoreHarness;

namespace {

class NoSessionBus : public testing::Environment {
public:
    void SetUp() override
    {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vexmoor-test-bus", 1);
        ::unsetenv("DISPLAY");
    }
};

const auto* const environment = testing::AddGlobalTestEnvironment(new NoSessionBus);

TEST(KeyStoreUnavailable, ReadIsNoEntry)
{
    EXPECT_EQ(read_stored_api_key(), std::nullopt);
}

TEST(KeyStoreUnavailable, StoreAndRemoveReturnTheStoresError)
{
    for (const std::optional<std::string>& key :
         {std::optional<std::string>("secret-key-value"), std::optional<std::string>(""),
          std::optional<std::string>()}) {
        const auto stored = store_api_key(key);
        ASSERT_FALSE(stored.has_value());
        EXPECT_FALSE(stored.error().empty());
        EXPECT_EQ(stored.error().find("secret-key-value"), std::string::npos) << stored.error();
    }
}

// The file holds the only copy of the key: rewriting it without the key, with the key stored
// nowhere, would lose it. The save fails as a whole instead.
TEST(KeyStoreUnavailable, ASaveLeavesTheFileAsItWasAndReturnsTheStoresError)
{
    std::string pattern = (fs::temp_directory_path() / "no-key-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path home = pattern;
    vexmoor::test::HomeVariable home_variable;
    home_variable.set(home.string());
    const fs::path file = home / ".config" / "brenvolt" / "vexmoor-gui.json";
    const std::string old = R"({"remote": "wss://old", "api_key": "the-only-copy"})";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << old;

    {
        CoreHarness core;
        const auto saved = core.call("save_settings", {{"remote", "wss://new"},
                                                       {"apiKey", "the-only-copy"},
                                                       {"protocol", "ws"},
                                                       {"quicUrl", "quic://h:4433"}});
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), store_api_key("the-only-copy").error());
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
    fs::remove_all(home);
}

} // namespace
