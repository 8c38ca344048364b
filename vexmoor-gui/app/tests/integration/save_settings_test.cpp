// save_settings end to end: the settings file under HOME, the key in a real Secret Service
// (gnome-keyring in this program's own D-Bus session), and the running session restarted on the
// new relay URL.
#include "core_harness.hpp"
#include "keyring_session.hpp"
#include "relay_clients.hpp"
#include "vexmoor/gui/key_store.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>

using namespace vexmoor;
using namespace vexmoor::gui;
using namespace vexmoor::gui::test;
using namespace std::chrono_literals;
using relay_sim::WsStep;

namespace {

// Registers the keyring session as a global gtest environment, which gtest then owns. Its SetUp
// runs before any test here, so HOME, the bus address and the stored key all belong to that
// throwaway session.
auto* const keyring = static_cast<KeyringSession*>(testing::AddGlobalTestEnvironment(new KeyringSession));

// Connections are made with "abat", but the relay expects ABAT, so this also checks that the core
// upper-cases the symbol.
const std::string subscribe_abat = R"({"action":"subscribe","symbol":"ABAT"})";

// Scripts a connection that waits for the ABAT subscription and sends nothing back. A start that
// fails is recorded as a test failure and yields null, so callers must check the pointer.
std::unique_ptr<relay_sim::WsServer> start_relay()
{
    auto server = relay_sim::WsServer::start(
        {}, relay_sim::WsScript{{{.steps = {WsStep::expect_text(subscribe_abat)}}}});
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
}

// Reads the file in binary, so the comparisons check its exact bytes, including that it has no
// trailing newline.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The upgrade targets of the subscribed connections, once there are `count` of them.
std::vector<std::string> subscribed_targets(const relay_sim::WsServer& relay, std::size_t count)
{
    // The result of wait_until is ignored. On a time-out the targets found so far are still
    // returned, and the caller's EXPECT reports the mismatch. Only connections that have received
    // text count, so a dial that never subscribed does not shift the list.
    relay.wait_until(
        [&](const auto& connections) {
            return std::ranges::count_if(connections, [](const auto& c) { return !c.texts().empty(); }) >=
                   static_cast<std::ptrdiff_t>(count);
        },
        10s);
    std::vector<std::string> targets;
    for (const auto& connection : relay.connections())
        if (!connection.texts().empty())
            targets.push_back(connection.target);
    return targets;
}

} // namespace

TEST(SaveSettings, WritesTheFileAndTheKeyStoreThenRestartsTheSessionOnTheNewRelay)
{
    // Two relays, so a restart can be seen moving from the first to the second.
    auto first = start_relay();
    auto second = start_relay();
    ASSERT_TRUE(first && second);
    CoreOptions options = offline_options();
    options.settings.remote = relay_url(*first);
    CoreHarness core(options);
    EXPECT_EQ(core.call("connect", {{"symbol", "abat"}, {"depth", 10}}), "null");
    // No key is set yet, so the target is the bare path.
    ASSERT_EQ(subscribed_targets(*first, 1), (std::vector<std::string>{"/api/ws/l2"}));

    // The remote already has a query that contains quotes. This checks that the file escapes them
    // and that the key is joined with & rather than ?.
    const std::string remote = relay_url(*second) + "?v=\"2\"";
    EXPECT_EQ(
        core.call("save_settings",
                  {{"remote", remote}, {"apiKey", "k y&"}, {"protocol", "ws"}, {"quicUrl", "quic://h:4433"}}),
        "null");
    // The key is not in the file. Only remote, protocol and quic_url are written, indented by two
    // spaces, with the quotes in the URL escaped as \" and no trailing newline.
    EXPECT_EQ(read_file(keyring->home() / ".config" / "brenvolt" / "vexmoor-gui.json"),
              "{\n  \"remote\": \"" + relay_url(*second) +
                  "?v=\\\"2\\\"\",\n  \"protocol\": \"ws\",\n"
                  "  \"quic_url\": \"quic://h:4433\"\n}");
    EXPECT_EQ(read_stored_api_key(), "k y&");
    // The key is percent-encoded (space to %20, & to %26) and appended after the existing query.
    EXPECT_EQ(subscribed_targets(*second, 1),
              (std::vector<std::string>{"/api/ws/l2?v=\"2\"&api_key=k%20y%26"}));
    wait_for_clients_to_leave(*first);
    // Two statuses: the first connect and the restart onto the second relay.
    EXPECT_EQ(core.payloads("connection-status").size(), 2u);
    // get_settings reports the key under api_key, together with the other fields.
    EXPECT_EQ(core.call("get_settings"),
              R"({"remote":")" + relay_url(*second) +
                  R"(?v=\"2\"","api_key":"k y&","protocol":"ws","quic_url":"quic://h:4433"})");

    // An empty key is no key: the entry goes, and the next session's URL carries none.
    EXPECT_EQ(core.call("save_settings", {{"remote", relay_url(*second)},
                                          {"apiKey", ""},
                                          {"protocol", "ws"},
                                          {"quicUrl", "quic://h:4433"}}),
              "null");
    // The empty key removed the Secret Service entry, so the lookup finds nothing.
    EXPECT_EQ(read_stored_api_key(), std::nullopt);
    // The second subscribed connection to this relay carries no api_key parameter.
    EXPECT_EQ(subscribed_targets(*second, 2).back(), "/api/ws/l2");
    EXPECT_EQ(core.payloads("connection-status").size(), 3u);

    // Disconnecting and waiting here ensures that no client is still talking to the relay when the
    // test ends.
    EXPECT_EQ(core.call("disconnect"), "null");
    wait_for_clients_to_leave(*second);
}

