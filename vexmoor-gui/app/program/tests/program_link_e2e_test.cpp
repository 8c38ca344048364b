// What the window says of the relay link, end to end: the program with its page probe under Xvfb
// against the relay simulator. A relay that cannot be reached, one that answers, and a live
// connection whose packets are then all dropped and later let through again: the relay and the
// program share a network namespace of the test's own, where an iptables rule drops every packet
// (the namespace, and the rule with it, goes with their processes). Every process started here is
// stopped here, by PID.
#include "probe_reports.hpp"
#include "test_ca_namespace.hpp"
#include "tls_test_ca.hpp"
#include "x_session.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unordered_map>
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

// A binary PPM (P6, 8 bits) as ImageMagick writes it.
struct Image {
    int width = 0;
    int height = 0;
    std::string rgb;

    [[nodiscard]] std::uint32_t at(int x, int y) const
    {
        const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (std::size_t(y) * width + x);
        return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
    }
};

std::optional<Image> read_ppm(const fs::path& path)
{
    const auto bytes = read_file(path);
    std::size_t at = 0;
    const auto field = [&]() -> std::string {
        while (at < bytes.size() && (std::isspace(static_cast<unsigned char>(bytes[at])) || bytes[at] == '#'))
            at = bytes[at] == '#' ? bytes.find('\n', at) : at + 1;
        const auto start = at;
        while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at])))
            ++at;
        return bytes.substr(start, at - start);
    };
    if (field() != "P6")
        return std::nullopt;
    Image image;
    image.width = std::stoi(field());
    image.height = std::stoi(field());
    if (field() != "255")
        return std::nullopt;
    image.rgb = bytes.substr(at + 1);
    if (image.rgb.size() != std::size_t(image.width) * image.height * 3)
        return std::nullopt;
    return image;
}

double luminance(std::uint32_t rgb)
{
    const auto linear = [](std::uint32_t c) {
        const double s = c / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(rgb >> 16 & 0xff) + 0.7152 * linear(rgb >> 8 & 0xff) + 0.0722 * linear(rgb & 0xff);
}

double contrast(std::uint32_t a, std::uint32_t b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How far a run's glyphs stand out in the picture: the pixel of its box that differs most from
// the box's commonest colour, its background.
double shown_contrast(const Image& image, int left, int top, int right, int bottom)
{
    std::unordered_map<std::uint32_t, int> counts;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            ++counts[image.at(x, y)];
    const auto background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                                return a.second < b.second;
                            })->first;
    double most = 1;
    for (const auto& [colour, n] : counts)
        most = std::max(most, contrast(colour, background));
    return most;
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

    // The program with its probe: in the relay's network namespace with `isolated`, and, with
    // `trust_test_ca`, in a mount namespace where the system's bundle holds the test CA.
    void start_program(std::vector<std::string> args, bool isolated, bool trust_test_ca = false,
                       const std::vector<std::string>& extra_env = {})
    {
        args.insert(args.begin(), probe);
        if (trust_test_ca) {
            const auto trusting = vexmoor::test::trusting_the_test_ca(dir());
            args.insert(args.begin(), trusting.begin(), trusting.end());
        }
        if (isolated)
            args.insert(args.begin(), {"/usr/bin/nsenter", "--net=" + net_namespace(), "--"});
        auto env = session_->app_environment();
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        program_.emplace(args, env, Child::Io{.out = dir() / "out.txt", .err = dir() / "err.txt"});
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
    if (!can_drop_packets() || !vexmoor::test::mount_namespaces_allowed())
        GTEST_SKIP() << "no network and mount namespaces with iptables here";
    const auto& ca = TlsTestCa::get();
    const auto port = start_relay(
        {"quic", "--demo", "--port", "0", "--cert", ca.server_cert.string(), "--key", ca.server_key.string()},
        true);
    ASSERT_FALSE(port.empty()) << context();
    start_program({"ABAT", "--protocol", "quic", "--quic-url", "quic://127.0.0.1:" + port}, true, true);
    lose_and_regain_the_path("Relay connection lost: timed out: no packets from the peer for 30 s");
}

// What a person sees, not what the style sheet says: at the window's first size with the demo
// market running, every text run of the picture stands out from what is behind it by 4.5:1.
// The runs come from the page, the pixels from the X server; a run that changed while the picture
// was taken is left out. The separators ("|" and the book's line) are rules, not text.
TEST_F(ProgramLink, EveryTextRunReachesItsContrastInTheWindowsPixels)
{
    const auto port = start_relay({"ws", "--demo", "--port", "0", "--rate", "20"}, false);
    ASSERT_FALSE(port.empty()) << context();
    start_program({"ABAT", "--luld-enabled", "--remote", "ws://127.0.0.1:" + port + "/api/ws/l2"}, false,
                  false, {"VEXMOOR_PROBE_TEXT_RUNS=1"});
    const auto filled = [](const nlohmann::json& s) {
        return live(s) && s["trade_rows"].get<int>() >= 12 && s["luld_up"] != "--" && s["runs"].is_array();
    };
    auto before = wait_shown(filled);
    ASSERT_TRUE(filled(before)) << before.dump() << "\n" << context();
    const auto window = vexmoor::test::window_titled("ABAT \xe2\x80\x94 Kestrune");
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(vexmoor::test::size_of(window), std::make_pair(760, 450));

    std::vector<std::string> low;
    std::size_t checked = 0;
    std::size_t inkless = 0;
    // A picture whose runs stayed put while it was taken; the market moves, so a few tries.
    for (int attempt = 0; attempt < 5 && checked < 60; ++attempt) {
        before = wait_shown(filled);
        const fs::path picture = dir() / "window.ppm";
        capture("import -window " + window + " -depth 8 " + picture.string());
        const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        const auto after = wait_shown(
            [&](const nlohmann::json& s) { return filled(s) && s["now"].get<std::int64_t>() > taken; });
        const auto image = read_ppm(picture);
        ASSERT_TRUE(image.has_value()) << "the picture of the window";
        ASSERT_EQ(image->width, 760);
        ASSERT_EQ(image->height, 450);
        low.clear();
        checked = 0;
        inkless = 0;
        for (const auto& run : before["runs"]) {
            if (std::find(after["runs"].begin(), after["runs"].end(), run) == after["runs"].end() ||
                run[0] == "|" || run[0] == "\u2502")
                continue;
            const int left = static_cast<int>(std::ceil(run[1].get<double>()));
            const int top = static_cast<int>(std::ceil(run[2].get<double>()));
            const int right = static_cast<int>(std::floor(run[3].get<double>()));
            const int bottom = static_cast<int>(std::floor(run[4].get<double>()));
            if (right - left < 2 || bottom - top < 2)
                continue;
            const double shown = shown_contrast(*image, left, top, right, bottom);
            // No ink at all: the book moved between two reports and this text was not on screen
            // when the picture was taken (a text the colour of its background is the page tests').
            if (shown < 1.01) {
                ++inkless;
                continue;
            }
            ++checked;
            if (shown < 4.5)
                low.push_back(run.dump() + " " + std::to_string(shown));
        }
    }
    EXPECT_GE(checked, 60u) << "text runs looked at";
    EXPECT_LE(inkless, checked / 10) << "runs not on screen when the picture was taken";
    EXPECT_TRUE(low.empty()) << testing::PrintToString(low);
}
