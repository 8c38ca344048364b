// The program itself, end to end: its command line and exit codes, its window under Xvfb, its
// log lines, and sessions against the relay simulator on loopback over WebSocket (plain and TLS)
// and QUIC. Every process started here is stopped here, by PID.
#include "msgpack_writer.hpp"
#include "probe_reports.hpp"
#include "process_table.hpp"
#include "test_ca_namespace.hpp"
#include "tls_test_ca.hpp"
#include "ws_server.hpp"
#include "x_session.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexmoor::test::capture;
using vexmoor::test::Child;
using vexmoor::test::e2e_deadline;
using vexmoor::test::eventually;
using vexmoor::test::last_probe_report;
using vexmoor::test::read_file;
using vexmoor::test::size_of;
using vexmoor::test::TlsTestCa;
using vexmoor::test::window_titled;
using vexmoor::test::XSession;

namespace {

// The program, its page probe and the relay simulator are paths fixed at build time. The probe is
// started in the program's place when a test reads the page's state from the JSON reports the
// probe writes to stderr.
const std::string program = VEXMOOR_GUI_PROGRAM;
const std::string probe = VEXMOOR_GUI_PROBE;
const std::string relay_sim = VEXMOOR_RELAY_SIM;
// This is the window title while a session is up: the symbol and the application name joined by a
// UTF-8 dash. Tests wait for this exact title.
const std::string title_while_connected = "ABAT \xe2\x80\x94 Kestrune";

// A relay simulator in the background; its first output line is its port.
class Relay {
public:
    // The constructor blocks until relay.out holds a full first line and keeps that line as the
    // port. If no newline comes within e2e_deadline, the result of eventually is ignored and port_
    // holds whatever text was written, possibly none; the tests catch that with
    // ASSERT_FALSE(port().empty()).
    Relay(std::vector<std::string> args, const fs::path& dir)
        : out_(dir / "relay.out"), child_(
                                       [&] {
                                           // The simulator's path is put first as argv[0] inside
                                           // the initializer, so child_ is built from the whole
                                           // command.
                                           args.insert(args.begin(), relay_sim);
                                           return args;
                                       }(),
                                       {}, Child::Io{.out = out_, .err = dir / "relay.err"})
    {
        eventually([&] { return read_file(out_).find('\n') != std::string::npos; }, e2e_deadline);
        const auto text = read_file(out_);
        port_ = text.substr(0, text.find('\n'));
    }

    [[nodiscard]] const std::string& port() const { return port_; }

private:
    // out_ must stay declared before child_, because members are initialized in declaration order
    // and child_'s initializer reads out_.
    fs::path out_;
    Child child_;
    std::string port_;
};

class Program : public testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a fresh X session. If the session is not ready, SetUp fails with the
        // session's own failure text, and gtest then skips the test body but still runs TearDown.
        session_.emplace("vexmoor-program-e2e");
        ASSERT_TRUE(session_->ready()) << session_->failure();
    }

    void TearDown() override
    {
        // The program is reset first, then the relay, then the X session. keep() is called on the
        // session before it goes, and only when the test has failed.
        program_.reset();
        relay_.reset();
        if (HasFailure())
            session_->keep();
        session_.reset();
    }

    // start runs the real program. start_as runs any executable, such as the probe, with the same
    // environment and the same output files.
    void start(std::vector<std::string> args, std::vector<std::string> extra_env = {})
    {
        start_as(program, std::move(args), std::move(extra_env));
    }

    void start_as(const std::string& executable, std::vector<std::string> args,
                  std::vector<std::string> extra_env = {})
    {
        // The session's environment comes first and extra_env is appended to it, for example
        // NO_COLOR=1 or SSL_CERT_FILE=<bundle>.
        auto env = session_->app_environment();
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        args.insert(args.begin(), executable);
        // Stdout and stderr go to out.txt and err.txt in the session root, where out(),
        // log_context() and the probe-report readers look. emplace destroys any Child already held
        // before it builds the new one.
        program_.emplace(args, env, Child::Io{.out = dir() / "out.txt", .err = dir() / "err.txt"});
    }

    [[nodiscard]] fs::path dir() const { return session_->root(); }
    [[nodiscard]] std::string out() const { return read_file(dir() / "out.txt"); }
    [[nodiscard]] std::string log_context() const
    {
        return "stdout:\n" + out() + "\nstderr:\n" + read_file(dir() / "err.txt");
    }

    // The whole stdout file is searched on every poll, so a line written at any time since
    // start-up matches, including one written before this call.
    bool logged(const std::string& text, std::chrono::milliseconds timeout = e2e_deadline) const
    {
        return eventually([&] { return out().find(text) != std::string::npos; }, timeout);
    }

    std::optional<XSession> session_;
    std::optional<Relay> relay_;
    std::optional<Child> program_;
};

} // namespace