// Everything that stops the file is found before the key store is touched: the stored key stays.
TEST(SaveSettings, AFileThatCannotBeWrittenIsReportedAndTheKeyStoreIsUntouched)
{
    // A key stored beforehand; each failing save must leave it in place.
    ASSERT_TRUE(store_api_key("old-key").has_value());
    // Kept so that HOME can be restored after the loop, since each case points HOME elsewhere
    // before building its core.
    const std::string home = keyring->home().string();
    const auto blocker = keyring->home() / "not-a-folder";
    // A regular file used as HOME, so .config cannot be created under it (ENOTDIR).
    std::ofstream(blocker) << "x";
    const auto folder_home = keyring->home() / "folder-home";
    // A directory sits where the settings file should be, so opening it for writing fails
    // (EISDIR).
    std::filesystem::create_directories(folder_home / ".config" / "brenvolt" / "vexmoor-gui.json");
    struct Case {
        std::filesystem::path home;
        std::string error;
    };
    const Case cases[] = {
        {blocker, "Not a directory (os error 20)"}, // the settings folder cannot be made
        {folder_home, "Is a directory (os error 21)"},
    };
    // HOME is set before the core is built, because the settings path is taken from HOME.
    for (const auto& c : cases) {
        ::setenv("HOME", c.home.c_str(), 1);
        CoreHarness core;
        EXPECT_EQ(core.call("connect", {{"symbol", "abat"}, {"depth", 10}}), "null");
        // The OS error comes back as a failed settlement carrying its text.
        EXPECT_EQ(core.call("save_settings",
                            {{"remote", "ws://r"}, {"apiKey", "new"}, {"protocol", "ws"}, {"quicUrl", "q"}}),
                  std::unexpected(c.error));
        // The settings held in memory already have the new values, including the key, even though
        // the file was not written.
        EXPECT_EQ(core.call("get_settings"),
                  R"({"remote":"ws://r","api_key":"new","protocol":"ws","quic_url":"q"})");
        // Only the connect's status is present.
        EXPECT_EQ(core.payloads("connection-status").size(), 1u) << "nothing restarts";
        EXPECT_EQ(read_stored_api_key(), "old-key") << c.home;
    }
    ::setenv("HOME", home.c_str(), 1);
}

// A hung key store (the keyring stopped): the save ends after its bound with the file saved, and
// the store call it gave up on still lands, before the next save's.
TEST(SaveSettings, AHungKeyStoreDelaysASaveOnlyByItsBound)
{
    const auto file = keyring->home() / ".config" / "brenvolt" / "vexmoor-gui.json";
    CoreHarness core;
    shell::Settlement saved;
    {
        const auto stopped = keyring->stop_keyring();
        // The call waits up to 20 s. The save stops waiting for the store after 10 s and settles
        // successfully with a message.
        saved = core.call(
            "save_settings",
            {{"remote", "ws://hung"}, {"apiKey", "late-key"}, {"protocol", "ws"}, {"quicUrl", "q"}});
    }
    // The settlement is a JSON-encoded string, so the expected value is dumped JSON, quotes
    // included.
    EXPECT_EQ(saved, nlohmann::json("Settings saved, but the API key could not be stored: "
                                    "the Secret Service did not answer within 10 seconds")
                         .dump());
    // The file was written even though the key store never answered.
    EXPECT_EQ(read_file(file),
              "{\n  \"remote\": \"ws://hung\",\n  \"protocol\": \"ws\",\n  \"quic_url\": \"q\"\n}");
    // This runs after the guard's scope has ended, so the keyring has been resumed with SIGCONT.
    EXPECT_EQ(
        core.call("save_settings",
                  {{"remote", "ws://next"}, {"apiKey", "next-key"}, {"protocol", "ws"}, {"quicUrl", "q"}}),
        "null");
    // next-key is the final value, so the abandoned late-key call landed before this save's call,
    // not after it.
    EXPECT_EQ(read_stored_api_key(), "next-key");
}
