// The GTK backend in a real window: Xvfb with openbox as window manager, the test program
// shell_e2e_app showing Kestrune's context with a test page. The page checks the bridge, the
// policy and events from inside and prints its results; this side checks the window from
// outside with xdotool and xprop. Every process started here is stopped here, by PID.
#include "x_session.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using vexmoor::test::capture;
using vexmoor::test::Child;
using vexmoor::test::e2e_deadline;
using vexmoor::test::eventually;
using vexmoor::test::read_file;
using vexmoor::test::size_of;

} // namespace

class ShellWindow : public testing::Test {
protected:
    void SetUp() override
    {
        session_.emplace("vexmoor-shell-e2e");
        ASSERT_TRUE(session_->ready()) << session_->failure();
        root_ = session_->root();
        display_ = session_->display();
    }

    // Starts the test program, with `name` in the names of its output files.
    void launch(const std::string& name = "")
    {
        stop();
        out_ = root_ / ("out" + name + ".txt");
        err_ = root_ / ("err" + name + ".txt");
        int control[2];
        ASSERT_EQ(pipe(control), 0);
        control_ = control[1];
        app_.emplace(std::vector<std::string>{SHELL_E2E_APP}, session_->app_environment(),
                     Child::Io{.stdin_fd = control[0], .out = out_, .err = err_});
        close(control[0]);
    }

    void stop()
    {
        if (control_ >= 0)
            close(control_);
        control_ = -1;
        app_.reset();
    }

    void TearDown() override
    {
        stop();
        if (HasFailure() && session_)
            session_->keep();
        session_.reset();
    }

    [[nodiscard]] std::string out() const { return read_file(out_); }
    [[nodiscard]] std::string err() const { return read_file(err_); }

    bool wait_for_output(const std::string& line, std::chrono::milliseconds timeout) const
    {
        return eventually([&] { return out().find(line) != std::string::npos; }, timeout);
    }

    void send(const std::string& line)
    {
        const auto text = line + "\n";
        ASSERT_EQ(write(control_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    fs::path root_;
    fs::path out_;
    fs::path err_;
    std::string display_;
    std::optional<vexmoor::test::XSession> session_;
    std::optional<Child> app_;
    int control_ = -1;
};

TEST_F(ShellWindow, BridgePolicyEventsAndWindowInARealWebView)
{
    launch();
    ASSERT_TRUE(wait_for_output("RESULT ready", e2e_deadline)) << out() << err();
    const auto results = out();

    // What the page found out from inside.
    for (const auto* name :
         {"bridge-global", "bridge-frozen", "inline-script-refused", "attribute-script-refused",
          "digest-admitted-script-ran", "violations-reported", "styles-apply", "invoke-round-trip",
          "result-key-order", "invoke-without-args", "reject-with-text", "unknown-command", "argument-error",
          "refused-window.minimize", "refused-window.set_size", "commands-on-workers-after-setup",
          "events-from-worker"})
        EXPECT_NE(results.find(std::string("RESULT ") + name + " ok"), std::string::npos) << name << "\n"
                                                                                          << results;
    EXPECT_EQ(results.find(" FAIL "), std::string::npos) << results;

    // WebKit's console names each refusal of the policy.
    const auto console = err();
    EXPECT_NE(console.find("CONSOLE SECURITY ERROR Refused to execute a script because its hash"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("Refused to execute a script for an inline event handler"), std::string::npos)
        << console;
    EXPECT_NE(console.find("Refused to load http://127.0.0.1:9/remote.png"), std::string::npos) << console;

    // The window, seen from outside.
    const auto window = capture("xdotool search --onlyvisible --name '^Kestrune$'");
    const auto id = window.substr(0, window.find('\n'));
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << window;
    EXPECT_EQ(size_of(id), std::pair(760, 450));
    EXPECT_EQ(capture("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);

    capture("xdotool windowsize " + id + " 300 200");
    EXPECT_TRUE(eventually([&] { return size_of(id) == std::pair(500, 300); }, e2e_deadline))
        << size_of(id).first << "x" << size_of(id).second;

    // Granted shell operations from the page: always on top and title.
    send("aot");
    ASSERT_TRUE(wait_for_output("RESULT aot-set ok", e2e_deadline)) << out();
    EXPECT_TRUE(eventually(
        [&] {
            return capture("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE") !=
                   std::string::npos;
        },
        e2e_deadline));
    EXPECT_TRUE(eventually([&] { return capture("xdotool getwindowname " + id) == "Kestrune test\n"; },
                           e2e_deadline));

    // The page's alert is a dialog of the desktop's over the window, titled with the product's
    // name; the page's script goes on once it is closed.
    send("alert");
    std::string dialog;
    ASSERT_TRUE(eventually(
        [&] {
            const auto found = capture("xdotool search --onlyvisible --name '^Kestrune$'");
            dialog = found.substr(0, found.find('\n'));
            return !dialog.empty() && dialog.find_first_not_of("0123456789") == std::string::npos;
        },
        e2e_deadline));
    EXPECT_NE(capture("xprop -id " + dialog + " _NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG"),
              std::string::npos);
    std::ostringstream main_window;
    main_window << "0x" << std::hex << std::stoul(id);
    EXPECT_NE(capture("xprop -id " + dialog + " WM_TRANSIENT_FOR").find(main_window.str()),
              std::string::npos);
    EXPECT_EQ(out().find("RESULT alert-closed"), std::string::npos) << "the page waits for the dialog";
    capture("xdotool windowactivate --sync " + dialog + " key --clearmodifiers Return");
    ASSERT_TRUE(wait_for_output("RESULT alert-closed ok", e2e_deadline)) << out();

    // Closing the only window ends the loop and the program, cleanly.
    send("close");
    const auto code = app_->wait_exit(e2e_deadline);
    ASSERT_TRUE(code.has_value()) << "the program did not end after its window closed";
    EXPECT_EQ(*code, 0) << err();
    EXPECT_EQ(err().find("runtime error"), std::string::npos) << err();
    EXPECT_EQ(err().find("ERROR: AddressSanitizer"), std::string::npos) << err();
}

// Tasks that keep setting the title while the window closes: requests still waiting for the
// loop when it ends fail at once, so the shut-down never waits for a worker held by the window.
// The program ends within a second or two; the bound leaves room for a loaded machine, since the
// fault it catches is a shut-down that never ends. Four tasks setting the title without pause
// leave a request waiting at nearly every close, so a few rounds are enough.
TEST_F(ShellWindow, ClosingWhileTasksSetTheTitleEndsTheProgramAtOnce)
{
    for (int round = 0; round < 3; ++round) {
        launch(std::to_string(round));
        send("title-storm"); // held until the page listens; the page then starts the storm
        ASSERT_TRUE(wait_for_output("CLOSING", e2e_deadline)) << "round " << round << "\n" << out() << err();
        const auto code = app_->wait_exit(10s);
        ASSERT_TRUE(code.has_value()) << "round " << round << ": still running 10 s after its window closed";
        EXPECT_EQ(*code, 0) << err();
        EXPECT_EQ(err().find("ERROR: AddressSanitizer"), std::string::npos) << err();
    }
}
