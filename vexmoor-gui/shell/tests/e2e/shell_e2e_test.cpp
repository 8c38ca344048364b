// The GTK backend in a real window: Xvfb with openbox as window manager, the test program
// shell_e2e_app showing Kestrune's context with a test page. The page checks the bridge, the
// policy and events from inside and prints its results; this side checks the window from
// outside with xdotool and xprop. Every process started here is stopped here, by PID.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One child process, stopped (SIGTERM, then SIGKILL) and reaped when the handle goes.
class Child {
public:
    struct Io {
        int stdin_fd = -1;
        fs::path out;
        fs::path err;
        int pass_as_fd3 = -1;
    };

    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Io& io)
    {
        std::vector<std::string> environment(env);
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const auto name = entry.substr(0, entry.find('=') + 1);
            bool overridden = false;
            for (const auto& own : env)
                overridden = overridden || own.starts_with(name);
            if (!overridden)
                environment.push_back(entry);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        pid_ = fork();
        if (pid_ == 0) {
            auto redirect = [](const fs::path& path, int fd) {
                if (path.empty())
                    return;
                const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(file, fd);
                close(file);
            };
            if (io.stdin_fd >= 0)
                dup2(io.stdin_fd, 0);
            else
                dup2(open("/dev/null", O_RDONLY), 0);
            redirect(io.out.empty() ? "/dev/null" : io.out, 1);
            redirect(io.err.empty() ? "/dev/null" : io.err, 2);
            if (io.pass_as_fd3 >= 0)
                dup2(io.pass_as_fd3, 3);
            for (int fd = io.pass_as_fd3 >= 0 ? 4 : 3; fd < 1024; ++fd)
                close(fd);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // The exit code once the process has ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout)
    {
        const auto until = Clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() > until)
                return std::nullopt;
            std::this_thread::sleep_for(50ms);
        }
        return code_;
    }

    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        if (!wait_exit(5s)) {
            kill(pid_, SIGKILL);
            wait_exit(5s);
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> code_;
};

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs an X tool (bounded by `timeout`) and returns what it printed.
std::string capture(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(("timeout 10 " + command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

template <class Check>
bool eventually(Check check, std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    while (!check()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::pair<int, int> size_of(const std::string& window)
{
    const auto geometry = capture("xdotool getwindowgeometry --shell " + window);
    auto value = [&](const std::string& key) {
        const auto at = geometry.find(key + "=");
        return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + key.size() + 1);
    };
    return {value("WIDTH"), value("HEIGHT")};
}

} // namespace

class ShellWindow : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vexmoor-shell-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const auto* dir : {"home", "home/.config", "home/.cache", "home/.local/share", "run"})
            fs::create_directories(root_ / dir);
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);

        // The display number comes back on a pipe, so no number is guessed or taken from others.
        int display_pipe[2];
        ASSERT_EQ(pipe(display_pipe), 0);
        xvfb_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0",
                                               "1280x1024x24", "-nolisten", "tcp"},
                      std::vector<std::string>{},
                      Child::Io{.err = root_ / "xvfb.log", .pass_as_fd3 = display_pipe[1]});
        close(display_pipe[1]);
        std::string number;
        pollfd ready{display_pipe[0], POLLIN, 0};
        while (poll(&ready, 1, 15000) > 0) {
            char c;
            if (read(display_pipe[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        close(display_pipe[0]);
        ASSERT_FALSE(number.empty()) << read_file(root_ / "xvfb.log");
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1); // for the X tools run from here

        const auto home = "HOME=" + (root_ / "home").string();
        window_manager_.emplace(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
                                std::vector<std::string>{"DISPLAY=" + display_, home},
                                Child::Io{.err = root_ / "openbox.log"});
        ASSERT_TRUE(eventually(
            [] {
                return capture("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
            },
            15s))
            << read_file(root_ / "openbox.log");

        int control[2];
        ASSERT_EQ(pipe(control), 0);
        control_ = control[1];
        app_.emplace(std::vector<std::string>{SHELL_E2E_APP},
                     std::vector<std::string>{
                         "DISPLAY=" + display_, home, "XDG_CONFIG_HOME=" + (root_ / "home/.config").string(),
                         "XDG_CACHE_HOME=" + (root_ / "home/.cache").string(),
                         "XDG_DATA_HOME=" + (root_ / "home/.local/share").string(),
                         "XDG_RUNTIME_DIR=" + (root_ / "run").string(), "NO_AT_BRIDGE=1",
                         "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                         // The toolkit's own allocations are not ours to hunt.
                         "ASAN_OPTIONS=detect_leaks=0", "UBSAN_OPTIONS=print_stacktrace=1"},
                     Child::Io{.stdin_fd = control[0], .out = root_ / "out.txt", .err = root_ / "err.txt"});
        close(control[0]);
    }

    void TearDown() override
    {
        if (control_ >= 0)
            close(control_);
        app_.reset();
        window_manager_.reset();
        xvfb_.reset();
        if (!HasFailure())
            fs::remove_all(root_);
        else
            std::fprintf(stderr, "e2e files kept in %s\n", root_.c_str());
    }

    [[nodiscard]] std::string out() const { return read_file(root_ / "out.txt"); }
    [[nodiscard]] std::string err() const { return read_file(root_ / "err.txt"); }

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
    std::string display_;
    std::optional<Child> xvfb_;
    std::optional<Child> window_manager_;
    std::optional<Child> app_;
    int control_ = -1;
};

TEST_F(ShellWindow, BridgePolicyEventsAndWindowInARealWebView)
{
    ASSERT_TRUE(wait_for_output("RESULT ready", 90s)) << out() << err();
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
    EXPECT_TRUE(eventually([&] { return size_of(id) == std::pair(500, 300); }, 5s))
        << size_of(id).first << "x" << size_of(id).second;

    // Granted shell operations from the page: always on top and title.
    send("aot");
    ASSERT_TRUE(wait_for_output("RESULT aot-set ok", 15s)) << out();
    EXPECT_TRUE(eventually(
        [&] {
            return capture("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE") !=
                   std::string::npos;
        },
        5s));
    EXPECT_TRUE(eventually([&] { return capture("xdotool getwindowname " + id) == "Kestrune test\n"; }, 5s));

    // Closing the only window ends the loop and the program, cleanly.
    send("close");
    const auto code = app_->wait_exit(30s);
    ASSERT_TRUE(code.has_value()) << "the program did not end after its window closed";
    EXPECT_EQ(*code, 0) << err();
    EXPECT_EQ(err().find("runtime error"), std::string::npos) << err();
    EXPECT_EQ(err().find("ERROR: AddressSanitizer"), std::string::npos) << err();
}
