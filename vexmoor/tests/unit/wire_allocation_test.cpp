// What decoding allocates: nothing for a depth frame beyond its owned texts, nothing for values
// no field takes, and never an amount a length header asks for.
#include "msgpack_fixture.hpp"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <vector>
#include <vexmoor/wire.hpp>

namespace {

// Counts the allocations of this test program while a test has counting switched on.
std::atomic<bool> counting{false};
// Number of calls to any replaced operator new made while counting is on.
std::atomic<std::size_t> allocations{0};
// Sum of the requested sizes, not of what malloc or aligned_alloc actually reserve.
std::atomic<std::size_t> allocated_bytes{0};

// Scalar and array new both route here, so both are counted. Frame encoding and gtest work done
// outside measure() stay uncounted because the flag is off then.
void* counted_allocation(std::size_t size)
{
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        allocated_bytes.fetch_add(size, std::memory_order_relaxed);
    }
    // malloc(0) may return null, so a zero-size request asks for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

struct Usage {
    std::size_t allocations;
    std::size_t bytes;
};

template <class F>
Usage measure(F&& body)
{
    // The counters are globals reset on each call, so measure cannot be nested. A failing ASSERT
    // inside body returns only from the lambda, so counting is still switched off afterwards.
    allocations = 0;
    allocated_bytes = 0;
    counting = true;
    body();
    counting = false;
    return {allocations.load(), allocated_bytes.load()};
}

} // namespace

void* operator new(std::size_t size)
{
    return counted_allocation(size);
}
void* operator new[](std::size_t size)
{
    return counted_allocation(size);
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        allocated_bytes.fetch_add(size, std::memory_order_relaxed);
    }
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 40 bytes at alignment 64 asks for 64, while 40 is what gets counted.
    if (void* p = std::aligned_alloc(align, (size + align - 1) / align * align)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
// Every replaced new takes its memory from malloc or aligned_alloc, and both are released with
// free, so each delete form simply frees.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace vexmoor {
namespace {

TEST(WireAllocation, DepthFrameAllocatesOnlyTextsTooLongToStayInline)
{
    const auto frames = test::encode_msgpack(std::vector<std::string>{
        "DEPTH",
        "TRADE",
        R"(edit(DEPTH, {"symbol": "A" * 40, "exchange": "B" * 40}, add=[("venue", "ignored" * 10), (9, 1.5)]))",
    });
    // The plain DEPTH and TRADE frames decode without a single allocation.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto usage = measure([&] { ASSERT_TRUE(decode_envelope(frames[i]).has_value()); });
        EXPECT_EQ(usage.allocations, 0U) << i;
    }
    // The venue value and the integer-keyed pair under foreign keys are skipped without allocating
    // anything.
    const auto usage = measure([&] { ASSERT_TRUE(decode_envelope(frames[2]).has_value()); });
    // The symbol and the exchange: 40 characters are past every standard library's inline buffer.
    EXPECT_EQ(usage.allocations, 2U);
}

// Arrays of 5000 elements, a map of 2000 entries, near-limit nesting and 2000 integer-keyed pairs
// all sit under keys no field takes. Zero allocations shows they are walked but never stored.
TEST(WireAllocation, ValuesNoFieldTakesAreNeverBuilt)
{
    const std::vector<std::string> expressions = {
        R"(edit(DEPTH, add=[("venue", [1] * 5000), ("note", {i: [None] for i in range(2000)})]))",
        R"(tag_last(edit(DEPTH, add=[("venue", [1] * 5000), ("deep", nested(1022))])))",
        R"(M([("seq", 1)] + [(9, [None] * 10)] * 2000 + list(DEPTH)[2:] + [("type", "depth")]))",
    };
    const auto frames = test::encode_msgpack(expressions);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(expressions[i]);
        const auto usage = measure([&] { ASSERT_TRUE(decode_envelope(frames[i]).has_value()); });
        EXPECT_EQ(usage.allocations, 0U);
    }
}

TEST(WireAllocation, LengthHeadersDoNotDecideWhatIsReserved)
{
    const std::vector<std::string> expressions = {
        R"(Raw(b"\xdf\xff\xff\xff\xff\xa3seq\x01"))",
        R"(edit(DEPTH, add=[("venue", Raw(b"\xdd\xff\xff\xff\xff" + b"\x01" * 100))]))",
        R"(edit(DEPTH, add=[("venue", Raw(b"\xdf\xff\xff\xff\xff" + b"\x01" * 100))]))",
        R"(edit(DEPTH, add=[("venue", Raw(b"\xdd\xff\xff\xff\xff" * 1000))]))",
        R"(edit(DEPTH, add=[("venue", Raw(b"\xdd\x00\x01\x00\x00\xdf\xff\xff\xff\xff" * 500))]))",
        R"(edit(SNAPSHOT, {"bids": Raw(b"\xdd\xff\xff\xff\xff" + b"\x94\x01\xa3bid\x01\x01" * 50)}))",
    };
    const auto frames = test::encode_msgpack(expressions);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(expressions[i]);
        const auto usage = measure([&] { EXPECT_FALSE(decode_envelope(frames[i]).has_value()); });
        // Each element takes at least one byte of the frame, and no value is larger than a pair.
        const std::size_t bound = frames[i].size() * sizeof(WirePair) + 64 * 1024;
        EXPECT_LE(usage.bytes, bound) << usage.allocations << " allocations";
    }
}

} // namespace
} // namespace vexmoor