// This test uses no fixture and no X session. HOME points at a fresh directory named after this
// process's PID, so the .config check sees only what the program itself did.
TEST(ProgramCommandLine, HelpIsPrintedWithExitCodeZeroBeforeAnyWindow)
{
    const auto dir = fs::temp_directory_path() / ("vexmoor-help-" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
        // No display at all: help must not need one.
        Child help({program, "--help"}, {"DISPLAY=", "HOME=" + dir.string()},
                   Child::Io{.out = dir / "out.txt"});
        // --help must exit with code 0 within the deadline even though DISPLAY is empty.
        EXPECT_EQ(help.wait_exit(e2e_deadline), 0);
        const auto text = read_file(dir / "out.txt");
        EXPECT_NE(text.find("Level II market depth viewer"), std::string::npos) << text;
        EXPECT_NE(text.find("Usage: vexmoor-gui"), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(dir / ".config")); // nothing was read or written
    }
    {
        // With a symbol and both DISPLAY and WAYLAND_DISPLAY empty, the program must exit with
        // code 101 and name the display problem on stderr.
        Child no_display({program, "ABAT"}, {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + dir.string()},
                         Child::Io{.out = dir / "out2.txt", .err = dir / "err2.txt"});
        EXPECT_EQ(no_display.wait_exit(e2e_deadline), 101);
        EXPECT_NE(read_file(dir / "err2.txt").find("cannot open the display"), std::string::npos);
    }
    // Both Child objects were destroyed at the end of their blocks, before the directory is
    // removed.
    fs::remove_all(dir);
}

TEST_F(Program, OpensItsWindowAndWritesPlainLinesUnderNoColor)
{
    start({}, {"NO_COLOR=1"});
    std::string window;
    // window_titled gives an empty string until a window with that title exists. The assignment
    // inside the lambda keeps the last window found, for size_of.
    ASSERT_TRUE(eventually([&] { return !(window = window_titled("Kestrune")).empty(); }, e2e_deadline))
        << log_context();
    EXPECT_EQ(size_of(window), std::make_pair(760, 450));
    ASSERT_TRUE(logged(" INFO vexmoor_gui: Starting Vexmoor GUI (")) << log_context();
    // No ESC byte may appear anywhere in stdout under NO_COLOR, so no colour escape was written.
    EXPECT_EQ(out().find('\x1b'), std::string::npos);
    // No symbol: nothing connects.
    std::this_thread::sleep_for(1s);
    // After a second without a symbol, the absence of any "L2 WS" line means no connection was
    // tried.
    EXPECT_EQ(out().find("L2 WS"), std::string::npos);
}

