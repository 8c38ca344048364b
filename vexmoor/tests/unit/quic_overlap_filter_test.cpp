// The QUIC client's overlap filter: the successor's copies of payloads handed on from the old
// connection are skipped once each, everything else passes, and comparing ends after a while.
#include "quic_handover.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using vexmoor::OverlapFilter;
using Kind = vexmoor::OverlapFilter::Kind;

namespace {

std::vector<std::uint8_t> bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

} // namespace

TEST(QuicOverlapFilter, SkipsEachCopyOnceAndPassesTheRest)
{
    OverlapFilter filter;
    EXPECT_FALSE(filter.is_repeat(Kind::stream, bytes("a"))) << "nothing to compare with yet";
    for (const char* handed : {"a", "b", "b", "c"})
        filter.handed_on(Kind::stream, bytes(handed));
    filter.handed_on(Kind::datagram, bytes("d"));
    filter.start_comparing();

    struct Arrival {
        Kind kind;
        const char* payload;
        bool repeat;
    };
    const std::vector<Arrival> arrivals{
        {Kind::stream, "a", true},    {Kind::stream, "new", false}, {Kind::stream, "b", true},
        {Kind::stream, "b", true},    {Kind::stream, "b", false}, // handed on twice, skipped twice
        {Kind::datagram, "c", false},                             // a stream's payload, not a datagram's
        {Kind::datagram, "d", true},  {Kind::stream, "c", true},    {Kind::stream, "a", false},
    };
    for (const auto& arrival : arrivals)
        EXPECT_EQ(filter.is_repeat(arrival.kind, bytes(arrival.payload)), arrival.repeat) << arrival.payload;
}

TEST(QuicOverlapFilter, StopsComparingAfterAsManyPayloadsAsWereHandedOnAndSomeMore)
{
    OverlapFilter filter;
    filter.handed_on(Kind::stream, bytes("late"));
    filter.handed_on(Kind::stream, bytes("other"));
    filter.start_comparing();
    for (int i = 0; i < 1000; ++i)
        ASSERT_FALSE(filter.is_repeat(Kind::stream, bytes("new " + std::to_string(i))));
    EXPECT_FALSE(filter.is_repeat(Kind::stream, bytes("late"))) << "too late to be a copy";
}
