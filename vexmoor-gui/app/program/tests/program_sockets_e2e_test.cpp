// The program's relay socket, end to end: WebKit starts its helper processes after the start-up
// session has dialled, and none of them may inherit the socket; after Disconnect the connection
// ends and the program goes idle, also when the relay never reads again and keeps sending.
// Every process started here is stopped here, by PID.
#include "process_table.hpp"
#include "x_session.hpp"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexmoor::test::capture;
using vexmoor::test::Child;
using vexmoor::test::descendants;
using vexmoor::test::eventually;
using vexmoor::test::process_stat;
using vexmoor::test::read_file;
using vexmoor::test::read_proc;
using vexmoor::test::window_titled;
using vexmoor::test::XSession;

namespace {

const std::string program = VEXMOOR_GUI_PROGRAM;
const std::string relay_sim = VEXMOOR_RELAY_SIM;

// Loaded CI machines start WebKit slowly: every wait is generous.
constexpr auto patience = 60s;

// The names in a folder under /proc, as far as it can be read before its process goes.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

// The socket inodes of TCP connections (any state but LISTEN) with `port` at one end.
std::set<std::string> connections_on_port(std::uint16_t port, bool established_only = false)
{
    char hex_port[8];
    std::snprintf(hex_port, sizeof hex_port, ":%04X", port);
    std::set<std::string> inodes;
    std::istringstream table(read_proc("/proc/net/tcp"));
    std::string line;
    std::getline(table, line); // header
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const bool ours = local.ends_with(hex_port) || remote.ends_with(hex_port);
        if (!ours || state == "0A" || inode == "0" || (established_only && state != "01"))
            continue;
        inodes.insert(inode);
    }
    return inodes;
}

// A process's sockets: inode, and whether its descriptor is close-on-exec.
std::map<std::string, bool> sockets_of(pid_t pid)
{
    std::map<std::string, bool> sockets;
    const fs::path process = "/proc/" + std::to_string(pid);
    for (const auto& name : names_in(process / "fd")) {
        std::error_code ec;
        const auto target = fs::read_symlink(process / "fd" / name, ec).string();
        if (ec || !target.starts_with("socket:["))
            continue;
        const auto info = read_proc(process / "fdinfo" / name);
        const auto at = info.find("flags:");
        const long flags = at == std::string::npos ? 0 : std::strtol(info.c_str() + at + 6, nullptr, 8);
        sockets[target.substr(8, target.size() - 9)] = (flags & O_CLOEXEC) != 0;
    }
    return sockets;
}

// Watches, until stopped, which processes hold a connection to the relay's port.
class SocketWatch {
public:
    SocketWatch(pid_t program, std::uint16_t port)
        : thread_([this, program, port] {
              while (!done_) {
                  look(program, port);
                  std::this_thread::sleep_for(50ms);
              }
          })
    {}
    ~SocketWatch() { stop(); }

    void stop()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    [[nodiscard]] bool program_held_it() const { return program_held_; }
    // The program's descriptor lacked close-on-exec at some look: a child started then would
    // have inherited it, however the start-up happened to be timed this run.
    [[nodiscard]] bool inheritable() const { return inheritable_; }
    [[nodiscard]] std::size_t most_children() const { return most_children_; }
    [[nodiscard]] std::set<std::string> others() const
    {
        std::lock_guard lock(mutex_);
        return others_;
    }

private:
    void look(pid_t program, std::uint16_t port)
    {
        const auto relay = connections_on_port(port);
        if (relay.empty())
            return;
        for (const auto& [inode, close_on_exec] : sockets_of(program))
            if (relay.contains(inode)) {
                program_held_ = true;
                inheritable_ = inheritable_ || !close_on_exec;
            }
        const auto children = descendants(program);
        most_children_ = std::max(most_children_.load(), children.size());
        for (const pid_t child : children)
            for (const auto& [inode, close_on_exec] : sockets_of(child))
                if (relay.contains(inode)) {
                    std::lock_guard lock(mutex_);
                    auto name = read_proc("/proc/" + std::to_string(child) + "/comm");
                    name.erase(name.find_last_not_of('\n') + 1);
                    others_.insert(name + " (pid " + std::to_string(child) + ") holds socket " + inode);
                }
    }

