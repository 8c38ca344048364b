#include "keyring_session.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vexmoor::gui::test {

namespace fs = std::filesystem;

namespace {

// dbus-run-session keeps its bus for as long as its command runs; the command unlocks a keyring
// for the session, prints the bus address and then waits for our end of its stdin to close.
constexpr const char* session_script =
    "printf %s some-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1\n"
    "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"\n"
    "exec cat >/dev/null\n";

} // namespace

void KeyringSession::SetUp()
{
    std::string pattern = (fs::temp_directory_path() / "keyring-session-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    fs::create_directories(home_);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    const char* argv[] = {"dbus-run-session", "--", "/bin/sh", "-c", session_script, nullptr};
    const int spawned = ::posix_spawnp(&session_, "dbus-run-session", &actions, nullptr,
                                       const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    hold_ = to_child[1];
    ASSERT_EQ(spawned, 0) << "dbus-run-session: " << std::strerror(spawned);

    std::string address;
    char c = 0;
    pollfd wait{from_child[0], POLLIN, 0};
    while (::poll(&wait, 1, 30'000) == 1 && ::read(from_child[0], &c, 1) == 1 && c != '\n')
        address += c;
    ::close(from_child[0]);
    ASSERT_TRUE(address.starts_with("unix:")) << "no session bus address: '" << address << "'";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

void KeyringSession::TearDown()
{
    if (hold_ >= 0)
        ::close(hold_); // the session's command ends, and dbus-run-session ends the bus with it
    if (session_ > 0) {
        int status = 0;
        for (int tries = 0; tries < 100 && ::waitpid(session_, &status, WNOHANG) == 0; ++tries)
            ::usleep(50'000);
        if (::waitpid(session_, &status, WNOHANG) == 0) {
            ::kill(session_, SIGTERM);
            ::waitpid(session_, &status, 0);
        }
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

} // namespace vexmoor::gui::test
