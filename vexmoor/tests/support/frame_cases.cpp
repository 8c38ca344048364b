/*
 * Runs table-driven decoder cases. run_frame_cases gathers every expression, encodes them all in
 * one encoder run, and pairs each frame with its case by index before decoding and checking it.
 * with_tag_moved derives extra cases from the expression-built ones.
 */
#include "frame_cases.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace vexmoor::test {

void run_frame_cases(std::span<const FrameCase> cases)
{
    std::vector<std::string> expressions;
    for (const auto& c : cases) {
        expressions.push_back(c.frame);
    }
    // frames[i] belongs to cases[i]; encode_msgpack throws when the counts differ.
    const auto frames = encode_msgpack(expressions);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name + "  frame: " + c.frame);
        const auto result = decode_envelope(frames[i]);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, *c.error) << result.error().text;
            // An empty text matches any error text, since finding an empty string returns 0.
            EXPECT_NE(result.error().text.find(c.text), std::string::npos) << result.error().text;
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().text;
            if (c.check) {
                c.check(*result);
            }
        }
    }
}

std::vector<FrameCase> with_tag_moved(std::span<const FrameCase> cases)
{
    std::vector<FrameCase> moved;
    for (const auto& c : cases) {
        // Only frames written with edit( or M( are wrapped; each kept case yields two copies.
        if (!c.frame.starts_with("edit(") && !c.frame.starts_with("M(")) {
            continue;
        }
        for (const char* where : {"tag_first", "tag_last"}) {
            FrameCase copy = c;
            copy.name += std::string(" / ") + where;
            copy.frame = std::string(where) + "(" + c.frame + ")";
            moved.push_back(std::move(copy));
        }
    }
    return moved;
}

} // namespace vexmoor::test