    std::atomic<bool> done_ = false;
    std::atomic<bool> program_held_ = false;
    std::atomic<bool> inheritable_ = false;
    std::atomic<std::size_t> most_children_ = 0;
    mutable std::mutex mutex_;
    std::set<std::string> others_;
    std::thread thread_;
};

// CPU time of a process, user and system, in seconds.
double cpu_seconds(pid_t pid)
{
    const auto stat = process_stat(pid);
    if (!stat)
        return 0;
    return static_cast<double>(stat->cpu_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace

TEST(ProgramSockets, NoChildHoldsTheRelaySocketAndDisconnectLeavesTheProgramIdle)
{
    XSession session("vexmoor-sockets-e2e");
    ASSERT_TRUE(session.ready()) << session.failure();
    const fs::path dir = session.root();
    // A relay that reads the subscribe frame and nothing more: it never answers the Close and
    // sends on until the connection fails.
    Child relay({relay_sim, "ws", "--demo", "--rate", "200", "--stop-reading", "--port", "0"}, {},
                Child::Io{.out = dir / "relay.out", .err = dir / "relay.err"});
    ASSERT_TRUE(
        eventually([&] { return read_file(dir / "relay.out").find('\n') != std::string::npos; }, patience));
    const auto relay_out = read_file(dir / "relay.out");
    const auto port = static_cast<std::uint16_t>(std::stoi(relay_out.substr(0, relay_out.find('\n'))));

    Child gui({program, "ABAT", "--remote", "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2"},
              session.app_environment(), Child::Io{.out = dir / "out.txt", .err = dir / "err.txt"});
    SocketWatch watch(gui.pid(), port);
    auto out = [&] { return read_file(dir / "out.txt"); };
    auto logged = [&](const std::string& text) {
        return eventually([&] { return out().find(text) != std::string::npos; }, patience);
    };
    auto context = [&] { return "stdout:\n" + out() + "\nstderr:\n" + read_file(dir / "err.txt"); };

    std::string window;
    ASSERT_TRUE(
        eventually([&] { return !(window = window_titled("ABAT \xe2\x80\x94 Kestrune")).empty(); }, patience))
        << context();
    ASSERT_TRUE(logged("L2 WS connected, subscribed to ABAT")) << context();
    // The web and network processes have started, and have been looked at for a while.
    ASSERT_TRUE(eventually([&] { return watch.most_children() >= 2; }, patience)) << context();
    std::this_thread::sleep_for(2s);

    // The page has taken the start-up session's connection once the status dot beside the button
    // is green (the bids' colour; the symbol field, whose focus border has it too, is left of the
    // crop). Before that the button still says Connect, and a press would connect again.
    auto page_shows_connected = [&] {
        return capture("import -window " + window + " -crop 300x44+100+0 +repage -depth 8 txt:-")
                   .find("#00C850") != std::string::npos;
    };
    ASSERT_TRUE(eventually(page_shows_connected, patience)) << context();

    // Disconnect as a user does: focus the symbol field, tab to the button beside it, press it.
    // One xdotool call per step: each call is bounded, and on a loaded machine the whole chain in
    // one call can outlast the bound and be cut off before the key that presses the button.
    for (const auto& step :
         {"windowactivate --sync " + window, "mousemove --window " + window + " 30 20 click 1",
          std::string("key Tab"), std::string("key Return")}) {
        capture("xdotool " + step);
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(logged("L2 WS task: shutdown signal for ABAT, closing")) << context();
    ASSERT_TRUE(logged("LULD WS disconnected")) << context();
    // The Close is never answered: after the bounded wait the connection ends for good.
    EXPECT_TRUE(eventually([&] { return connections_on_port(port, true).empty(); }, patience))
        << "the relay's connection is still established after Disconnect";
    watch.stop();
    EXPECT_TRUE(watch.program_held_it());
    EXPECT_FALSE(watch.inheritable());
    EXPECT_EQ(watch.others(), std::set<std::string>{});

    // Idle, once the page has taken what was queued for it: no reads, no wake-ups from a
    // connection that is gone.
    std::this_thread::sleep_for(3s);
    const double before = cpu_seconds(gui.pid());
    std::this_thread::sleep_for(3s);
    const double busy = (cpu_seconds(gui.pid()) - before) / 3.0;
    EXPECT_LT(busy, 0.10) << "the program used " << busy * 100 << " % of a core after Disconnect";
    if (HasFailure())
        session.keep();
}
