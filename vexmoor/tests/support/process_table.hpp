// Other processes as /proc tells them, for tests and benchmarks that look at the program and the
// helper processes it starts. A process may end while it is being read: it then reads as nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vexmoor::test {

struct ProcessStat {
    pid_t ppid = 0;
    std::string name;            // as the kernel keeps it: at most 15 characters
    std::uint64_t cpu_ticks = 0; // user and system, in clock ticks (sysconf(_SC_CLK_TCK) a second)
};

// Resident memory, from /proc/PID/smaps_rollup: all of it (RSS) and the process's proportional
// share of the pages it shares (PSS).
struct ProcessMemory {
    std::uint64_t rss_kib = 0;
    std::uint64_t pss_kib = 0;
};

// A file under /proc: what could be read of it before its process ended, or empty.
std::string read_proc(const std::string& path);

// /proc/PID/stat, or nothing when the process has gone.
std::optional<ProcessStat> process_stat(pid_t pid);

// /proc/PID/smaps_rollup, or nothing when the process has gone.
std::optional<ProcessMemory> process_memory(pid_t pid);

// Every process below `root`, nearest first.
std::vector<pid_t> descendants(pid_t root);

} // namespace vexmoor::test
