// The key store when no Secret Service can be reached: the session bus address leads nowhere.
// A process keeps its first bus connection, so this runs apart from the keyring tests.
#include "vexmoor_gui/key_store.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

using vexmoor::gui::read_stored_api_key;
using vexmoor::gui::store_api_key;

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

} // namespace
