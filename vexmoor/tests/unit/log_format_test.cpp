/*
 * Tests the line layout written by log::LineFormatter with and without colour, and the
 * colour_wanted decision from an optional setting text. It also tests first_invalid_utf8, and
 * checks that install_stdout_logging applies the layout to loggers fetched both before and after
 * it runs. formatted() renders one spdlog message at a fixed instant, so whole lines can be
 * compared as literals.
 */
#include "vexmoor/log_format.hpp"

#include "vexmoor/log.hpp"
#include "vexmoor/utf8.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <string>

using namespace vexmoor;

namespace {

// Building the log_msg directly and overwriting its time pins the timestamp.
std::string formatted(bool colour, spdlog::level::level_enum level, std::string_view target,
                      std::string_view text)
{
    // The views are built from data and size, so target and text need not be NUL-terminated.
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), level,
                                 spdlog::string_view_t(text.data(), text.size()));
    // 2024-05-01T14:03:07.123456Z
    msg.time = spdlog::log_clock::time_point(std::chrono::microseconds(1714572187123456));
    spdlog::memory_buf_t out;
    log::LineFormatter(colour).format(msg, out);
    return std::string(out.data(), out.size());
}

} // namespace

TEST(LogFormat, PlainLinesHaveTheFixedLayout)
{
    // Level names are right-aligned to five characters, so INFO and WARN carry a leading space,
    // which gives two spaces after the timestamp.
    EXPECT_EQ(formatted(false, spdlog::level::info, "vexmoor_gui", "Starting Vexmoor GUI (gtk)"),
              "2024-05-01T14:03:07.123456Z  INFO vexmoor_gui: Starting Vexmoor GUI (gtk)\n");
    // critical prints as ERROR, the same as err.
    const std::pair<spdlog::level::level_enum, const char*> levels[] = {
        {spdlog::level::trace, "TRACE"}, {spdlog::level::debug, "DEBUG"},    {spdlog::level::warn, " WARN"},
        {spdlog::level::err, "ERROR"},   {spdlog::level::critical, "ERROR"},
    };
    for (auto [level, text] : levels)
        EXPECT_EQ(formatted(false, level, "vexmoor::ws_client", "m"),
                  std::string("2024-05-01T14:03:07.123456Z ") + text + " vexmoor::ws_client: m\n");
}

TEST(LogFormat, ColourDimsTimeAndTargetAndColoursTheLevel)
{
    // With colour on, the timestamp and target are each wrapped in the dim escape, and the level
    // in its own colour; each is followed by a reset.
    EXPECT_EQ(formatted(true, spdlog::level::warn, "vexmoor::quic_client", "x"),
              "\x1b[2m2024-05-01T14:03:07.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
              "\x1b[2mvexmoor::quic_client:\x1b[0m x\n");
    EXPECT_NE(formatted(true, spdlog::level::info, "t", "x").find("\x1b[32m INFO"), std::string::npos);
    EXPECT_NE(formatted(true, spdlog::level::err, "t", "x").find("\x1b[31mERROR"), std::string::npos);
    EXPECT_NE(formatted(true, spdlog::level::debug, "t", "x").find("\x1b[34mDEBUG"), std::string::npos);
    EXPECT_NE(formatted(true, spdlog::level::trace, "t", "x").find("\x1b[35mTRACE"), std::string::npos);
}

TEST(LogFormat, NoColorTurnsColourOffOnlyWhenSetToNonEmptyText)
{
    // An absent value, an empty value and the byte 0xff all keep colour on, while both "1" and "0"
    // turn it off, so the value is not read as a boolean.
    EXPECT_TRUE(log::colour_wanted(std::nullopt));
    EXPECT_TRUE(log::colour_wanted(""));
    EXPECT_TRUE(log::colour_wanted("\xff"));
    EXPECT_FALSE(log::colour_wanted("1"));
    EXPECT_FALSE(log::colour_wanted("0"));
}

TEST(Utf8, FindsTheFirstBadSequence)
{
    // The expected index is the offset of the first byte of the first bad sequence; for example,
    // "x\xe0\x80\xaf" gives 1.
    const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
        {"", std::nullopt},
        {"plain ascii", std::nullopt},
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\x88", std::nullopt},
        {"ab\xff", 2},
        {"\xc0\xaf", 0},         // overlong
        {"x\xe0\x80\xaf", 1},    // overlong three-byte
        {"\xed\xa0\x80", 0},     // surrogate
        {"\xf4\x90\x80\x80", 0}, // above U+10FFFF
        {"ok\xe2\x80", 2},       // cut short
        {"\xc3\xa9\x80", 2},     // stray continuation
    };
    for (auto [text, want] : cases)
        EXPECT_EQ(first_invalid_utf8(text), want) << text;
}

// A logger fetched before install must still use the new layout afterwards. The debug line must
// not appear at all.
TEST(LogFormat, InstalledLoggingUsesTheLayoutForOldAndNewLoggers)
{
    auto before = log::get("test_before_install");
    // Capture starts before installing, so every line the new sink writes is caught.
    testing::internal::CaptureStdout();
    log::install_stdout_logging(false);
    before->info("old");
    log::get("test_after_install")->info("new");
    log::get("test_after_install")->debug("discarded");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Z  INFO test_before_install: old\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Z  INFO test_after_install: new\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("discarded"), std::string::npos);
}
