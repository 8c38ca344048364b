// Warnings that a relay's traffic repeats: the first as it comes, then at most one line a second
// that says how many lines it stands for, and what is held back written at the end.
#include "log_capture.hpp"
#include "vexmoor/log.hpp"
#include "vexmoor/log_repeats.hpp"

#include <gtest/gtest.h>

namespace vexmoor {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatedWarning::Clock;

TEST(RepeatedWarning, WritesTheFirstThenOneLineASecondForWhatCameMeanwhile)
{
    test::LogCapture logs({std::string(log::quic_client)});
    const Clock::time_point t0{};
    {
        RepeatedWarning gaps(log::get(log::quic_client));
        gaps.warn("gap 1", t0);
        gaps.warn("gap 2", t0 + 100ms);
        gaps.warn("gap 3", t0 + 900ms);
        gaps.warn("gap 4", t0 + 1200ms); // a second after the last line: it and the two before
        gaps.warn("gap 5", t0 + 5s);     // quiet for a while: written as it comes
        gaps.warn("gap 6", t0 + 5100ms);
        gaps.warn("gap 7", t0 + 5400ms);
        gaps.flush(t0 + 5500ms);         // a connection's end
        gaps.flush(t0 + 6s);             // nothing held back
        gaps.warn("gap 8", t0 + 6600ms); // a second after the flushed line
        gaps.warn("gap 9", t0 + 6700ms); // held back, written when the warning goes
    }
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                                "gap 1", "gap 4 (3 lines like it in the last 1.2 s)", "gap 5",
                                "gap 7 (2 lines like it in the last 0.5 s)", "gap 8",
                                "gap 9", // one line stands for one
                            }));
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.level, spdlog::level::warn);
}

} // namespace
} // namespace vexmoor
