// Table-driven decoder tests: each case is a frame, written as a fixture expression for the
// independent encoder, and what decoding it must give.
#pragma once

#include "msgpack_fixture.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <vexmoor/wire.hpp>

namespace vexmoor::test {

struct FrameCase {
    std::string name;
    std::string frame; // a msgpack_fixtures.py expression
    // Set: decoding fails with this kind, and `text` is part of the error's text.
    std::optional<DecodeErrorKind> error = std::nullopt;
    std::string text = {};
    // For frames that decode: checks the envelope (gtest assertions).
    std::function<void(const L2Envelope&)> check = {};
};

inline FrameCase decodes(std::string name, std::string frame,
                         std::function<void(const L2Envelope&)> check = {})
{
    return {std::move(name), std::move(frame), std::nullopt, {}, std::move(check)};
}

inline FrameCase fails(std::string name, std::string frame, DecodeErrorKind kind, std::string text = {})
{
    return {std::move(name), std::move(frame), kind, std::move(text), {}};
}

// Encodes every frame in one run of the encoder, decodes each and checks it.
void run_frame_cases(std::span<const FrameCase> cases);

// The cases again with their "type" pairs moved to the front of the map and to its end: where
// the tag stands changes no outcome. Frames spelled as raw bytes are left out.
std::vector<FrameCase> with_tag_moved(std::span<const FrameCase> cases);

// The message of a decoded envelope as `Record`; fails the test when it is another variant.
template <class Record>
const Record& message_as(const L2Envelope& envelope)
{
    static const Record none{};
    const auto* record = std::get_if<Record>(&envelope.message);
    if (record == nullptr) {
        ADD_FAILURE() << "decoded variant " << envelope.message.index();
        return none;
    }
    return *record;
}

} // namespace vexmoor::test
