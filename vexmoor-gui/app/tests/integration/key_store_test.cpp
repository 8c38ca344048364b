// The key store against a real Secret Service: gnome-keyring in a private D-Bus session that this
// test process starts for itself and joins, with a fresh HOME and XDG_RUNTIME_DIR.
#include "keyring_session.hpp"
#include "vexmoor/gui/key_store.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

using vexmoor::gui::read_stored_api_key;
using vexmoor::gui::store_api_key;

namespace {

const auto* const session = testing::AddGlobalTestEnvironment(new vexmoor::gui::test::KeyringSession);

// How many entries the Secret Service holds under our entry's name, asked over D-Bus directly.
int entries_in_store()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return -1;
    }
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "com.brenvolt.vexmoor");
    g_variant_builder_add(&attributes, "{ss}", "service", "vexmoor-gui");
    g_variant_builder_add(&attributes, "{ss}", "user", "api_key");
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return -1;
    }
    GVariant* unlocked = g_variant_get_child_value(reply, 0);
    GVariant* locked = g_variant_get_child_value(reply, 1);
    const int count = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(reply);
    return count;
}

// The error text of a failed store, or "" on success.
std::string failure(const std::expected<void, std::string>& result)
{
    return result ? "" : result.error();
}

class KeyStore : public testing::Test {
protected:
    // Tests share one session when the binary runs them all in one process.
    void SetUp() override { ASSERT_EQ(failure(store_api_key(std::nullopt)), ""); }
};

TEST_F(KeyStore, NoEntryReadsAsNone)
{
    EXPECT_EQ(read_stored_api_key(), std::nullopt);
}

TEST_F(KeyStore, StoreReplacesTheOneEntry)
{
    ASSERT_EQ(failure(store_api_key("first-key")), "");
    EXPECT_EQ(read_stored_api_key(), "first-key");
    ASSERT_EQ(failure(store_api_key("second-key")), "");
    EXPECT_EQ(read_stored_api_key(), "second-key");
    EXPECT_EQ(entries_in_store(), 1);
}

TEST_F(KeyStore, EmptyOrAbsentKeyRemovesTheEntry)
{
    ASSERT_TRUE(store_api_key("k").has_value());
    EXPECT_TRUE(store_api_key("").has_value());
    EXPECT_EQ(read_stored_api_key(), std::nullopt);
    EXPECT_EQ(entries_in_store(), 0);
    // Removing what is not there succeeds, however often.
    EXPECT_TRUE(store_api_key("").has_value());
    EXPECT_TRUE(store_api_key(std::nullopt).has_value());
    ASSERT_TRUE(store_api_key("k").has_value());
    EXPECT_TRUE(store_api_key(std::nullopt).has_value());
    EXPECT_EQ(read_stored_api_key(), std::nullopt);
}

TEST_F(KeyStore, KeepsEveryByteOfTheKey)
{
    const std::string keys[] = {std::string("a\0b", 3), "\xc3\xa9\xf0\x9f\x98\x80 \"'\\\n",
                                std::string(4096, 'k')};
    for (const auto& key : keys) {
        ASSERT_TRUE(store_api_key(key).has_value());
        EXPECT_EQ(read_stored_api_key(), key);
    }
}

} // namespace
