/*
 * Starts and stops child processes and sets up an X session for end-to-end tests. Child forks and
 * execs with a merged environment and redirected descriptors, polls waitpid for the exit status,
 * and escalates from SIGTERM to SIGKILL in stop. XSession builds a private folder, starts Xvfb and
 * reads its display number from a pipe, then starts openbox, retrying it until xprop sees it
 * managing the screen. The session's own Child members stop both processes. The free functions run
 * X tools through a shell with a time limit and pull a window id or a geometry out of what those
 * tools print.
 */
#include "x_session.hpp"

#include "process_table.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/wait.h>

extern char** environ;

namespace vexmoor::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long one start of the window manager may take before it is started again.
constexpr std::chrono::milliseconds window_manager_patience = 30s;

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Io& io)
{
    // env entries come first. A parent entry is kept only when no own entry starts with its
    // "NAME=" prefix. The '=' stops DISPLAY from matching DISPLAYX. With env {"DISPLAY=:5"}, the
    // parent's DISPLAY is dropped and PATH is kept.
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
    // The pointers borrow from argv and environment, which outlive execve. execve does not search
    // PATH, so args[0] must be a path.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Everything the child needs is made before the fork: a child of a threaded process may only
    // make async-signal-safe calls, and a path built there could wait forever on the allocator.
    const std::string out = io.out.empty() ? "/dev/null" : io.out.string();
    const std::string err = io.err.empty() ? "/dev/null" : io.err.string();
    pid_ = fork();
    if (pid_ == 0) {
        auto redirect = [](const char* path, int fd) {
            const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(file, fd);
            close(file);
        };
        // Without a descriptor from the caller, stdin is /dev/null, so a child never reads the
        // test's terminal.
        if (io.stdin_fd >= 0)
            dup2(io.stdin_fd, 0);
        else
            dup2(open("/dev/null", O_RDONLY), 0);
        redirect(out.c_str(), 1);
        redirect(err.c_str(), 2);
        if (io.pass_as_fd3 >= 0)
            dup2(io.pass_as_fd3, 3);
        // Every descriptor from 3 (or 4 when fd 3 is passed) up to 1023 is closed, so the test's
        // pipes and sockets are not held open by the child.
        for (int fd = io.pass_as_fd3 >= 0 ? 4 : 3; fd < 1024; ++fd)
            close(fd);
        execve(args[0], args.data(), envp.data());
        // 127 is the status wait_exit then reports when execve fails.
        _exit(127);
    }
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        // WNOHANG lets the loop check the clock every 50 ms instead of blocking.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A signal death maps to 128 plus the signal, so SIGTERM (15) gives 143. With pid_ set
            // to -1, later calls skip the loop and return the cached code.
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() > until)
            return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
    return code_;
}

