// What the paint counter (paint_counter.cpp) keeps for the benchmark, in a file both map.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>

namespace vexmoor::bench {

struct PaintCounts {
    std::uint64_t frames = 0;  // frames GDK drew for the program's windows
    std::uint64_t pixels = 0;  // pixels of the regions those frames drew
    std::uint64_t scripts = 0; // scripts handed to a web view
};

// A zeroed counter file for a program to be started with VEXMOOR_PAINT_COUNTS naming it.
inline void reset_paint_counts(const std::filesystem::path& path)
{
    const PaintCounts zero;
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(&zero), sizeof zero);
}

inline PaintCounts read_paint_counts(const std::filesystem::path& path)
{
    PaintCounts counts;
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(&counts), sizeof counts);
    return counts;
}

} // namespace vexmoor::bench
