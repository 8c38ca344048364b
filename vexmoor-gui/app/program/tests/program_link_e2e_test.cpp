// What the window says of the relay link, end to end: the program with its page probe under Xvfb
// against the relay simulator. A relay that cannot be reached, one that answers, and a live
// connection whose packets are then all dropped and later let through again: the relay and the
// program share a network namespace of the test's own, where an iptables rule drops every packet
// (the namespace, and the rule with it, goes with their processes). Every process started here is
// stopped here, by PID.
#include "probe_reports.hpp"
#include "tls_test_ca.hpp"
#include "x_session.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexmoor::test::capture;
using vexmoor::test::Child;
using vexmoor::test::e2e_deadline;
using vexmoor::test::eventually;
using vexmoor::test::last_probe_report;
using vexmoor::test::read_file;
using vexmoor::test::TlsTestCa;
using vexmoor::test::XSession;

namespace {

const std::string probe = VEXMOOR_GUI_PROBE;
const std::string relay_sim = VEXMOOR_RELAY_SIM;
const fs::path system_bundle = "/etc/ssl/certs/ca-certificates.crt";

// A loopback TCP port that nothing listens on.
std::uint16_t closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

class ProgramLink : public testing::Test {
protected:
    void SetUp() override
    {
        session_.emplace("vexmoor-link-e2e");
        ASSERT_TRUE(session_->ready()) << session_->failure();
    }

    void TearDown() override
    {
        program_.reset();
        relay_.reset();
        if (HasFailure())
            session_->keep();
        session_.reset();
    }

    [[nodiscard]] fs::path dir() const { return session_->root(); }
    [[nodiscard]] std::string out() const { return read_file(dir() / "out.txt"); }
    [[nodiscard]] std::string context() const
    {
        return "stdout:\n" + out() + "\nrelay:\n" + read_file(dir() / "relay.err");
    }

    // The relay simulator; in a network namespace of its own with `isolated`. Its first output
    // line is its port.
    std::string start_relay(std::vector<std::string> args, bool isolated)
    {
        args.insert(args.begin(), relay_sim);
        if (isolated)
            args.insert(args.begin(), {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c",
                                       "ip link set lo up && exec \"$0\" \"$@\""});
        const fs::path out = dir() / "relay.out";
        relay_.emplace(args, std::vector<std::string>{}, Child::Io{.out = out, .err = dir() / "relay.err"});
        if (!eventually([&] { return read_file(out).find('\n') != std::string::npos; }, e2e_deadline))
            return {};
        const auto text = read_file(out);
        return text.substr(0, text.find('\n'));
    }

    // The program with its probe: in the relay's network namespace with `isolated`, and, with a
    // `bundle`, in a mount namespace where that bundle (holding the test CA) is the system's.
    void start_program(std::vector<std::string> args, bool isolated, const fs::path& bundle = {})
    {
        args.insert(args.begin(), probe);
        if (!bundle.empty())
            args.insert(args.begin(), {"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c",
                                       "mount --bind \"$0\" " + system_bundle.string() + " && exec \"$@\"",
                                       bundle.string()});
        if (isolated)
            args.insert(args.begin(), {"/usr/bin/nsenter", "--net=" + net_namespace(), "--"});
        program_.emplace(args, session_->app_environment(),
                         Child::Io{.out = dir() / "out.txt", .err = dir() / "err.txt"});
    }

    [[nodiscard]] std::string net_namespace() const
    {
        return "/proc/" + std::to_string(relay_->pid()) + "/ns/net";
    }

    // Every packet in the relay's namespace dropped, or let through again.
    bool drop_packets(bool drop)
    {
        const std::string rule = drop ? "-A" : "-D";
        return capture("nsenter --net=" + net_namespace() + " -- iptables " + rule +
                       " INPUT -j DROP; echo rc=$?")
                   .find("rc=0") != std::string::npos;
    }

    // Waits for a probe report that passes `check`; the last report seen.
    nlohmann::json wait_shown(const std::function<bool(const nlohmann::json&)>& check,
                              std::chrono::milliseconds limit = e2e_deadline)
    {
        nlohmann::json shown;
        eventually(
            [&] {
                shown = last_probe_report(read_file(dir() / "err.txt"));
                return shown.is_object() && check(shown);
            },
            limit);
        return shown;
    }

    static bool live(const nlohmann::json& shown)
    {
        return shown["status_dot"] == "connected" && shown["stale"] == false && shown["book_rows"] != 0;
    }