TEST_F(Program, AStartUpSymbolConnectsAtOnceAndTitlesTheWindow)
{
    // With port 0 the simulator picks a free port and prints it as its first line.
    relay_.emplace(std::vector<std::string>{"ws", "--demo", "--port", "0"}, dir());
    ASSERT_FALSE(relay_->port().empty());
    // The symbol is given as " abat ". The subscription line expects "ABAT", so the program must
    // trim the spaces and upper-case the symbol.
    start({" abat ", "--remote", "ws://127.0.0.1:" + relay_->port() + "/api/ws/l2"});
    EXPECT_TRUE(eventually([&] { return !window_titled(title_while_connected).empty(); }, e2e_deadline))
        << log_context();
    EXPECT_TRUE(logged("L2 WS connected, subscribed to ABAT")) << log_context();
    // Without NO_COLOR the INFO level is wrapped in the ANSI green code and the reset code.
    EXPECT_NE(out().find("\x1b[32m INFO\x1b[0m"), std::string::npos); // colour without NO_COLOR
}

TEST_F(Program, SecureWebSocketRelayIsVerifiedAgainstTheGivenTrustStore)
{
    // The shared test CA's PEM is written to ca.pem and given to the program through
    // SSL_CERT_FILE. The relay serves the CA's server certificate, so the wss handshake depends on
    // that bundle.
    const auto& ca = TlsTestCa::get();
    const fs::path bundle = dir() / "ca.pem";
    // The temporary ofstream is flushed and closed at the end of this statement, before the relay
    // and the program start.
    std::ofstream(bundle) << ca.ca_pem;
    relay_.emplace(std::vector<std::string>{"ws", "--demo", "--port", "0", "--cert", ca.server_cert.string(),
                                            "--key", ca.server_key.string()},
                   dir());
    ASSERT_FALSE(relay_->port().empty());
    start({"ABAT", "--remote", "wss://127.0.0.1:" + relay_->port() + "/api/ws/l2"},
          {"SSL_CERT_FILE=" + bundle.string()});
    EXPECT_TRUE(logged("L2 WS connected, subscribed to ABAT")) << log_context();
}

TEST_F(Program, QuicSessionAgainstATestCaInAPrivateMountNamespace)
{
    if (!vexmoor::test::mount_namespaces_allowed())
        GTEST_SKIP() << "no mount namespaces here";
    const auto& ca = TlsTestCa::get();
    relay_.emplace(std::vector<std::string>{"quic", "--demo", "--port", "0", "--cert",
                                            ca.server_cert.string(), "--key", ca.server_key.string()},
                   dir());
    ASSERT_FALSE(relay_->port().empty());

    // trusting_the_test_ca gives a command prefix that the program runs under. The program is
    // therefore emplaced directly, not through start_as, which would put the executable first.
    auto args = vexmoor::test::trusting_the_test_ca(dir());
    args.insert(args.end(),
                {program, "ABAT", "--protocol", "quic", "--quic-url", "quic://127.0.0.1:" + relay_->port()});
    program_.emplace(args, session_->app_environment(),
                     Child::Io{.out = dir() / "out.txt", .err = dir() / "err.txt"});
    EXPECT_TRUE(logged("L2 GUI: connecting via QUIC to quic://127.0.0.1:" + relay_->port() + " for ABAT"))
        << log_context();
    EXPECT_TRUE(logged("L2 QUIC: authenticated and subscribed to ABAT")) << log_context();
    EXPECT_TRUE(eventually([&] { return !window_titled(title_while_connected).empty(); }, e2e_deadline))
        << log_context();
}

namespace {

std::vector<std::uint8_t> frame(std::uint64_t seq, vexmoor::L2Message message)
{
    // This wraps one message in the simulator's envelope with sequence number seq, giving the
    // bytes that a scripted WebSocket step sends.
    return relay_sim::encode_envelope({.seq = seq, .message = std::move(message)});
}

} // namespace

