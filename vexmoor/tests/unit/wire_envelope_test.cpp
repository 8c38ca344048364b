// The envelope map, the sequence number, the tag, the order errors are found in, truncation,
// nesting and lying length headers.
#include "frame_cases.hpp"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <vector>
#include <vexmoor/wire.hpp>

namespace vexmoor {
namespace {

using test::decodes;
using test::fails;
using test::FrameCase;
using test::message_as;
using K = DecodeErrorKind;

// Builds a check for a decodes case that compares only the decoded sequence number.
std::function<void(const L2Envelope&)> seq_is(std::uint64_t seq)
{
    return [seq](const L2Envelope& envelope) { EXPECT_EQ(envelope.seq, seq); };
}

template <std::size_t Index>
std::function<void(const L2Envelope&)> variant_is()
{
    // Compares the index of the decoded message alternative. The cases number depth 0, trade 1,
    // rt_volume 2, snapshot 4, depth_status 5 and luld 6, matching the order in which the
    // unknown-variant error lists the names.
    return [](const L2Envelope& envelope) { EXPECT_EQ(envelope.message.index(), Index); };
}

TEST(WireEnvelope, MapPairsAndSequenceNumber)
{
    // The frame must be a map, and a frame cut inside it is Truncated; bytes after the map are
    // never read, not even a reserved byte. seq takes any unsigned integer up to 2^64 - 1, or a
    // non-negative signed integer; a negative one is OutOfRange and any other kind is a Type
    // error. Keys may be text or bytes, so a bytes key "seq" counts as seq, while array, map and
    // extension keys are Type errors. A second seq is DuplicateField without its value being
    // looked at.
    const FrameCase cases[] = {
        decodes(
            "keys in any order",
            R"(M([("symbol", "AAPL"), ("type", "depth"), ("seq", 9), ("size", 300), ("price", 189.25), ("side", "bid"), ("operation", 1), ("position", 3)]))",
            [](const L2Envelope& e) {
                EXPECT_EQ(e.seq, 9U);
                const auto& depth = message_as<DepthMessage>(e);
                EXPECT_EQ(depth.symbol, "AAPL");
                EXPECT_EQ(depth.position, 3);
                EXPECT_EQ(depth.price, 189.25);
                EXPECT_EQ(depth.size, 300);
            }),
        fails("top-level array", R"([1, "depth", "AAPL", 3, 1, "bid", 189.25, 300, "NSDQ"])", K::Type,
              "frame"),
        fails("top-level scalar", "5", K::Type, "wanted a map"),
        fails("empty frame", R"(Raw(b""))", K::Truncated),
        fails("only a map header", R"(Raw(b"\x82"))", K::Truncated),
        decodes("bytes after the map are ignored", R"(Raw(pack(DEPTH) + b"\xc1\xdb\xff\xff\xff\xff"))",
                seq_is(1)),

        decodes("seq as int 8", R"(edit(DEPTH, {"seq": i8(7)}))", seq_is(7)),
        decodes("seq as uint 8", R"(edit(DEPTH, {"seq": u8(200)}))", seq_is(200)),
        decodes("seq as uint 16", R"(edit(DEPTH, {"seq": u16(5)}))", seq_is(5)),
        decodes("seq as uint 32", R"(edit(DEPTH, {"seq": u32(70000)}))", seq_is(70000)),
        decodes("seq as uint 64 maximum", R"(edit(DEPTH, {"seq": 2**64 - 1}))", seq_is(UINT64_MAX)),
        decodes("seq as int 64 maximum", R"(edit(DEPTH, {"seq": i64(2**63 - 1)}))", seq_is(INT64_MAX)),
        decodes("seq as int 16 zero", R"(edit(DEPTH, {"seq": i16(0)}))", seq_is(0)),
        decodes("seq under a bytes key", R"(edit(DEPTH, drop=["seq"], add=[(b"seq", 4)]))", seq_is(4)),
        fails("seq -1", R"(edit(DEPTH, {"seq": -1}))", K::OutOfRange, "field `seq`: found signed integer -1"),
        fails("seq int 64 minimum", R"(edit(DEPTH, {"seq": -2**63}))", K::OutOfRange, "`seq`"),
        fails("seq as text", R"(edit(DEPTH, {"seq": "7"}))", K::Type, "field `seq`: found text \"7\""),
        fails("seq as bytes", R"(edit(DEPTH, {"seq": b"7"}))", K::Type, "`seq`"),
        fails("seq as float", R"(edit(DEPTH, {"seq": 7.0}))", K::Type, "`seq`"),
        fails("seq as float 32", R"(edit(DEPTH, {"seq": f32(7.0)}))", K::Type, "`seq`"),
        fails("seq nil", R"(edit(DEPTH, {"seq": None}))", K::Type, "`seq`"),
        fails("seq boolean", R"(edit(DEPTH, {"seq": True}))", K::Type, "`seq`"),
        fails("seq array", R"(edit(DEPTH, {"seq": [7]}))", K::Type, "array"),
        fails("seq map", R"(edit(DEPTH, {"seq": {"v": 7}}))", K::Type, "map"),
        fails("seq extension", R"(edit(DEPTH, {"seq": ext(1, b"\x07")}))", K::Type, "extension"),
        fails("seq missing", R"(edit(DEPTH, drop=["seq"]))", K::MissingField, "`seq`"),
        fails("seq twice", R"(edit(DEPTH, add=[("seq", 2)]))", K::DuplicateField, "`seq`"),
        fails("second seq is not looked at", R"(edit(DEPTH, add=[(b"seq", "not a number")]))",
              K::DuplicateField, "`seq`"),

        fails("array key", R"(edit(DEPTH, add=[([1, 2], 0)]))", K::Type,
              "key of the envelope map: found array"),
        fails("map key", R"(edit(DEPTH, add=[(M([("a", 1)]), 0)]))", K::Type,
              "key of the envelope map: found map"),
        fails("extension key", R"(edit(DEPTH, add=[(ext(1, b"k"), 0)]))", K::Type, "found extension"),
        decodes(
            "foreign values need only be well formed",
            R"(edit(DEPTH, add=[("venue", [None, {b"k": [ext(3, b"xyz"), 1.5]}, {(1, 2): 3}, b"\xff"]), ("note", str8(b"\xff\xfe"))]))",
            seq_is(1)),
        fails("reserved byte as the frame", R"(Raw(b"\xc1"))", K::ReservedByte, "0xc1 at byte 0"),
        fails("reserved byte as a key", R"(M([(Raw(b"\xc1"), 1)]))", K::ReservedByte),
        fails("reserved byte as seq", R"(edit(DEPTH, {"seq": Raw(b"\xc1")}))", K::ReservedByte),
        fails("reserved byte deep in a foreign value",
              R"(edit(DEPTH, add=[("venue", [1, {"a": Raw(b"\xc1")}])]))", K::ReservedByte),
    };
    // Every case list is run twice, once as written and once as test::with_tag_moved returns it,
    // so each outcome must hold for both.
    test::run_frame_cases(cases);
    test::run_frame_cases(test::with_tag_moved(cases));
}

TEST(WireEnvelope, Tag)
{
    // A tag given as a name, in text or bytes, must match exactly, case included, and bytes that
    // are not UTF-8 are UnknownVariant rather than a Type error. A number is taken only as a
    // positive fixint, uint 8 or uint 64; uint 16, uint 32, int 8 and a negative fixint are Type
    // errors even with a valid value. A number past the last variant, such as 7 or 2^64 - 1, is
    // OutOfRange. A second tag is DuplicateField even when it names the same variant, but an
    // unknown first tag is reported ahead of that.
    const FrameCase cases[] = {
        decodes("tag as positive fixint 0", R"(edit(DEPTH, {"type": 0}))", variant_is<0>()),
        decodes("tag as uint 8", R"(edit(DEPTH, {"type": u8(0)}))", variant_is<0>()),
        decodes("tag as uint 64", R"(edit(LULD, {"type": u64(6)}))", variant_is<6>()),
        decodes("tag 4 selects snapshot", R"(edit(SNAPSHOT, {"type": 4}))", variant_is<4>()),
        decodes("tag as bytes", R"(edit(TRADE, {"type": b"trade"}))", variant_is<1>()),
        decodes("tag under a bytes key", R"(edit(TRADE, drop=["type"], add=[(b"type", "trade")]))",
                variant_is<1>()),
        decodes("tag last", R"(edit(RT_VOLUME, drop=["type"], add=[("type", "rt_volume")]))",
                variant_is<2>()),
        fails("tag as uint 16", R"(edit(DEPTH, {"type": u16(0)}))", K::Type,
              "field `type`: found unsigned integer 0 (width class 16)"),
        fails("tag as uint 32", R"(edit(DEPTH, {"type": u32(0)}))", K::Type, "`type`"),
        fails("tag as int 8", R"(edit(DEPTH, {"type": i8(0)}))", K::Type, "`type`"),
        fails("tag as negative fixint", R"(edit(DEPTH, {"type": -1}))", K::Type, "`type`"),
        fails("tag as float", R"(edit(DEPTH, {"type": 0.0}))", K::Type, "`type`"),
        fails("tag nil", R"(edit(DEPTH, {"type": None}))", K::Type, "`type`"),
        fails("tag boolean", R"(edit(DEPTH, {"type": False}))", K::Type, "`type`"),
        fails("tag array", R"(edit(DEPTH, {"type": ["depth"]}))", K::Type, "`type`"),
        fails("tag extension", R"(edit(DEPTH, {"type": ext(0, b"")}))", K::Type, "`type`"),
        fails("tag index 7", R"(edit(DEPTH, {"type": 7}))", K::OutOfRange, "found unsigned integer 7"),
        fails("tag index uint 64 maximum", R"(edit(DEPTH, {"type": 2**64 - 1}))", K::OutOfRange, "`type`"),
        fails("tag name in another case", R"(edit(DEPTH, {"type": "Depth"}))", K::UnknownVariant,
              "found text \"Depth\", wanted one of depth, trade, rt_volume, contract_info, snapshot, "
              "depth_status, luld"),
        fails("tag bytes not UTF-8", R"(edit(DEPTH, {"type": str8(b"\xffdepth")}))", K::UnknownVariant),
        fails("tag twice naming the same variant", R"(edit(DEPTH, add=[("type", "depth")]))",
              K::DuplicateField, "`type`"),
        fails("first of two tags resolved first", R"(edit(DEPTH, {"type": "nope"}, add=[("type", "depth")]))",
              K::UnknownVariant),
        fails("tag missing", R"(edit(DEPTH, drop=["type"]))", K::MissingField, "`type`"),
    };
    test::run_frame_cases(cases);
    test::run_frame_cases(test::with_tag_moved(cases));
}

// Each frame holds two faults; the one named is found first.
TEST(WireEnvelope, ErrorOrder)
{
    // Faults met while reading the envelope (bad key kinds, reserved bytes, truncation, too deep a
    // value, a repeated seq or tag, a bad first seq or tag) are reported in the order they stand,
    // and ahead of any field error. After them come a missing seq, then a missing or unknown tag,
    // and only then field errors. A value refused for a field is still read to its end, so a
    // reserved byte or too deep a value inside it or after it wins.
    const FrameCase cases[] = {
        fails("envelope key kind before a later reserved byte",
              R"(edit(DEPTH, add=[([1], 0), ("venue", Raw(b"\xc1"))]))", K::Type, "key of the envelope map"),
        fails("reserved byte before a later array key",
              R"(edit(DEPTH, add=[("venue", Raw(b"\xc1")), ([1], 0)]))", K::ReservedByte),
        fails("truncation before a field's bad value", R"(Raw(pack(edit(DEPTH, {"price": "x"}))[:-3]))",
              K::Truncated),
        fails("second seq before missing tag", R"(edit(DEPTH, drop=["type"], add=[("seq", 2)]))",
              K::DuplicateField, "`seq`"),
        fails("seq value before a later duplicate seq", R"(edit(DEPTH, {"seq": -1}, add=[("seq", 2)]))",
              K::OutOfRange, "`seq`"),
        fails("missing seq before a bad tag", R"(edit(DEPTH, {"type": "nope"}, drop=["seq"]))",
              K::MissingField, "`seq`"),
        fails("bad tag before a bad field standing earlier",
              R"(M([("seq", 1), ("price", "x"), (1.5, 0), ("type", u16(0))]))", K::Type, "`type`"),
        fails("missing tag before a bad field key", R"(edit(DEPTH, drop=["type"], add=[(1.5, 0)]))",
              K::MissingField, "`type`"),
        fails("field errors in pair order: conversion first",
              R"(edit(DEPTH, {"position": "x"}, add=[(None, 1)]))", K::Type, "field `position` of `depth`"),
        fails("field errors in pair order: key first",
              R"(M([("seq", 1), ("type", "depth"), (None, 1), ("position", "x")]))", K::Type,
              "key of a `depth` field"),
        fails("duplicate before the second value is converted", R"(edit(DEPTH, add=[("symbol", 5)]))",
              K::DuplicateField, "`symbol` of `depth`"),
        fails("conversion before missing fields", R"(edit(DEPTH, {"price": "x"}, drop=["size"]))", K::Type,
              "`price`"),
        fails("missing fields in wire order", R"(edit(DEPTH, drop=["size", "side", "symbol"]))",
              K::MissingField, "`symbol` of `depth`"),
        fails("missing fields in wire order, not pair order", R"(edit(DEPTH, drop=["size", "side"]))",
              K::MissingField, "`side` of `depth`"),
        fails("field before the tag, tag valid",
              R"(M([("seq", 1), ("price", "x"), ("type", "depth"), ("size", "y")]))", K::Type, "`price`"),
        fails("field before a bad tag", R"(M([("seq", 1), ("price", "x"), ("type", "nope")]))",
              K::UnknownVariant),
        fails("second tag after a field error",
              R"(M([("seq", 1), ("type", "depth"), ("price", "x"), ("type", "depth")]))", K::DuplicateField,
              "`type`"),
        fails("bad first tag before a second",
              R"(M([("seq", 1), ("type", u16(0)), ("price", "x"), ("type", "depth")]))", K::Type, "`type`"),
        fails("field error before seq is missing", R"(M([("type", "depth"), ("price", "x")]))",
              K::MissingField, "`seq`"),
        fails("field error before a later duplicate seq",
              R"(M([("seq", 1), ("type", "depth"), ("price", "x"), ("seq", 2)]))", K::DuplicateField,
              "`seq`"),
        fails("field error before a later reserved byte",
              R"(M([("seq", 1), ("type", "depth"), ("price", "x"), ("venue", Raw(b"\xc1"))]))",
              K::ReservedByte),
        fails("field error before a later bad key",
              R"(M([("seq", 1), ("type", "depth"), ("price", "x"), ([1], 0)]))", K::Type,
              "key of the envelope map"),
        // A value refused part way through is still read to its end.
        fails("refused array for a price before a reserved byte inside it",
              R"(edit(DEPTH, {"price": [1, Raw(b"\xc1")]}))", K::ReservedByte),
        fails("refused row before a reserved byte later in the side",
              R"(edit(SNAPSHOT, {"bids": [[5, "bid", 10.5], Raw(b"\xc1")]}))", K::ReservedByte),
        fails("refused row field before too deep a value in the same row",
              R"(edit(SNAPSHOT, {"bids": [{"price": "x", "k": nested(1022)}]}))", K::NestingLimit),
    };
    // Among field errors, the first bad key or failed conversion in pair order is reported. A
    // repeated field is reported before its second value is converted, and any conversion error
    // comes before missing fields. Missing fields are named in the message's own order, symbol
    // before side before size, whatever order the pairs stand in.
    test::run_frame_cases(cases);
    test::run_frame_cases(test::with_tag_moved(cases));
}

// Every proper prefix of a valid frame must fail as Truncated and never as another kind, so no cut
// point may look like a type error or a reserved byte. The last frame cuts every header and length
// form at every byte.
TEST(WireEnvelope, TruncationAtEveryByteFails)
{
    const std::vector<std::string> expressions = {
        "DEPTH",
        "SNAPSHOT",
        "LULD",
        // One of every family, under a foreign key.
        R"(edit(TRADE, add=[("x", [None, True, False, 1, 200, 70000, 2**40, -1, -100, -40000, -2**40, 1.5, f32(2.5), "s", "a" * 40, "b" * 300, b"c", b"d" * 300, ext(1, b"a"), ext(2, b"ab"), ext(3, b"abcd"), ext(4, b"a" * 8), ext(5, b"a" * 16), ext(6, b"abc"), ext(7, b"a" * 300), {"k": [1]}, [0] * 20, {i: i for i in range(20)}, Raw(b"\xdd\x00\x00\x00\x01\x01"), Raw(b"\xdf\x00\x00\x00\x01\x01\x02"), str32(b"xyz"), Raw(b"\xc6\x00\x00\x00\x01z"), Raw(b"\xc9\x00\x00\x00\x01\x05z"), Raw(b"\xc5\x00\x01z"), Raw(b"\xc8\x00\x01\x05z")])]))",
    };
    const auto frames = test::encode_msgpack(expressions);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(expressions[f]);
        const auto& frame = frames[f];
        // The whole frame must decode first, or a failing prefix would prove nothing.
        ASSERT_TRUE(decode_envelope(frame).has_value());
        // Lengths 0 to size - 1 cover the empty frame and every cut, with the full length
        // excluded.
        for (std::size_t length = 0; length < frame.size(); ++length) {
            const auto result = decode_envelope(std::span(frame).first(length));
            ASSERT_FALSE(result.has_value()) << "prefix of " << length << " bytes decoded";
            // error() is reached only after the assertion above has shown that there is one.
            EXPECT_EQ(result.error().kind, K::Truncated) << length << ": " << result.error().text;
        }
    }
}

TEST(WireEnvelope, NestingLimit)
{
    // nested(1022) is the deepest array chain accepted, and nested(1023) fails at level 1024. An
    // extension counts as a level of its own while a scalar does not: nested(1021) with an
    // extension inside passes, nested(1022) with one fails, and nested(1022) with 5 inside passes.
    // Map values and map keys count the same way. Array headers claiming more than the frame
    // holds, nested 1023 deep, fail on nesting before the truncation that would follow.
    const FrameCase cases[] = {
        decodes("1023 levels of arrays", R"(edit(DEPTH, add=[("deep", nested(1022))]))"),
        fails("1024 levels of arrays", R"(edit(DEPTH, add=[("deep", nested(1023))]))", K::NestingLimit,
              "level 1024"),
        decodes("an extension at level 1023", R"(edit(DEPTH, add=[("deep", nested(1021, ext(1, b"x")))]))"),
        fails("an extension at level 1024", R"(edit(DEPTH, add=[("deep", nested(1022, ext(1, b"x")))]))",
              K::NestingLimit),
        decodes("a scalar inside level 1023", R"(edit(DEPTH, add=[("deep", nested(1022, 5))]))"),
        decodes("1023 levels of maps", R"(edit(DEPTH, add=[("deep", Raw(b"\x81\xa1k" * 1021 + b"\x80"))]))"),
        fails("1024 levels of maps", R"(edit(DEPTH, add=[("deep", Raw(b"\x81\xa1k" * 1022 + b"\x80"))]))",
              K::NestingLimit),
        fails("1024 levels through map keys",
              R"(edit(DEPTH, add=[("deep", Raw(b"\x81" * 1022 + b"\x90\x00"))]))", K::NestingLimit),
        fails("nesting found before truncation",
              R"(edit(DEPTH, add=[("deep", Raw(b"\xdd\xff\xff\xff\xff" * 1023))]))", K::NestingLimit),
    };
    test::run_frame_cases(cases);
    test::run_frame_cases(test::with_tag_moved(cases));
}

// Runs `body` on a thread with a small stack: a decoder that recursed per level would overflow it.
void on_small_stack(std::size_t stack_bytes, std::function<void()> body)
{
    // The attributes carry the stack size into pthread_create. pthread_attr_setstacksize refuses
    // sizes below the platform minimum, which the ASSERT would report.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
    pthread_t thread;
    // A capture-free lambda converts to the plain function pointer that pthread_create needs; it
    // receives the address of body and calls it on the new thread.
    const auto run = [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
    };
    // body lives in this frame and pthread_join waits for the thread, so the pointer stays valid
    // for the whole run.
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &body), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST(WireEnvelope, DeepNestingNeedsLittleStack)
{
    // The first frame nests arrays to the limit; the second reaches the same depth through map
    // values and through map keys.
    const auto frames = test::encode_msgpack(std::vector<std::string>{
        R"(edit(DEPTH, add=[("deep", nested(1022))]))",
        R"(edit(DEPTH, add=[("deep", Raw(b"\x81\xa1k" * 1021 + b"\x80")), ("deeper", Raw(b"\x81" * 1021 + b"\x90" + b"\x00" * 1021))]))",
    });
    // Written on the small-stack thread and read only after its join.
    bool all_decoded = true;
    // 128 KiB over 1023 levels leaves about 128 bytes of stack per level.
    on_small_stack(128 * 1024, [&] {
        for (const auto& frame : frames) {
            // && skips the remaining frames after a failure, since one failure already fails the
            // test.
            all_decoded = all_decoded && decode_envelope(frame).has_value();
        }
    });
    EXPECT_TRUE(all_decoded);
}

TEST(WireEnvelope, LyingLengthHeaders)
{
    // A header claiming more elements or bytes than remain ends as Truncated when the frame runs
    // out, and a reserved byte inside a claimed array still wins. Arrays claiming 2^32 - 1
    // elements nested 1000 deep stay under the nesting limit, so they too end as Truncated, unlike
    // the 1023-deep case in NestingLimit.
    const FrameCase cases[] = {
        fails("map 32 claiming 2^32 - 1 pairs", R"(Raw(b"\xdf\xff\xff\xff\xff\xa3seq\x01"))", K::Truncated),
        fails("array 32 claiming 2^32 - 1 elements",
              R"(edit(DEPTH, add=[("venue", Raw(b"\xdd\xff\xff\xff\xff\x01"))]))", K::Truncated),
        fails("map 32 claiming 2^32 - 1 pairs inside",
              R"(edit(DEPTH, add=[("venue", Raw(b"\xdf\xff\xff\xff\xff"))]))", K::Truncated),
        fails("str 32 claiming 4 GiB", R"(edit(DEPTH, add=[("venue", Raw(b"\xdb\xff\xff\xff\xffab"))]))",
              K::Truncated),
        fails("bin 32 claiming 4 GiB", R"(edit(DEPTH, add=[("venue", Raw(b"\xc6\xff\xff\xff\xff"))]))",
              K::Truncated),
        fails("ext 32 claiming 4 GiB", R"(edit(DEPTH, add=[("venue", Raw(b"\xc9\xff\xff\xff\xff\x01ab"))]))",
              K::Truncated),
        fails("str 16 key longer than the frame", R"(Raw(b"\x81\xda\x01\x00seq"))", K::Truncated),
        fails("a claimed array with a reserved byte inside",
              R"(edit(DEPTH, add=[("venue", Raw(b"\xdd\xff\xff\xff\xff\x01\xc1"))]))", K::ReservedByte),
        fails("lying arrays nested 1000 deep",
              R"(edit(DEPTH, add=[("venue", Raw(b"\xdd\xff\xff\xff\xff" * 1000))]))", K::Truncated),
    };
    test::run_frame_cases(cases);
    test::run_frame_cases(test::with_tag_moved(cases));
}

TEST(WireTaggedMessage, TakesBufferedPairsInAnyOrder)
{
    // decode_tagged_message works on pairs that are already decoded, in any order. An unsigned key
    // 0 supplies the symbol by position, and tag 5 at width class W8 selects DepthStatusMessage. A
    // text value under "seq" is accepted, so this path does not check seq.
    const WirePair pairs[] = {
        {{WireValue::Text{"message"}}, {WireValue::Text{"halted"}}},
        {{WireValue::Unsigned{0, WidthClass::W64}}, {WireValue::Text{"MSFT"}}}, // position 0: symbol
        {{WireValue::Text{"seq"}}, {WireValue::Text{"a foreign key here"}}},
        {{WireValue::Text{"type"}}, {WireValue::Unsigned{5, WidthClass::W8}}},
    };
    const auto message = decode_tagged_message(pairs);
    // The streamed text is evaluated only when the assertion fails, which is exactly when message
    // holds an error.
    ASSERT_TRUE(message.has_value()) << message.error().text;
    const auto* status = std::get_if<DepthStatusMessage>(&*message);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->symbol, "MSFT");
    EXPECT_EQ(status->message, "halted");

    // With no pairs at all the tag is missing.
    EXPECT_EQ(decode_tagged_message({}).error().kind, K::MissingField);
    const WirePair twice[] = {pairs[3], pairs[3]};
    // Two copies of the same tag pair give DuplicateField even though they agree.
    EXPECT_EQ(decode_tagged_message(twice).error().kind, K::DuplicateField);
}

} // namespace
} // namespace vexmoor
