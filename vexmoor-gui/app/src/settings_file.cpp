#include "vexmoor_gui/settings_file.hpp"

#include "vexmoor/utf8.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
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

std::optional<std::string> read_whole_file(const fs::path& path)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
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

} // namespace

std::optional<fs::path> settings_path()
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || !is_valid_utf8(home))
        return std::nullopt;
    return fs::path(home) / ".config" / "brenvolt" / "vexmoor-gui.json";
}

std::optional<SavedSettings> load_saved_settings()
{
    const auto path = settings_path();
    if (!path)
        return std::nullopt;
    const auto content = read_whole_file(*path);
    if (!content)
        return std::nullopt;
    return parse_saved_settings(*content);
}

std::expected<void, std::string> write_settings_file(const fs::path& path, std::string_view remote,
                                                     std::string_view protocol, std::string_view quic_url)
{
    if (auto made = create_folders(path.parent_path()); !made)
        return made;
    const std::string text = format_settings_file(remote, protocol, quic_url);
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid())
        return std::unexpected(os_error(errno));
    if (auto written = write_all(file.get(), text); !written)
        return written;
    // A failing close can mean the bytes never reached the disk (NFS, quotas): not a success.
    if (file.close() != 0 && errno != EINTR)
        return std::unexpected(os_error(errno));
    return {};
}

} // namespace vexmoor::gui