void Child::stop()
{
    if (pid_ <= 0)
        return;
    // SIGTERM gets 5 s to work before SIGKILL, which gets 5 s more.
    kill(pid_, SIGTERM);
    if (!wait_exit(5s)) {
        kill(pid_, SIGKILL);
        wait_exit(5s);
    }
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string capture(const std::string& command)
{
    std::string output;
    // The result is empty when popen fails. stderr is merged into the output, so an error message
    // comes back as text.
    if (FILE* pipe = popen(("timeout 10 " + command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

std::string window_titled(const std::string& title)
{
    auto found = capture("xdotool search --onlyvisible --name '^" + title + "$'");
    // Only the first line is kept, so several matching windows yield the first id.
    return found.substr(0, found.find('\n'));
}

std::pair<int, int> size_of(const std::string& window)
{
    const auto geometry = capture("xdotool getwindowgeometry --shell " + window);
    auto value = [&](const std::string& key) {
        const auto at = geometry.find(key + "=");
        // atoi stops at the newline that ends the value. A missing key gives -1.
        return at == std::string::npos ? -1 : std::atoi(geometry.c_str() + at + key.size() + 1);
    };
    return {value("WIDTH"), value("HEIGHT")};
}

XSession::XSession(const std::string& name)
{
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        failure_ = "cannot make a temporary folder";
        return;
    }
    root_ = pattern;
    for (const auto* dir : {"home", "home/.config", "home/.cache", "home/.local/share", "run"})
        fs::create_directories(root_ / dir);
    // The runtime folder's mode is replaced with read, write and execute for the owner only.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);

    // The display number comes back on a pipe, so no number is guessed or taken from others.
    int display_pipe[2];
    if (pipe(display_pipe) != 0) {
        failure_ = "pipe failed";
        return;
    }
    // No key repeat (-r): on a loaded machine a key's release can come later than the repeat
    // delay, and a repeated Tab or Return is a key press the test never made.
    xvfb_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24",
                                           "-nolisten", "tcp", "-r"},
                  std::vector<std::string>{},
                  Child::Io{.err = root_ / "xvfb.log", .pass_as_fd3 = display_pipe[1]});
    // The parent closes its copy of the write end, so if Xvfb dies, the read ends at end of file
    // instead of waiting for the timeout.
    close(display_pipe[1]);
    std::string number;
    pollfd ready{display_pipe[0], POLLIN, 0};
    // Each byte may take up to e2e_deadline. Digits collect until the newline, a failed read or a
    // timeout.
    while (poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(e2e_deadline).count())) > 0) {
        char c;
        if (read(display_pipe[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(display_pipe[0]);
    if (number.empty()) {
        failure_ = "Xvfb did not start: " + read_file(root_ / "xvfb.log");
        return;
    }
    display_ = ":" + number;
    // Setting DISPLAY here lets xdotool and xprop, run through capture, reach this display.
    setenv("DISPLAY", display_.c_str(), 1);

    // A window manager that ends or hangs before it manages the screen is started again, so one
    // bad start on a loaded machine does not fail the test; what each try left is reported.
    const auto until = Clock::now() + e2e_deadline;
    std::string tries;
    for (int attempt = 1;; ++attempt) {
        // Each try gets the smaller of 30 s and what remains: with 40 s left a try gets 30 s, with
        // 10 s left it gets 10 s.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        const auto log = root_ / ("openbox-" + std::to_string(attempt) + ".log");
        window_manager_.emplace(
            std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
            std::vector<std::string>{"DISPLAY=" + display_, "HOME=" + (root_ / "home").string()},
            Child::Io{.err = log});
        std::string last_check;
        if (eventually(
                [&] {
                    last_check = capture("xprop -root _NET_SUPPORTING_WM_CHECK");
                    return last_check.find("window id") != std::string::npos;
                },
                std::min<std::chrono::milliseconds>(window_manager_patience, left)))
            return;
        // A zero timeout makes a single non-blocking check of whether openbox has already ended.
        const auto code = window_manager_->wait_exit(std::chrono::milliseconds(0));
        const auto state = code ? "ended with " + std::to_string(*code)
                                : "still running, waiting in " +
                                      read_proc("/proc/" + std::to_string(window_manager_->pid()) + "/wchan");
        tries += "\ntry " + std::to_string(attempt) + ": openbox " + state + "; xprop said: " + last_check +
                 "; openbox log: " + read_file(log);
        // reset stops this try's openbox before the next one starts on the same display.
        window_manager_.reset();
        // A new try starts whenever any time remains; only the deadline or a success ends the
        // loop.
        if (Clock::now() >= until) {
            failure_ = "openbox did not start:" + tries + "\nXvfb log: " + read_file(root_ / "xvfb.log");
            return;
        }
    }
}

XSession::~XSession()
{
    // openbox is stopped before Xvfb, the display it is connected to.
    window_manager_.reset();
    xvfb_.reset();
    // root_ is empty when mkdtemp failed, and then there is nothing to remove.
    if (!keep_ && !root_.empty())
        fs::remove_all(root_);
    else if (keep_)
        std::fprintf(stderr, "e2e files kept in %s\n", root_.c_str());
}

std::vector<std::string> XSession::app_environment() const
{
    return {
        "DISPLAY=" + display_,
        "HOME=" + (root_ / "home").string(),
        "XDG_CONFIG_HOME=" + (root_ / "home/.config").string(),
        "XDG_CACHE_HOME=" + (root_ / "home/.cache").string(),
        "XDG_DATA_HOME=" + (root_ / "home/.local/share").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "NO_AT_BRIDGE=1",
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        // The toolkit's own allocations are not ours to hunt.
        "ASAN_OPTIONS=detect_leaks=0",
        "UBSAN_OPTIONS=print_stacktrace=1",
    };
}

} // namespace vexmoor::test