// A relay that says everything once, at once, and then stays quiet: all of it is sent before the
// page can listen, and all of it must still reach the page.
TEST_F(Program, EventsOfTheStartUpSessionReachThePageOnceItListens)
{
    using relay_sim::WsStep;
    // There are two bid levels and one ask level, and the probe is expected to report book_rows ==
    // 2.
    vexmoor::SnapshotMessage snapshot{
        .symbol = "ABAT",
        .bids = {{0, "bid", 10.25, 300, "NSDQ"}, {1, "bid", 10.20, 100, "ARCA"}},
        .asks = {{0, "ask", 10.30, 200, "NSDQ"}}};
    // The script first waits for the two subscribe texts in this order. It then sends four binary
    // frames back to back, seq 1 to 4, and sends nothing afterwards.
    auto relay = relay_sim::WsServer::start(
        {},
        relay_sim::WsScript{
            {{.steps = {
                  WsStep::expect_text(R"({"action":"subscribe","symbol":"ABAT"})"),
                  WsStep::expect_text(R"({"action":"subscribe_luld","symbol":"ABAT"})"),
                  WsStep::send_binary(frame(1, snapshot)),
                  WsStep::send_binary(frame(2, vexmoor::TradeMessage{"ABAT", "14:03:07", 10.27, 50, "NSDQ"})),
                  WsStep::send_binary(frame(3, vexmoor::DepthStatusMessage{"ABAT", "Halted"})),
                  WsStep::send_binary(frame(4, vexmoor::LuldMessage{"ABAT", 11.0, 9.5, {}})),
              }}}});
    ASSERT_TRUE(relay) << relay.error();
    // With --luld-enabled the second subscribe text, subscribe_luld, is sent, and the connect line
    // ends in "(with LULD)".
    start_as(probe, {"ABAT", "--luld-enabled", "--remote",
                     "ws://127.0.0.1:" + std::to_string((*relay)->port()) + "/api/ws/l2"});
    ASSERT_TRUE(logged("L2 WS connected, subscribed to ABAT (with LULD)")) << log_context();

    nlohmann::json shown;
    // The last probe report is polled until every event shows: 2 book rows, 1 trade, the halt
    // notice, the LULD dot connected and a non-zero update count.
    const bool all_shown = eventually(
        [&] {
            shown = last_probe_report(read_file(dir() / "err.txt"));
            return shown.is_object() && shown["book_rows"] == 2 && shown["trade_rows"] == 1 &&
                   shown["notice_shown"] == true && shown["luld_dot"] == "luld-dot connected" &&
                   shown["updates"] != "Updates: 0";
        },
        e2e_deadline);
    EXPECT_TRUE(all_shown) << shown.dump() << "\n" << log_context();
    EXPECT_EQ(shown["first_trade"], (nlohmann::json{"14:03:07", "10.27", "50", "NSDQ"}));
    EXPECT_EQ(shown["notice"], "Halted");
    EXPECT_EQ(shown["luld_up"], "11.00");
    // Four frames were sent, but the counter must read exactly 3.
    EXPECT_EQ(shown["updates"], "Updates: 3");
}

// Opening a FIFO for reading waits for a writer: the settings reader must not.
TEST_F(Program, AFifoAtTheSettingsPathStillOpensTheWindow)
{
    // This is where the program looks for its settings under this session's home directory.
    const fs::path settings = dir() / "home" / ".config" / "brenvolt" / "vexmoor-gui.json";
    fs::create_directories(settings.parent_path());
    // The FIFO has mode 0600 and no writer, so a blocking open for reading would never return. The
    // window appearing shows the settings read did not wait.
    ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
    start({});
    EXPECT_TRUE(eventually([&] { return !window_titled("Kestrune").empty(); }, e2e_deadline))
        << log_context();
}

