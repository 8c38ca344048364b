// The key store against a real Secret Service: gnome-keyring in a private D-Bus session that this
// test process starts for itself and joins, with a fresh HOME and XDG_RUNTIME_DIR.
#include "vexmoor_gui/key_store.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using vexmoor::gui::read_stored_api_key;
using vexmoor::gui::store_api_key;

namespace {

// dbus-run-session keeps its bus for as long as its command runs; the command unlocks a keyring
// for the session, prints the bus address and then waits for our end of its stdin to close.
constexpr const char* session_script =
    "printf %s some-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1\n"
    "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"\n"
    "exec cat >/dev/null\n";

class KeyringSession : public testing::Environment {
public:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "keyring-session-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

        int to_child[2];
        int from_child[2];
        ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        const char* argv[] = {"dbus-run-session", "--", "/bin/sh", "-c", session_script, nullptr};
        const int spawned = ::posix_spawnp(&session_, "dbus-run-session", &actions, nullptr,
                                           const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        hold_ = to_child[1];
        ASSERT_EQ(spawned, 0) << "dbus-run-session: " << std::strerror(spawned);

        std::string address;
        char c = 0;
        pollfd wait{from_child[0], POLLIN, 0};
        while (::poll(&wait, 1, 30'000) == 1 && ::read(from_child[0], &c, 1) == 1 && c != '\n')
            address += c;
        ::close(from_child[0]);
        ASSERT_TRUE(address.starts_with("unix:")) << "no session bus address: '" << address << "'";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }

    void TearDown() override
    {
        if (hold_ >= 0)
            ::close(hold_); // the session's command ends, and dbus-run-session ends the bus with it
        if (session_ > 0) {
            int status = 0;
            for (int tries = 0; tries < 100 && ::waitpid(session_, &status, WNOHANG) == 0; ++tries)
                ::usleep(50'000);
            if (::waitpid(session_, &status, WNOHANG) == 0) {
                ::kill(session_, SIGTERM);
                ::waitpid(session_, &status, 0);
            }
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

private:
    fs::path root_;
    pid_t session_ = -1;
    int hold_ = -1;
};

const auto* const session = testing::AddGlobalTestEnvironment(new KeyringSession);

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
