// The program's start-up against a real Secret Service (gnome-keyring in this test's own D-Bus
// session) that answers, and one that hangs (the keyring stopped with SIGSTOP): the window comes
// either way, and the stored key is used when it comes in time. Every process started here is
// stopped here, by PID.
#include "keyring_session.hpp"
#include "vexmoor/gui/key_store.hpp"
#include "ws_server.hpp"
#include "x_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexmoor::gui::store_api_key;
using vexmoor::gui::test::KeyringSession;
using vexmoor::test::Child;
using vexmoor::test::e2e_deadline;
using vexmoor::test::eventually;
using vexmoor::test::read_file;
using vexmoor::test::window_titled;
using vexmoor::test::XSession;

namespace {

// The program's path is fixed at build time.
const std::string program = VEXMOOR_GUI_PROGRAM;

// gtest takes ownership of the KeyringSession and sets it up before any test runs. The pointer is
// kept so tests can reach its bus address and stop the keyring.
auto* const keyring = static_cast<KeyringSession*>(testing::AddGlobalTestEnvironment(new KeyringSession));

class ProgramKeyStore : public testing::Test {
protected:
    void SetUp() override
    {
        session_.emplace("vexmoor-key-store-e2e");
        ASSERT_TRUE(session_->ready()) << session_->failure();
        // Each test stores "stored-key" before the program starts, so the start-up read has a key
        // to find.
        ASSERT_TRUE(store_api_key("stored-key").has_value());
        // The scripted relay only waits for the subscribe text. Each connection's upgrade target
        // is recorded, and subscribed_target reads it.
        auto relay = relay_sim::WsServer::start(
            {},
            relay_sim::WsScript{
                {{.steps = {relay_sim::WsStep::expect_text(R"({"action":"subscribe","symbol":"ABAT"})")}}}});
        ASSERT_TRUE(relay) << relay.error();
        relay_ = std::move(*relay);
    }

    void TearDown() override
    {
        program_.reset();
        relay_.reset();
        if (HasFailure())
            session_->keep();
        session_.reset();
    }

    // Starts the program on the test's bus and returns how long its window took to show.
    std::chrono::milliseconds start_and_wait_for_window()
    {
        auto env = session_->app_environment();
        // The program uses the keyring's D-Bus session. NO_COLOR=1 keeps escapes out of stdout, so
        // the plain no_answer line can be found there.
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + keyring->bus_address());
        env.emplace_back("NO_COLOR=1");
        const fs::path dir = session_->root();
        // The time measured covers both starting the program and waiting for its window.
        const auto started = std::chrono::steady_clock::now();
        program_.emplace(
            std::vector<std::string>{program, "ABAT", "--remote",
                                     "ws://127.0.0.1:" + std::to_string(relay_->port()) + "/api/ws/l2"},
            env, Child::Io{.out = dir / "out.txt", .err = dir / "err.txt"});
        EXPECT_TRUE(eventually([] { return !window_titled("Kestrune").empty(); }, e2e_deadline))
            << log_context();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     started);
    }

    // The upgrade target of the program's first subscribed connection.
    std::string subscribed_target() const
    {
        // This waits until some connection has received text, that is, the subscribe. If none does
        // within the deadline, the result is ignored and the loop below returns "".
        relay_->wait_until(
            [](const auto& connections) {
                return std::ranges::any_of(connections, [](const auto& c) { return !c.texts().empty(); });
            },
            e2e_deadline);
        for (const auto& connection : relay_->connections())
            if (!connection.texts().empty())
                return connection.target;
        return "";
    }

    [[nodiscard]] std::string out() const { return read_file(session_->root() / "out.txt"); }
    [[nodiscard]] std::string log_context() const
    {
        return "stdout:\n" + out() + "\nstderr:\n" + read_file(session_->root() / "err.txt");
    }

    std::optional<XSession> session_;
    std::unique_ptr<relay_sim::WsServer> relay_;
    std::optional<Child> program_;
};

const std::string no_answer =
    " WARN vexmoor_gui: The key store did not answer within 3 seconds; going on without the stored API key";

TEST_F(ProgramKeyStore, TheStoredKeyIsReadAtStartUp)
{
    const auto took = start_and_wait_for_window();
    std::printf("window after %lld ms with the key store answering\n", static_cast<long long>(took.count()));
    // The stored key must reach the relay as the api_key query parameter of the upgrade target.
    EXPECT_EQ(subscribed_target(), "/api/ws/l2?api_key=stored-key");
    EXPECT_EQ(out().find(no_answer), std::string::npos) << log_context();
}

TEST_F(ProgramKeyStore, AHungKeyStoreHoldsNeitherTheWindowNorTheStartUpSessionForLong)
{
    // The keyring is stopped before the program starts, so the key read hangs instead of failing.
    const auto stopped = keyring->stop_keyring();
    const auto took = start_and_wait_for_window();
    std::printf("window after %lld ms with the key store hung\n", static_cast<long long>(took.count()));
    EXPECT_TRUE(eventually([&] { return out().find(no_answer) != std::string::npos; }, e2e_deadline))
        << log_context();
    // Without the key, the target carries no query at all.
    EXPECT_EQ(subscribed_target(), "/api/ws/l2");
}

} // namespace