    // Drops the live session's packets: the window shows the link down within 35 s, with the
    // data dimmed; let through again, the link is live and the data fresh.
    void lose_and_regain_the_path(const std::string& lost)
    {
        auto shown = wait_shown(live);
        ASSERT_TRUE(live(shown)) << shown.dump() << "\n" << context();
        ASSERT_TRUE(drop_packets(true)) << "iptables in the test's namespace";
        const auto dropped = std::chrono::steady_clock::now();
        const auto is_down = [&](const nlohmann::json& s) {
            return s["status_dot"] == "down" && s["status"].get<std::string>().starts_with(lost);
        };
        shown = wait_shown(is_down, 60s);
        const auto noticed = std::chrono::steady_clock::now() - dropped;
        RecordProperty(
            "dead_path_noticed_ms",
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()));
        ASSERT_TRUE(is_down(shown)) << shown.dump() << "\n" << context();
        EXPECT_LT(noticed, 35s);
        EXPECT_EQ(shown["stale"], true);
        EXPECT_NE(shown["updates"].get<std::string>().find(" \u00b7 last data "), std::string::npos)
            << shown.dump();

        ASSERT_TRUE(drop_packets(false));
        shown = wait_shown(live);
        EXPECT_TRUE(live(shown)) << shown.dump() << "\n" << context();
    }

    // Network namespaces and iptables in them, as root.
    static bool can_drop_packets()
    {
        return capture("unshare --net -- sh -c 'iptables -A INPUT -j DROP'; echo rc=$?").find("rc=0") !=
               std::string::npos;
    }

    std::optional<XSession> session_;
    std::optional<Child> relay_;
    std::optional<Child> program_;
};

} // namespace

TEST_F(ProgramLink, AnUnreachableRelayIsSaidToBeSoWithinOneTry)
{
    const std::string url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/api/ws/l2";
    start_program({"ABAT", "--remote", url}, false);
    // The client tries from start-up on, the page shows what it hears once it has loaded: by the
    // next try at the latest.
    ASSERT_TRUE(wait_shown([](const nlohmann::json&) { return true; }).is_object()) << context();
    const auto tries_before = count_of(out(), "L2 WS connect failed");
    const auto down = [](const nlohmann::json& s) {
        return s["status_dot"] == "down" &&
               s["status"] == "Relay unreachable: Connection refused, retrying in 5 s";
    };
    const auto shown = wait_shown(down);
    ASSERT_TRUE(down(shown)) << shown.dump() << "\n" << context();
    EXPECT_LE(count_of(out(), "L2 WS connect failed"), tries_before + 1);
    EXPECT_NE(shown["hint"].get<std::string>().find("connection settings"), std::string::npos)
        << shown.dump();
    for (const auto& report : vexmoor::test::probe_reports(read_file(dir() / "err.txt")))
        EXPECT_NE(report["status_dot"], "connected") << report.dump();
}

TEST_F(ProgramLink, AnAnsweringRelayIsLive)
{
    const auto port = start_relay({"ws", "--demo", "--port", "0"}, false);
    ASSERT_FALSE(port.empty()) << context();
    const auto started = std::chrono::steady_clock::now();
    start_program({"ABAT", "--remote", "ws://127.0.0.1:" + port + "/api/ws/l2"}, false);
    const auto shown = wait_shown(live);
    RecordProperty("start_to_live_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - started)
                                                          .count()));
    ASSERT_TRUE(live(shown)) << shown.dump() << "\n" << context();
    // The transport's name, or the symbol when the page learnt of the session from get_state.
    EXPECT_TRUE(shown["status"] == "WebSocket" || shown["status"] == "ABAT") << shown.dump();
    EXPECT_TRUE(shown["hint"].is_null());
}

TEST_F(ProgramLink, ADeadWebSocketPathIsNoticedAndTheLinkComesBack)
{
    if (!can_drop_packets())
        GTEST_SKIP() << "no network namespace with iptables here";
    const auto port = start_relay({"ws", "--demo", "--port", "0"}, true);
    ASSERT_FALSE(port.empty()) << context();
    start_program({"ABAT", "--remote", "ws://127.0.0.1:" + port + "/api/ws/l2"}, true);
    lose_and_regain_the_path("Relay connection lost: Connection timed out");
}

TEST_F(ProgramLink, ADeadQuicPathIsNoticedAndTheLinkComesBack)
{
    if (!can_drop_packets() ||
        capture("unshare --mount -- true; echo rc=$?").find("rc=0") == std::string::npos)
        GTEST_SKIP() << "no network and mount namespaces with iptables here";
    const auto& ca = TlsTestCa::get();
    const fs::path bundle = dir() / "bundle.pem";
    std::ofstream(bundle) << (fs::exists(system_bundle) ? read_file(system_bundle) : "") << ca.ca_pem;
    const auto port = start_relay(
        {"quic", "--demo", "--port", "0", "--cert", ca.server_cert.string(), "--key", ca.server_key.string()},
        true);
    ASSERT_FALSE(port.empty()) << context();
    start_program({"ABAT", "--protocol", "quic", "--quic-url", "quic://127.0.0.1:" + port}, true, bundle);
    lose_and_regain_the_path("Relay connection lost: timed out: no packets from the peer for 30 s");
}
