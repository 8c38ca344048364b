/*
 * Turns fixture expressions into msgpack frames with an external Python script. encode_msgpack
 * writes the expressions one per line to a temporary file, runs the script on it through popen,
 * and converts each hex line it reads back into bytes. A failed start, a nonzero exit, unreadable
 * hex or a frame count that differs from the input all throw.
 */
#include "msgpack_fixture.hpp"

#include "vexmoor/hex.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

namespace vexmoor::test {
namespace {

Bytes from_hex(std::string_view hex)
{
    Bytes out;
    out.reserve(hex.size() / 2);
    // Reads two characters per byte; a trailing odd character is ignored, so "a1b" gives one byte.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const auto byte = parse_hex(hex.substr(i, 2));
        if (!byte)
            throw std::runtime_error("msgpack fixture encoder wrote no hex: " + std::string(hex));
        out.push_back(static_cast<std::uint8_t>(*byte));
    }
    return out;
}

// A temporary file removed when it goes out of scope.
class TempFile {
public:
    TempFile()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "msgpack-fixtures-XXXXXX").string();
        // mkstemp fills in the XXXXXX and creates the file. The descriptor is closed at once
        // because the file is later opened again by path.
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        ::close(fd);
        path_ = pattern;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct PipeCloser {
    void operator()(FILE* pipe) const { ::pclose(pipe); }
};

} // namespace

std::vector<Bytes> encode_msgpack(std::span<const std::string> expressions)
{
    TempFile input;
    {
        std::ofstream out(input.path());
        for (const auto& expression : expressions) {
            // The file holds one expression per line and one frame is read back per line, so an
            // embedded newline would break the count.
            if (expression.find('\n') != std::string::npos) {
                throw std::invalid_argument("a fixture expression must fit on one line");
            }
            out << expression << '\n';
        }
    }
    // The interpreter and source directory come from build definitions; the paths are
    // single-quoted for the shell.
    const std::string command = std::string(VEXMOOR_PYTHON) + " '" + VEXMOOR_SOURCE_DIR +
                                "/vexmoor/tests/support/msgpack_fixtures.py' '" + input.path().string() + "'";
    std::unique_ptr<FILE, PipeCloser> pipe(::popen(command.c_str(), "r"));
    if (!pipe) {
        throw std::runtime_error("cannot run " + command);
    }
    std::vector<Bytes> frames;
    std::string line;
    char buffer[4096];
    // A line longer than the buffer arrives in pieces that are joined until its newline. Output
    // without a final newline leaves its last line unconverted, and the count check then throws.
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        line += buffer;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            frames.push_back(from_hex(line));
            line.clear();
        }
    }
    // The pipe is released before pclose so the deleter does not close it a second time.
    const int status = ::pclose(pipe.release());
    if (status != 0 || frames.size() != expressions.size()) {
        throw std::runtime_error("msgpack fixture encoder failed: " + command);
    }
    return frames;
}

Bytes encode_msgpack(const std::string& expression)
{
    // Encodes a single expression through the same one-run path.
    return encode_msgpack(std::span<const std::string>(&expression, 1)).front();
}

} // namespace vexmoor::test