// A web process that dies (a crash, an out-of-memory kill) takes the page with it; the window
// loads the page again, which comes back as at start-up and fills from the next events. It comes
// back within 5 s, or, on a machine so loaded that the first page took longer, within that.
TEST_F(Program, APageWhoseWebProcessDiesComesBack)
{
    relay_.emplace(std::vector<std::string>{"ws", "--demo", "--port", "0"}, dir());
    ASSERT_FALSE(relay_->port().empty());
    const auto started = std::chrono::steady_clock::now();
    start_as(probe, {"ABAT", "--remote", "ws://127.0.0.1:" + relay_->port() + "/api/ws/l2"}, {"NO_COLOR=1"});
    // The check passes once a probe report whose "now" is later than since_ms shows a non-empty
    // book. With since_ms 0, any report counts.
    const auto book_shown_since = [&](std::int64_t since_ms) {
        const auto shown = last_probe_report(read_file(dir() / "err.txt"));
        return shown.is_object() && shown["now"].get<std::int64_t>() > since_ms && shown["book_rows"] != 0;
    };
    ASSERT_TRUE(eventually([&] { return book_shown_since(0); }, e2e_deadline)) << log_context();
    // This is the time from start to the first book. It raises the limit for coming back on a slow
    // machine.
    const auto first_page = std::chrono::steady_clock::now() - started;

    pid_t web_process = 0;
    // The program's descendants are searched for a process whose name starts with WebKitWebProc.
    // If several match, the last one found is used.
    for (const pid_t pid : vexmoor::test::descendants(program_->pid()))
        if (const auto stat = vexmoor::test::process_stat(pid);
            stat && stat->name.starts_with("WebKitWebProc"))
            web_process = pid;
    ASSERT_NE(web_process, 0);
    // The kill time is taken twice. Wall-clock milliseconds are compared with the reports' "now",
    // so only a report written after the kill counts. steady_clock separately measures how long
    // the page took to return.
    const auto killed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(web_process, SIGKILL), 0);

    ASSERT_TRUE(eventually([&] { return book_shown_since(killed_ms); }, e2e_deadline)) << log_context();
    const auto back = std::chrono::steady_clock::now() - killed;
    RecordProperty("first_page_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(first_page).count()));
    RecordProperty("back_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(back).count()));
    // For example, a first page after 7 s gives a 7 s limit, and one after 2 s gives the 5 s
    // floor.
    EXPECT_LE(back, std::max<std::chrono::steady_clock::duration>(5s, first_page));
    EXPECT_TRUE(logged(" WARN vexmoor::shell: The page's web process crashed: loading the page again"))
        << log_context();
    const auto shown = last_probe_report(read_file(dir() / "err.txt"));
    // After the reload the status shows the symbol, as a fresh page does from the core's state.
    EXPECT_EQ(shown["status"], "ABAT") << "as at start-up: the state from the core";
    EXPECT_TRUE(window_titled(title_while_connected) != "");
}

// The focused symbol field's caret stops after the desktop's blink timeout, as a GTK entry's
// does, and with it the display link that a shown caret keeps awake; the field keeps its focus,
// and typed keys land in it and bring the caret back.
TEST_F(Program, TheCaretStopsAfterTheDesktopsBlinkTimeoutAndComesBackWithAKey)
{
    const fs::path gtk_settings = dir() / "home" / ".config" / "gtk-3.0" / "settings.ini";
    fs::create_directories(gtk_settings.parent_path());
    // gtk-cursor-blink-timeout=1 makes the blink timeout one second, so the caret should stop soon
    // after focus.
    std::ofstream(gtk_settings) << "[Settings]\ngtk-cursor-blink-timeout=1\n";
    start_as(probe, {});
    // Each call reads err.txt anew, so two calls inside one condition may see different reports.
    const auto shown = [&] { return last_probe_report(read_file(dir() / "err.txt")); };
    ASSERT_TRUE(
        eventually([&] { return shown().is_object() && shown()["focus"] == "symbol-input"; }, e2e_deadline))
        << log_context();
    EXPECT_TRUE(eventually([&] { return shown()["carets"] == 0; }, e2e_deadline)) << shown().dump();
    EXPECT_EQ(shown()["focus"], "symbol-input");

    // The window manager gave the program's window the focus: keys go to it.
    capture("xdotool type --delay 50 qz");
    EXPECT_TRUE(eventually([&] { return shown()["symbol"] == "qz"; }, e2e_deadline)) << shown().dump();
    // Just after the keys the caret is shown again. It must then stop again after the timeout.
    EXPECT_EQ(shown()["carets"], 1);
    // Without keys it stops again.
    EXPECT_TRUE(eventually([&] { return shown()["carets"] == 0; }, e2e_deadline)) << shown().dump();
}
