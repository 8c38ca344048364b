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

// dbus-run-session keeps its bus for as long as its command runs; the command starts an unlocked
// keyring for the session, prints the bus address once the keyring owns its name, and then waits
// for our end of its stdin to close. The keyring stays in the foreground, in the session's process
// group, and writes into the session's own folder: a daemon that forked away, or that held the
// test runner's output, would outlive the test and keep CTest waiting.
constexpr const char* session_script =
    "printf %s some-password | gnome-keyring-daemon --foreground --unlock --components=secrets \\\n"
    "    >\"$0/keyring.log\" 2>&1 &\n"
    "keyring=$!\n"
    "for _ in $(seq 300); do\n"
    "  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \\\n"
    "      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \\\n"
    "    | grep -q 'boolean true' && break\n"
    "  kill -0 $keyring 2>/dev/null || exit 1\n"
    "  sleep 0.1\n"
    "done\n"
    "printf '%s %s\\n' $keyring \"$DBUS_SESSION_BUS_ADDRESS\"\n"
    "cat >/dev/null\n"
    "kill $keyring; wait $keyring\n";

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
    const std::string log_dir = root_.string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (root_ / "session.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A process group of its own, so that TearDown can end the bus and the keyring together.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const char* argv[] = {"dbus-run-session", "--",   "/bin/sh", "-c", session_script,
                          log_dir.c_str(),    nullptr};
    const int spawned = ::posix_spawnp(&session_, "dbus-run-session", &actions, &attributes,
                                       const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attributes);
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
    const auto blank = address.find(' ');
    if (blank != std::string::npos) {
        keyring_ = static_cast<pid_t>(std::atoi(address.substr(0, blank).c_str()));
        address.erase(0, blank + 1);
    }
    ASSERT_GT(keyring_, 0) << "no keyring pid: '" << address << "'";
    ASSERT_TRUE(address.starts_with("unix:")) << "no session bus address: '" << address << "'";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    bus_address_ = address;
}

void KeyringSession::TearDown()
{
    if (keyring_ > 0)
        ::kill(keyring_, SIGCONT); // a test that stopped it may have failed before going on
    if (hold_ >= 0)
        ::close(hold_); // the session's command ends the keyring, and dbus-run-session the bus
    if (session_ > 0) {
        // Seen ended but not reaped, so that its pid still names the group below.
        siginfo_t info{};
        const auto ended = [&] {
            info.si_pid = 0;
            return ::waitid(P_PID, static_cast<id_t>(session_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == session_;
        };
        for (int tries = 0; tries < 100 && !ended(); ++tries)
            ::usleep(50'000);
        // Whatever of the group is still there (dbus-daemon may linger after its parent) goes too.
        ::kill(-session_, SIGKILL);
        int status = 0;
        ::waitpid(session_, &status, 0);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

KeyringSession::Stopped::Stopped(pid_t keyring) : keyring_(keyring)
{
    ::kill(keyring_, SIGSTOP);
}

KeyringSession::Stopped::~Stopped()
{
    ::kill(keyring_, SIGCONT);
}

} // namespace vexmoor::gui::test
