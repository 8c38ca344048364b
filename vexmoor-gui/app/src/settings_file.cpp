#include "vexmoor/gui/settings_file.hpp"

#include "vexmoor/utf8.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vexmoor::gui {

namespace {

namespace fs = std::filesystem;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    // Closes now, so that a failing close can be reported.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

std::string os_error(int code)
{
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

bool is_folder(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `path` and every missing folder above it; an existing folder is fine. The error is the
// one mkdir gave for the folder that could not be made.
std::expected<void, std::string> create_folders(const fs::path& path)
{
    if (path.empty())
        return {};
    if (::mkdir(path.c_str(), 0777) == 0)
        return {};
    if (errno != ENOENT) {
        const int code = errno;
        if (is_folder(path))
            return {};
        return std::unexpected(os_error(code));
    }
    const fs::path parent = path.parent_path();
    if (parent != path) {
        if (auto made = create_folders(parent); !made)
            return made;
    }
    if (::mkdir(path.c_str(), 0777) == 0)
        return {};
    const int code = errno;
    if (is_folder(path))
        return {};
    return std::unexpected(os_error(code));
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error(errno));
        }
        if (written == 0)
            return std::unexpected(std::string("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Anything but a regular file is no settings: opening a FIFO for reading would wait for a writer.
std::optional<std::string> read_whole_file(const fs::path& path)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid())
        return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (got == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

// A fresh name beside `target`, so that the rename stays within one file system.
fs::path staging_name(const fs::path& target)
{
    std::random_device random;
    return target.parent_path() /
           fmt::format(".{}.{:08x}{:08x}.tmp", target.filename().string(), random(), random());
}

// Creates a new file of its own (never one that exists) and writes `text` into it, flushed to
// the disk. Returns its path; on failure nothing is left behind.
std::expected<fs::path, std::string> write_new_file(const fs::path& target, std::string_view text)
{
    for (;;) {
        fs::path staged = staging_name(target);
        FileDescriptor file(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!file.valid()) {
            if (errno == EEXIST)
                continue;
            return std::unexpected(os_error(errno));
        }
        auto written = write_all(file.get(), text);
        if (written && ::fsync(file.get()) != 0)
            written = std::unexpected(os_error(errno));
        // A failing close can mean the bytes never reached the disk (NFS, quotas): not a success.
        if (written && file.close() != 0 && errno != EINTR)
            written = std::unexpected(os_error(errno));
        if (!written) {
            ::unlink(staged.c_str());
            return std::unexpected(std::move(written.error()));
        }
        return staged;
    }
}

// The file a save replaces: `path`, or where its chain of symbolic links ends. A missing file
// (a dangling link's target included) is where the new one goes.
std::expected<fs::path, std::string> link_target(fs::path path)
{
    // The kernel's own bound on links followed in one lookup.
    constexpr int most_links = 40;
    for (int followed = 0;; ++followed) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno == ENOENT)
                return path;
            return std::unexpected(os_error(errno));
        }
        if (!S_ISLNK(info.st_mode))
            return path;
        if (followed == most_links)
            return std::unexpected(os_error(ELOOP));
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0)
            return std::unexpected(os_error(errno));
        if (static_cast<std::size_t>(length) == target.size()) // grew since lstat: look again
            continue;
        target.resize(static_cast<std::size_t>(length));
        const fs::path next(target);
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
}

// A device or FIFO cannot be replaced by a file of ours (as root, renaming over /dev/null
// would break the system), so it gets the bytes themselves. Non-blocking: a FIFO without a
// reader fails instead of hanging the save.
std::expected<void, std::string> write_in_place(const fs::path& target, std::string_view text)
{
    FileDescriptor file(::open(target.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid())
        return std::unexpected(os_error(errno));
    auto written = write_all(file.get(), text);
    if (written && file.close() != 0 && errno != EINTR)
        written = std::unexpected(os_error(errno));
    return written;
}

} // namespace

std::optional<fs::path> settings_path()
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || !is_valid_utf8(home))
        return std::nullopt;
    return fs::path(home) / ".config" / "brenvolt" / "vexmoor-gui.json";
}

std::optional<SavedSettings> read_settings_file(const fs::path& path)
{
    const auto content = read_whole_file(path);
    if (!content)
        return std::nullopt;
    return parse_saved_settings(*content);
}

std::optional<SavedSettings> load_saved_settings()
{
    const auto path = settings_path();
    if (!path)
        return std::nullopt;
    return read_settings_file(*path);
}

StagedSettingsFile::StagedSettingsFile(fs::path staged, fs::path target)
    : staged_(std::move(staged)), target_(std::move(target))
{}

StagedSettingsFile::StagedSettingsFile(StagedSettingsFile&& other) noexcept
    : staged_(std::exchange(other.staged_, {})), target_(std::move(other.target_))
{}

StagedSettingsFile::~StagedSettingsFile()
{
    if (!staged_.empty())
        ::unlink(staged_.c_str());
}

std::expected<void, std::string> StagedSettingsFile::commit() &&
{
    const fs::path staged = std::exchange(staged_, {});
    if (staged.empty()) // written in place when staged
        return {};
    if (::rename(staged.c_str(), target_.c_str()) != 0) {
        const int code = errno;
        ::unlink(staged.c_str());
        return std::unexpected(os_error(code));
    }
    // Makes the rename itself durable. The new file is in place whatever this says, so a failure
    // here is not reported as a failed save.
    FileDescriptor folder(::open(target_.has_parent_path() ? target_.parent_path().c_str() : ".",
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid())
        ::fsync(folder.get());
    return {};
}

std::expected<StagedSettingsFile, std::string>
stage_settings_file(const fs::path& path, std::string_view remote, std::string_view protocol,
                    std::string_view quic_url, const std::optional<std::string>& kept_api_key)
{
    if (auto made = create_folders(path.parent_path()); !made)
        return std::unexpected(std::move(made.error()));
    auto target = link_target(path);
    if (!target)
        return std::unexpected(std::move(target.error()));
    const std::string text = format_settings_file(remote, protocol, quic_url, kept_api_key);
    // The rename would fail on these only after the caller had gone on (stored the key).
    struct stat info {};
    if (::stat(target->c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return std::unexpected(os_error(EISDIR));
        if (!S_ISREG(info.st_mode)) {
            if (auto written = write_in_place(*target, text); !written)
                return std::unexpected(std::move(written.error()));
            return StagedSettingsFile({}, *target);
        }
    }
    auto staged = write_new_file(*target, text);
    if (!staged)
        return std::unexpected(std::move(staged.error()));
    return StagedSettingsFile(std::move(*staged), std::move(*target));
}

std::expected<void, std::string> write_settings_file(const fs::path& path, std::string_view remote,
                                                     std::string_view protocol, std::string_view quic_url)
{
    auto staged = stage_settings_file(path, remote, protocol, quic_url);
    if (!staged)
        return std::unexpected(std::move(staged.error()));
    return std::move(*staged).commit();
}

} // namespace vexmoor::gui
