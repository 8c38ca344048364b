/*
 * Tests that settings_path, load_saved_settings, write_settings_file and stage_settings_file work
 * on real files under a temporary HOME. The SettingsFile fixture makes a fresh folder for each
 * test and points HOME at it through HomeVariable, so file() names the same path that
 * settings_path builds. A write must replace the target only as a whole: stage_settings_file
 * leaves a second entry beside the target until it is committed. So a failed or dropped write must
 * leave the old file as it was, with no stray file beside it. Tests that set resource limits or
 * give up root fork first, so only the child process is changed.
 */
#include "home_variable.hpp"
#include "vexmoor/gui/settings_file.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vexmoor::gui::load_saved_settings;
using vexmoor::gui::SavedSettings;
using vexmoor::gui::settings_path;
using vexmoor::gui::stage_settings_file;
using vexmoor::gui::write_settings_file;
using vexmoor::test::HomeVariable;

namespace {

// Each test gets its own folder, and HOME points at it, so settings files from different tests
// never meet.
class SettingsFile : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is kept in a
        // writable std::string.
        std::string pattern = (fs::temp_directory_path() / "settings-file-XXXXXX").string();
        // An ASSERT in SetUp ends the test before the body runs if no folder could be made.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        home_.set(dir_.string());
    }
    void TearDown() override
    {
        std::error_code ignored;
        // Owner permissions are restored first, because a test may lock a subfolder and remove_all
        // could not then delete inside it. The error_code overloads keep teardown from throwing.
        fs::permissions(dir_, fs::perms::owner_all, ignored);
        fs::remove_all(dir_, ignored);
    }

    // Reads the whole file as raw bytes, so the exact layout, newlines included, can be compared.
    static std::string contents(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Creates any missing parent folders, so a test can place a file straight at file().
    static void put(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // The path that settings_path is expected to give for this HOME.
    fs::path file() const { return dir_ / ".config" / "brenvolt" / "vexmoor-gui.json"; }
    // Names are sorted, so comparisons do not depend on directory order. Tests use this to prove
    // no staged or half-written file was left behind.
    static std::vector<std::string> entries(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    fs::path dir_;
    HomeVariable home_;
};

// HOME is read on every call and never cached, so one loop can try each value in turn.
TEST(SettingsPath, FollowsHomeAtEachCall)
{
    HomeVariable home;
    struct Case {
        std::optional<std::string> home;
        std::optional<fs::path> path;
    };
    // A trailing slash gives the same path. An empty HOME gives a relative path. A HOME whose
    // bytes are not valid UTF-8, or no HOME at all, gives no path.
    const Case cases[] = {
        {"/home/ann", "/home/ann/.config/brenvolt/vexmoor-gui.json"},
        {"/home/ann/", "/home/ann/.config/brenvolt/vexmoor-gui.json"},
        {"/", "/.config/brenvolt/vexmoor-gui.json"},
        {"", ".config/brenvolt/vexmoor-gui.json"},
        {"rel", "rel/.config/brenvolt/vexmoor-gui.json"},
        {"/home/\xc3\xa9", "/home/\xc3\xa9/.config/brenvolt/vexmoor-gui.json"},
        {"/home/\xff", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.home)
            home.set(*c.home);
        else
            home.unset();
        EXPECT_EQ(settings_path(), c.path) << c.home.value_or("<unset>");
        if (c.path) {
            // The string comparison is needed as well, because fs::path equality compares element
            // by element and would not notice a doubled separator such as "/home/ann//.config".
            EXPECT_EQ(settings_path()->string(), c.path->string());
        }
    }
}

TEST_F(SettingsFile, LoadsWhatTheFileHolds)
{
    // A missing file gives no settings, not an error.
    EXPECT_EQ(load_saved_settings(), std::nullopt); // no file yet
    put(file(), R"({"remote": "", "api_key": "k"})");
    EXPECT_EQ(load_saved_settings(), (SavedSettings{.remote = "", .api_key = "k"}));
    // A known member of the wrong type makes the whole file unusable.
    put(file(), R"({"remote": 5})");
    EXPECT_EQ(load_saved_settings(), std::nullopt);
    home_.unset();
    // Without HOME no path can be built, so nothing is loaded.
    EXPECT_EQ(load_saved_settings(), std::nullopt);
}

TEST_F(SettingsFile, UnreadableFileIsNoSettings)
{
    fs::create_directories(file()); // a folder where the file should be
    EXPECT_EQ(load_saved_settings(), std::nullopt);
}

// An empty HOME makes the path relative, so the file is found only from the working folder.
TEST_F(SettingsFile, EmptyHomeReadsFromTheWorkingFolder)
{
    // The four-element array form is read too. Its null second element leaves api_key unset.
    put(file(), R"(["r", null, "quic", "q"])");
    const fs::path was = fs::current_path();
    fs::current_path(dir_);
    home_.set("");
    const auto loaded = load_saved_settings();
    // The working folder is restored straight after the load, before any check, so later tests
    // start from where they expect.
    fs::current_path(was);
    EXPECT_EQ(loaded, (SavedSettings{.remote = "r", .protocol = "quic", .quic_url = "q"}));
}

TEST_F(SettingsFile, WritesTheLayoutCreatingFolders)
{
    // The remote holds a quote and a backslash to check escaping. The .config/brenvolt folders do
    // not exist yet, and the call must create them.
    const auto written = write_settings_file(file(), "wss://h/\"x\"\\", "quic", "quic://h:1");
    ASSERT_TRUE(written.has_value()) << written.error();
    // Two-space indent, members in a fixed order, no api_key, and no trailing newline.
    EXPECT_EQ(contents(file()), "{\n  \"remote\": \"wss://h/\\\"x\\\"\\\\\",\n  \"protocol\": \"quic\",\n  "
                                "\"quic_url\": \"quic://h:1\"\n}");
    EXPECT_EQ(load_saved_settings(),
              (SavedSettings{.remote = "wss://h/\"x\"\\", .protocol = "quic", .quic_url = "quic://h:1"}));
}

TEST_F(SettingsFile, ReplacesTheFileWholeAndDropsTheKey)
{
    // The old remote is longer than the new one, so a rewrite in place that failed to truncate
    // would show leftover bytes.
    const std::string old = R"({"api_key": "old", "remote": "a-much-longer-remote-than-the-next-one"})";
    put(file(), old);
    const fs::path link = dir_ / "link";
    // A hard link shares the old file's inode. The link keeping the old text proves the file was
    // replaced, not rewritten.
    fs::create_hard_link(file(), link); // still names the old file after the replacement
    ASSERT_TRUE(write_settings_file(file(), "r", "ws", "q").has_value());
    EXPECT_EQ(contents(file()), "{\n  \"remote\": \"r\",\n  \"protocol\": \"ws\",\n  \"quic_url\": \"q\"\n}");
    // The api_key in the old file is dropped by the write.
    EXPECT_EQ(contents(link), old);
    EXPECT_EQ(load_saved_settings(), (SavedSettings{.remote = "r", .protocol = "ws", .quic_url = "q"}));
    // Only the target is left in the folder, so no staged file remains.
    EXPECT_EQ(entries(file().parent_path()), (std::vector<std::string>{"vexmoor-gui.json"}));
}

TEST_F(SettingsFile, AStagedFileReplacesNothingUntilCommitted)
{
    put(file(), "old");
    {
        // While staged, the target still holds its old text.
        auto staged = stage_settings_file(file(), "r", "ws", "q");
        ASSERT_TRUE(staged.has_value()) << staged.error();
        EXPECT_EQ(contents(file()), "old");
        // Two entries: the target and the staged file beside it.
        EXPECT_EQ(entries(file().parent_path()).size(), 2u);
    } // dropped uncommitted
    EXPECT_EQ(contents(file()), "old");
    // Dropping the staged file without a commit removes it, and the target is untouched.
    EXPECT_EQ(entries(file().parent_path()), (std::vector<std::string>{"vexmoor-gui.json"}));
}

// Opening a FIFO for reading would wait for a writer that never comes.
TEST_F(SettingsFile, APathThatIsNotARegularFileIsNoSettings)
{
    fs::create_directories(file().parent_path());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_EQ(load_saved_settings(), std::nullopt);
    fs::remove(file());
    // /dev/zero is a character device reached through a symlink, so it counts as not a regular
    // file either.
    fs::create_symlink("/dev/zero", file());
    EXPECT_EQ(load_saved_settings(), std::nullopt);
}

// The disk fills up half-way through the write (a file size limit stands in for it): the old
// file is kept whole, and no half-written file is left beside it.
TEST_F(SettingsFile, AWriteThatFailsPartWayLeavesTheOldFileAsItWas)
{
    const std::string old = R"({"remote": "wss://old", "api_key": "k"})";
    put(file(), old);
    // The size limit is set only in the child, so the parent and later tests can still write.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead of ending the process
        // 20 bytes is less than the new file's text, so the write fails part-way.
        const rlimit limit{20, 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Success means the write reports failure with exactly the system's text for EFBIG. _exit
        // is used so the child skips the parent's test framework shutdown.
        const auto written = write_settings_file(file(), "wss://a-new-remote", "ws", "q");
        ::_exit(!written && written.error() == "File too large (os error 27)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The old file survives whole, and the last check finds no partial file beside it.
    EXPECT_EQ(contents(file()), old);
    EXPECT_EQ(entries(file().parent_path()), (std::vector<std::string>{"vexmoor-gui.json"}));
}

// Each is found while staging, before a caller goes on to anything else (the key store).
TEST_F(SettingsFile, WriteErrorsAreTheSystemsText)
{
    // Each case fails on its own path. Because staging writes the content, even the /dev/full case
    // fails here, before any commit.
    put(dir_ / "plain", "x");
    fs::create_directories(dir_ / "folder.json");
    fs::create_directory_symlink(dir_ / "folder.json", dir_ / "to-folder.json");
    fs::create_symlink("loop-b.json", dir_ / "loop-a.json");
    fs::create_symlink("loop-a.json", dir_ / "loop-b.json");
    fs::create_symlink("/dev/full", dir_ / "full.json");
    struct Case {
        fs::path path;
        std::string error;
    };
    // Creating the folder "plain" fails because a file already has that name. Going through that
    // file gives ENOTDIR. Folders, and a link to one, give EISDIR. Two links pointing at each
    // other give ELOOP.
    const Case cases[] = {
        {dir_ / "plain" / "vexmoor-gui.json", "File exists (os error 17)"},
        {dir_ / "plain" / "sub" / "vexmoor-gui.json", "Not a directory (os error 20)"},
        {dir_ / "folder.json", "Is a directory (os error 21)"},
        {dir_ / "to-folder.json", "Is a directory (os error 21)"},
        {dir_ / "loop-a.json", "Too many levels of symbolic links (os error 40)"},
        {dir_ / "full.json", "No space left on device (os error 28)"},
    };
    for (const auto& c : cases) {
        auto staged = stage_settings_file(c.path, "r", "ws", "q");
        EXPECT_EQ(staged ? std::string("staged") : staged.error(), c.error) << c.path;
    }
    // The failed stages created nothing in the test folder.
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"folder.json", "full.json", "loop-a.json",
                                                       "loop-b.json", "plain", "to-folder.json"}));
    // Nothing was staged inside the folder that stood where the file should be.
    EXPECT_TRUE(fs::is_empty(dir_ / "folder.json"));
}

// Dotfiles kept in a repository and linked in: the save replaces the file the links lead to,
// beside it, and every link stays a link.
TEST_F(SettingsFile, SavesThroughSymbolicLinks)
{
    const fs::path dotfiles = dir_ / "dotfiles";
    const std::string written = "{\n  \"remote\": \"r\",\n  \"protocol\": \"ws\",\n  \"quic_url\": \"q\"\n}";
    put(dotfiles / "vexmoor.json", "old");
    fs::create_directories(file().parent_path());
    // Resolved from the link's own folder, .config/brenvolt, two levels up this reaches
    // dir_/dotfiles/middle.json, which is itself a link to vexmoor.json.
    fs::create_symlink("../../dotfiles/middle.json", file()); // relative, to the link's folder
    fs::create_symlink(dotfiles / "vexmoor.json", dotfiles / "middle.json");

    // Comparing with an empty std::expected checks both that the write succeeded and that it
    // carries no error.
    ASSERT_EQ(write_settings_file(file(), "r", "ws", "q"), (std::expected<void, std::string>{}));
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_TRUE(fs::is_symlink(dotfiles / "middle.json"));
    EXPECT_EQ(contents(dotfiles / "vexmoor.json"), written);
    // The staged file was made beside the final target in dotfiles, then moved over it, and it
    // left nothing behind.
    EXPECT_EQ(entries(dotfiles), (std::vector<std::string>{"middle.json", "vexmoor.json"}));
    EXPECT_EQ(entries(file().parent_path()), (std::vector<std::string>{"vexmoor-gui.json"}));

    // A link whose file is not there yet: the file is made where the link leads.
    fs::remove(dotfiles / "vexmoor.json");
    // The chain of links is followed even though its last target is missing, and the new file is
    // made there.
    ASSERT_EQ(write_settings_file(file(), "r", "ws", "q"), (std::expected<void, std::string>{}));
    EXPECT_TRUE(fs::is_symlink(dotfiles / "middle.json"));
    EXPECT_EQ(contents(dotfiles / "vexmoor.json"), written);

    // A device is written, never replaced.
    fs::remove(file());
    fs::create_symlink("/dev/null", file());
    // Writing into /dev/null succeeds, and the link is neither removed nor replaced.
    ASSERT_EQ(write_settings_file(file(), "r", "ws", "q"), (std::expected<void, std::string>{}));
    EXPECT_TRUE(fs::is_symlink(file()));
    // /dev/null must still be a device afterwards, not turned into a regular file.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A folder the process may not write to. Root may write anywhere, so then the write runs in a
// child that has given up root.
TEST_F(SettingsFile, UnwritableFolderIsPermissionDenied)
{
    const fs::path locked = dir_ / "locked";
    fs::create_directories(locked);
    // Group and others may pass through dir_, so a child running as another user can still reach
    // the locked folder.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The owner can read and enter the locked folder but not write to it, so neither a file nor a
    // new subfolder can be made there.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                                fs::perms::others_exec);
    // The second target also needs a new folder, "new", so folder creation must fail the same way.
    const fs::path targets[] = {locked / "vexmoor-gui.json", locked / "new" / "vexmoor-gui.json"};

    // Results travel back through a pipe, because checks run in the child would not count in the
    // parent's test.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The group is set before the user, since after giving up root the process could no longer
        // change its group. Exit code 3 marks a failure to give up root.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        std::string report;
        for (const auto& target : targets) {
            const auto written = write_settings_file(target, "r", "ws", "q");
            report += (written ? std::string("written") : written.error()) + "\n";
        }
        // Exit code 4 marks a report that could not be sent whole.
        const bool sent =
            ::write(pipe_fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
        ::_exit(sent ? 0 : 4);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[256];
    // Reads until end of file. That comes once the child's write end closes, which needs the
    // parent's own copy closed first.
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit status 0 means the child gave up root where needed and sent its whole report.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(report, "Permission denied (os error 13)\nPermission denied (os error 13)\n");
}

} // namespace
