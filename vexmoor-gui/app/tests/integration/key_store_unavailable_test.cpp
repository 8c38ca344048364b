// The key store when no Secret Service can be reached: the session bus address leads nowhere.
// A process keeps its first bus connection, so this runs apart from the keyring tests.
#include "core_harness.hpp"
#include "home_variable.hpp"
#include "vexmoor/gui/key_store.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace fs = std::filesystem;
using vexmoor::gui::CoreOptions;
using vexmoor::gui::read_stored_api_key;
using vexmoor::gui::store_api_key;
using vexmoor::gui::test::CoreHarness;
using vexmoor::gui::test::offline_options;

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

class SaveWithoutKeyStore : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "no-key-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        home_variable_.set(home_.string());
        fs::create_directories(file().parent_path());
    }
    void TearDown() override { fs::remove_all(home_); }

    [[nodiscard]] fs::path file() const { return home_ / ".config" / "brenvolt" / "vexmoor-gui.json"; }
    [[nodiscard]] std::string contents() const
    {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    [[nodiscard]] std::size_t entries() const
    {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()));
    }

    fs::path home_;
    vexmoor::test::HomeVariable home_variable_;
};

// The connection settings are saved whatever the key store does, and the user is told what was
// not. The old file holds the only copy of its key: it stays in the new file.
TEST_F(SaveWithoutKeyStore, TheFileIsSavedKeepingAKeyTheOldFileHeldAndTheNoticeSaysWhy)
{
    std::ofstream(file(), std::ios::binary) << R"({"remote": "wss://old", "api_key": "the-only-copy"})";
    CoreHarness core;
    const auto saved = core.call("save_settings", {{"remote", "wss://new"},
                                                   {"apiKey", "a-new-key"},
                                                   {"protocol", "quic"},
                                                   {"quicUrl", "quic://h:4433"}});
    const std::string notice =
        "Settings saved, but the API key could not be stored: " + store_api_key("a-new-key").error();
    EXPECT_EQ(saved, nlohmann::json(notice).dump());
    EXPECT_EQ(contents(), "{\n  \"remote\": \"wss://new\",\n  \"protocol\": \"quic\",\n"
                          "  \"quic_url\": \"quic://h:4433\",\n  \"api_key\": \"the-only-copy\"\n}");
    EXPECT_EQ(entries(), 1u);
    // This run goes on with the key typed.
    EXPECT_EQ(core.call("get_settings"),
              R"({"remote":"wss://new","api_key":"a-new-key","protocol":"quic","quic_url":"quic://h:4433"})");

    // A file without a key gets none.
    std::ofstream(file(), std::ios::binary) << R"({"remote": "wss://old"})";
    EXPECT_EQ(
        core.call("save_settings",
                  {{"remote", "wss://new"}, {"apiKey", "a-new-key"}, {"protocol", "ws"}, {"quicUrl", "q"}}),
        nlohmann::json(notice).dump());
    EXPECT_EQ(contents(),
              "{\n  \"remote\": \"wss://new\",\n  \"protocol\": \"ws\",\n  \"quic_url\": \"q\"\n}");
}

// No key typed: a store known to hold none is not needed, one that may hold a key is asked to
// remove it, and its failure is told.
TEST_F(SaveWithoutKeyStore, NoKeyTypedNeedsTheKeyStoreOnlyWhenItMayHoldOne)
{
    const std::string written =
        "{\n  \"remote\": \"wss://new\",\n  \"protocol\": \"ws\",\n  \"quic_url\": \"q\"\n}";
    const nlohmann::json args = {
        {"remote", "wss://new"}, {"apiKey", ""}, {"protocol", "ws"}, {"quicUrl", "q"}};
    {
        CoreOptions options = offline_options();
        options.key_entry = vexmoor::gui::KeyEntry::none;
        CoreHarness core(options);
        EXPECT_EQ(core.call("save_settings", args), "null");
        EXPECT_EQ(core.call("save_settings", args), "null");
        EXPECT_EQ(contents(), written);
    }
    fs::remove(file());
    CoreOptions options = offline_options();
    options.key_entry = vexmoor::gui::KeyEntry::unknown;
    CoreHarness core(options);
    EXPECT_EQ(core.call("save_settings", args),
              nlohmann::json("Settings saved, but the API key could not be stored: " +
                             store_api_key(std::nullopt).error())
                  .dump());
    EXPECT_EQ(contents(), written);
}

} // namespace
