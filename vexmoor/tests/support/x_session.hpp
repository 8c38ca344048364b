// Child processes and an X session for end-to-end tests: an Xvfb display with openbox as window
// manager, a private folder for HOME and the XDG folders, and the environment a GTK/WebKit program
// needs there. Every process started here is stopped here, by PID.
#pragma once

#include "deadline.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexmoor::test {

// One child process, stopped (SIGTERM, then SIGKILL) and reaped when the handle goes.
class Child {
public:
    struct Io {
        int stdin_fd = -1;
        std::filesystem::path out;
        std::filesystem::path err;
        int pass_as_fd3 = -1;
    };

    // `env` entries override the parent's environment; the rest is inherited.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const Io& io);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // The exit code once the process has ended within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void stop();

private:
    pid_t pid_ = -1;
    std::optional<int> code_;
};

std::string read_file(const std::filesystem::path& path);

// Runs a command (bounded to 10 s) and returns what it printed on both streams.
std::string capture(const std::string& command);

template <class Check>
bool eventually(Check check, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The id of the visible X window with exactly this title (xdotool), or empty when there is none.
std::string window_titled(const std::string& title);

// Width and height of an X window, by id (xdotool); -1 when unknown.
std::pair<int, int> size_of(const std::string& window);

// Xvfb with openbox, and a private folder under /tmp. Sets DISPLAY in this process for the X
// tools. `ready()` tells whether both came up; `failure()` says why not.
class XSession {
public:
    explicit XSession(const std::string& name);
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;
    ~XSession();

    [[nodiscard]] bool ready() const { return failure_.empty(); }
    [[nodiscard]] const std::string& failure() const { return failure_; }
    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] const std::string& display() const { return display_; }
    // DISPLAY, HOME, the XDG folders and the quiet settings for a GTK/WebKit program.
    [[nodiscard]] std::vector<std::string> app_environment() const;
    // Keep the folder after the test (for a failed test's files).
    void keep() { keep_ = true; }

private:
    std::filesystem::path root_;
    std::string display_;
    std::string failure_;
    std::optional<Child> xvfb_;
    std::optional<Child> window_manager_;
    bool keep_ = false;
};

} // namespace vexmoor::test
