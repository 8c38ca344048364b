/*
 * Turns /proc files into the numbers tests look at: read_proc reads a file with plain system calls
 * into a string, and process_stat and process_memory parse /proc/PID/stat and
 * /proc/PID/smaps_rollup from that text. descendants calls process_stat for every numeric entry
 * under /proc to get each process's parent, then walks that table from the root. An empty read,
 * which is what a vanished process gives, makes each parser return nullopt.
 */
#include "process_table.hpp"

#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <unistd.h>
#include <utility>

namespace vexmoor::test {

// Plain reads: a stream throws when the file's process ends meanwhile (ESRCH).
std::string read_proc(const std::string& path)
{
    std::string text;
    // A failed open returns the empty string. Neither parser below finds what it needs in empty
    // text, so both report the process as gone.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    // The loop stops on end of file (0) or on an error (-1), keeping whatever was appended before
    // either.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

std::optional<ProcessStat> process_stat(pid_t pid)
{
    const std::string text = read_proc("/proc/" + std::to_string(pid) + "/stat");
    // The name stands in parentheses and may hold blanks and parentheses itself.
    const auto open = text.find('(');
    // rfind finds the last ')' so a name such as "a) b" cannot end the name early; close + 2 skips
    // ") " to reach the state field.
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > text.size())
        return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    const std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    // From the state on: [0] state, [1] ppid, ... [11] utime, [12] stime.
    if (fields.size() < 13)
        return std::nullopt;
    return ProcessStat{.ppid = static_cast<pid_t>(std::stol(fields[1])),
                       .name = text.substr(open + 1, close - open - 1),
                       .cpu_ticks = std::stoull(fields[11]) + std::stoull(fields[12])};
}

std::optional<ProcessMemory> process_memory(pid_t pid)
{
    std::istringstream rollup(read_proc("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    ProcessMemory memory;
    bool found = false;
    for (std::string line; std::getline(rollup, line);) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t value = 0;
        // Lines that are not a key followed by a number are skipped.
        if (!(fields >> key >> value))
            continue;
        if (key == "Rss:") {
            memory.rss_kib = value;
            found = true;
        } else if (key == "Pss:") {
            memory.pss_kib = value;
        }
    }
    // Only an Rss line marks the read as good; when there is no Pss line, pss_kib stays 0.
    return found ? std::optional(memory) : std::nullopt;
}

std::vector<pid_t> descendants(pid_t root)
{
    std::vector<std::pair<pid_t, pid_t>> parents; // (pid, ppid)
    std::error_code ec;
    // The error_code overloads end the scan on a /proc read error instead of throwing.
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        pid_t pid = 0;
        const auto [last, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only names that are wholly decimal count, so entries such as "self" are skipped.
        if (error != std::errc{} || last != name.data() + name.size())
            continue;
        if (const auto stat = process_stat(pid))
            parents.emplace_back(pid, stat->ppid);
    }
    // found grows while it is walked, so it is indexed rather than iterated. Example: root 10 with
    // child 11, and 12 a child of 11, gives [10, 11, 12], then [11, 12] once the root is erased.
    std::vector<pid_t> found{root};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, ppid] : parents)
            if (ppid == found[i])
                found.push_back(pid);
    found.erase(found.begin());
    return found;
}

} // namespace vexmoor::test
