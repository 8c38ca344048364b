// The stored key at start-up, taken by the core as it comes from a real Secret Service
// (gnome-keyring in this program's own D-Bus session): the start-up session waits for it, up to
// its bound when the keyring hangs (stopped with SIGSTOP), and a save waits for it too.
#include "core_harness.hpp"
#include "keyring_session.hpp"
#include "relay_clients.hpp"
#include "vexmoor/gui/key_store.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace vexmoor;
using namespace vexmoor::gui;
using namespace vexmoor::gui::test;
using namespace std::chrono_literals;

namespace {

auto* const keyring = static_cast<KeyringSession*>(testing::AddGlobalTestEnvironment(new KeyringSession));

class StartupKey : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(store_api_key("stored-key").has_value());
        auto relay = relay_sim::WsServer::start(
            {},
            relay_sim::WsScript{
                {{.steps = {relay_sim::WsStep::expect_text(R"({"action":"subscribe","symbol":"ABAT"})")}}}});
        ASSERT_TRUE(relay) << relay.error();
        relay_ = std::move(*relay);
    }

    // Start-up as the program does it: the lookup begun, the settings holding the file's key.
    CoreOptions startup_options(std::optional<std::string> symbol) const
    {
        CoreOptions options = offline_options();
        options.settings.remote = relay_url(*relay_);
        options.settings.api_key = "file-key";
        options.symbol = std::move(symbol);
        options.key_store = std::make_shared<KeyStore>();
        options.pending_key = options.key_store->lookup();
        return options;
    }

    std::string subscribed_target() const
    {
        relay_->wait_until(
            [](const auto& connections) {
                return std::ranges::any_of(connections, [](const auto& c) { return !c.texts().empty(); });
            },
            20s);
        for (const auto& connection : relay_->connections())
            if (!connection.texts().empty())
                return connection.target;
        return "";
    }

    std::unique_ptr<relay_sim::WsServer> relay_;
};

TEST_F(StartupKey, TheStoredKeyWinsAndTheStartUpSessionUsesIt)
{
    CoreHarness core(startup_options("abat"));
    EXPECT_EQ(subscribed_target(), "/api/ws/l2?api_key=stored-key");
    EXPECT_EQ(core.call("get_settings"),
              R"({"remote":")" + relay_url(*relay_) +
                  R"(","api_key":"stored-key","protocol":"ws","quic_url":"quic://127.0.0.1:1"})");
    EXPECT_EQ(core.call("disconnect"), "null");
    wait_for_clients_to_leave(*relay_);
}

TEST_F(StartupKey, AHungKeyStoreHoldsTheStartUpSessionOnlyForItsBound)
{
    std::string target;
    {
        const auto stopped = keyring->stop_keyring();
        CoreHarness core(startup_options("abat"));
        EXPECT_EQ(core.call("get_state").has_value(), true); // the core answers meanwhile
        target = subscribed_target();
        EXPECT_EQ(core.call("disconnect"), "null");
        wait_for_clients_to_leave(*relay_);
    }
    EXPECT_EQ(target, "/api/ws/l2?api_key=file-key");
}

// A key that comes after a save began must not overwrite the one the user saved.
TEST_F(StartupKey, ASaveWaitsForTheStoredKey)
{
    std::future<shell::Settlement> saved;
    std::optional<CoreHarness> core;
    {
        const auto stopped = keyring->stop_keyring();
        core.emplace(startup_options(std::nullopt));
        saved = core->shell().call(
            "save_settings",
            {{"remote", relay_url(*relay_)}, {"apiKey", "typed-key"}, {"protocol", "ws"}, {"quicUrl", "q"}});
        std::this_thread::sleep_for(500ms); // well inside the start-up bound
    }
    ASSERT_EQ(saved.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(saved.get(), "null");
    EXPECT_EQ(core->call("get_settings"), R"({"remote":")" + relay_url(*relay_) +
                                              R"(","api_key":"typed-key","protocol":"ws","quic_url":"q"})");
    EXPECT_EQ(read_stored_api_key(), "typed-key");
}

} // namespace
