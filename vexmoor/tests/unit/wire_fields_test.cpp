// Message fields: the seven records, converting values to field types, keys by name or
// position, duplicates, missing fields, and snapshot sides.
#include "frame_cases.hpp"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <vexmoor/wire.hpp>

namespace vexmoor {
namespace {

using test::decodes;
using test::fails;
using test::FrameCase;
using test::message_as;
using K = DecodeErrorKind;

// Builds a check for one field from a pointer to a data member of a message record and the value
// expected there. The returned callback casts the decoded envelope to Record with message_as and
// compares that member with EXPECT_EQ. Field is deduced from both arguments, so the expected value
// must have the member's exact type. That is why cases below write std::string("MSFT"),
// std::int64_t{5} or std::optional<std::string>() rather than bare literals.
template <class Record, class Field>
std::function<void(const L2Envelope&)> field_is(Field Record::*member, Field expected)
{
    // The member pointer and the expected value are captured by copy, so the callback stays usable
    // after field_is returns and can be stored in a FrameCase array.
    return [member, expected](const L2Envelope& e) { EXPECT_EQ(message_as<Record>(e).*member, expected); };
}

// Decodes one frame for each of the seven record kinds, taken from the frame expression in the
// second argument, and checks every field of the resulting message.
TEST(WireFields, EveryMessageDecodes)
{
    const FrameCase cases[] = {
        decodes("depth", "DEPTH",
                [](const L2Envelope& e) {
                    // Only the depth case looks at the envelope's seq; the other cases check the
                    // message alone.
                    EXPECT_EQ(e.seq, 1U);
                    const auto& m = message_as<DepthMessage>(e);
                    EXPECT_EQ(m.symbol, "AAPL");
                    EXPECT_EQ(m.position, 3);
                    EXPECT_EQ(m.operation, 1);
                    EXPECT_EQ(m.side, "bid");
                    // EXPECT_EQ on doubles demands exact equality, so the decoded price must be
                    // the very double that the literal denotes.
                    EXPECT_EQ(m.price, 189.25);
                    EXPECT_EQ(m.size, 300);
                    EXPECT_EQ(m.exchange, "NSDQ");
                }),
        decodes("trade", "TRADE",
                [](const L2Envelope& e) {
                    const auto& m = message_as<TradeMessage>(e);
                    EXPECT_EQ(m.symbol, "AAPL");
                    EXPECT_EQ(m.time, "14:03:07.123");
                    EXPECT_EQ(m.price, 189.3);
                    EXPECT_EQ(m.size, 100);
                    EXPECT_EQ(m.exchange, "ARCA");
                }),
        decodes("rt_volume", "RT_VOLUME",
                [](const L2Envelope& e) {
                    const auto& m = message_as<RtVolumeMessage>(e);
                    EXPECT_EQ(m.symbol, "AAPL");
                    EXPECT_EQ(m.total_volume, 1250000.0);
                    EXPECT_EQ(m.vwap, 188.75);
                }),
        decodes("contract_info", "CONTRACT_INFO",
                [](const L2Envelope& e) {
                    const auto& m = message_as<ContractInfoMessage>(e);
                    EXPECT_EQ(m.symbol, "AAPL");
                    EXPECT_EQ(m.long_name, "Apple Inc");
                    EXPECT_EQ(m.industry, "Technology");
                    EXPECT_EQ(m.category, "Computers");
                }),
        decodes("depth_status", "DEPTH_STATUS",
                [](const L2Envelope& e) {
                    const auto& m = message_as<DepthStatusMessage>(e);
                    EXPECT_EQ(m.symbol, "AAPL");
                    EXPECT_EQ(m.message, "depth resumed");
                }),
        decodes("luld", "LULD",
                [](const L2Envelope& e) {
                    const auto& m = message_as<LuldMessage>(e);
                    EXPECT_EQ(m.symbol, "AAPL");
                    EXPECT_EQ(m.limit_up, 198.5);
                    EXPECT_EQ(m.limit_down, 179.5);
                    EXPECT_EQ(m.indicator, "A");
                }),
        decodes("snapshot: map rows, rows of 4 and 5 values, list order", "SNAPSHOT",
                [](const L2Envelope& e) {
                    const auto& m = message_as<SnapshotMessage>(e);
                    EXPECT_EQ(m.symbol, "AAPL");
                    EXPECT_EQ(m.bids.size(), 2U);
                    // The second row has no exchange: it must not keep the first one's.
                    EXPECT_EQ(m.bids.entries(), (std::vector<SnapshotEntry>{{0, "bid", 189.2, 500, "NSDQ"},
                                                                            {1, "bid", 189.1, 200, ""}}));
                    // The asks side is compared as a whole SnapshotRows built from a braced list,
                    // while bids is compared through entries(). Each entry lists position, side,
                    // price, size and exchange in that order.
                    EXPECT_EQ(m.asks, (SnapshotRows{{0, "ask", 189.3, 400, "ARCA"}}));
                }),
    };
    // Runs the cases as written, then again on the set returned by test::with_tag_moved, so each
    // expectation must hold for both forms of the frames.
    test::run_frame_cases(cases);
    test::run_frame_cases(test::with_tag_moved(cases));
}

// Checks conversion into text, signed 32- and 64-bit integers, 64-bit floats and optional text.
// Text may arrive as bin, str8 or str16 if it is valid UTF-8. Overlong forms, surrogates, code
// points above U+10FFFF and a sequence cut off at the end fail with InvalidValue, and a non-text
// value fails with Type. A missing exchange becomes empty text, but an explicit nil exchange is a
// Type error.
TEST(WireFields, Conversions)
{
    // 0.1F is the float nearest 0.1 widened to double, which differs from the double literal 0.1.
    // The "float 32 widened exactly" case therefore passes only if the f32 value is carried over
    // as is.
    constexpr double float32_tenth = 0.1F;
    // For integer fields, 2^31 − 1 and −2^31 fit position, while u32(2^31) = 2147483648 and −2^31
    // − 1 fail with OutOfRange, and floats fail with Type even when integral. Float fields accept
    // any integer and round it to the nearest double. So 2^64 − 1 becomes 18446744073709551616.0,
    // and 2^53 + 1 = 9007199254740993 ties between neighbours and lands on the even one,
    // 9007199254740992.0.
    const FrameCase cases[] = {
        // text
        decodes("text from bin that is UTF-8", R"(edit(DEPTH, {"symbol": b"MSFT"}))",
                field_is(&DepthMessage::symbol, std::string("MSFT"))),
        decodes("empty text", R"(edit(DEPTH, {"side": ""}))", field_is(&DepthMessage::side, std::string())),
        decodes("multi-byte text", R"(edit(DEPTH, {"exchange": "Zürich 😀"}))",
                field_is(&DepthMessage::exchange, std::string("Zürich 😀"))),
        decodes("text in str 16", R"(edit(DEPTH, {"symbol": str16(b"IBM")}))",
                field_is(&DepthMessage::symbol, std::string("IBM"))),
        fails("bin that is not UTF-8", R"(edit(DEPTH, {"symbol": b"\xff"}))", K::InvalidValue,
              "field `symbol` of `depth`"),
        fails("str that is not UTF-8", R"(edit(DEPTH, {"symbol": str8(b"\xc3\x28")}))", K::InvalidValue),
        fails("overlong UTF-8", R"(edit(DEPTH, {"symbol": str8(b"\xc0\xaf")}))", K::InvalidValue),
        fails("UTF-8 surrogate", R"(edit(DEPTH, {"symbol": str8(b"\xed\xa0\x80")}))", K::InvalidValue),
        fails("UTF-8 above U+10FFFF", R"(edit(DEPTH, {"symbol": str8(b"\xf4\x90\x80\x80")}))",
              K::InvalidValue),
        fails("UTF-8 cut inside a character", R"(edit(DEPTH, {"symbol": str8(b"abcdefgh\xe2\x82")}))",
              K::InvalidValue),
        fails("integer for text", R"(edit(DEPTH, {"side": 1}))", K::Type,
              "field `side` of `depth`: found unsigned integer 1"),
        fails("array for text", R"(edit(DEPTH, {"side": ["bid"]}))", K::Type, "wanted text"),
        fails("nil exchange", R"(edit(DEPTH, {"exchange": None}))", K::Type, "`exchange`"),
        decodes("missing exchange is empty", R"(edit(DEPTH, drop=["exchange"]))",
                field_is(&DepthMessage::exchange, std::string())),
        decodes("missing trade exchange is empty", R"(edit(TRADE, drop=["exchange"]))",
                field_is(&TradeMessage::exchange, std::string())),
        // signed 32-bit
        decodes("int32 maximum", R"(edit(DEPTH, {"position": 2**31 - 1}))",
                field_is(&DepthMessage::position, INT32_MAX)),
        decodes("int32 minimum", R"(edit(DEPTH, {"position": -2**31}))",
                field_is(&DepthMessage::position, INT32_MIN)),
        decodes("int32 from uint 64", R"(edit(DEPTH, {"operation": u64(2)}))",
                field_is(&DepthMessage::operation, 2)),
        decodes("int32 from int 64", R"(edit(DEPTH, {"operation": i64(-1)}))",
                field_is(&DepthMessage::operation, -1)),
        fails("int32 from uint 32 2^31", R"(edit(DEPTH, {"position": u32(2**31)}))", K::OutOfRange,
              "field `position` of `depth`: found unsigned integer 2147483648 (width class 32)"),
        fails("int32 below the minimum", R"(edit(DEPTH, {"position": -2**31 - 1}))", K::OutOfRange),
        fails("int32 from a float", R"(edit(DEPTH, {"position": 1.0}))", K::Type, "`position`"),
        fails("int32 from a float 32", R"(edit(DEPTH, {"operation": f32(0.0)}))", K::Type, "`operation`"),
        fails("int32 from text", R"(edit(DEPTH, {"position": "1"}))", K::Type),
        fails("int32 from a boolean", R"(edit(DEPTH, {"position": True}))", K::Type),
        fails("int32 from nil", R"(edit(DEPTH, {"position": None}))", K::Type),
        // signed 64-bit
        decodes("int64 maximum", R"(edit(DEPTH, {"size": 2**63 - 1}))",
                field_is(&DepthMessage::size, INT64_MAX)),
        decodes("int64 minimum", R"(edit(DEPTH, {"size": -2**63}))",
                field_is(&DepthMessage::size, INT64_MIN)),
        decodes("int64 from uint 8", R"(edit(DEPTH, {"size": u8(5)}))",
                field_is(&DepthMessage::size, std::int64_t{5})),
        fails("int64 from uint 64 2^63", R"(edit(DEPTH, {"size": 2**63}))", K::OutOfRange, "`size`"),
        fails("int64 from a float", R"(edit(DEPTH, {"size": 100.0}))", K::Type,
              "`size` of `depth`: found float 64 100"),
        fails("int64 from nil", R"(edit(TRADE, {"size": None}))", K::Type, "`size` of `trade`"),
        // 64-bit float
        decodes("float from an integer", R"(edit(DEPTH, {"price": 100}))",
                field_is(&DepthMessage::price, 100.0)),
        decodes("float from a negative integer", R"(edit(DEPTH, {"price": i16(-5)}))",
                field_is(&DepthMessage::price, -5.0)),
        decodes("float 32 widened exactly", R"(edit(DEPTH, {"price": f32(0.1)}))",
                field_is(&DepthMessage::price, float32_tenth)),
        decodes("uint 64 maximum to the nearest float", R"(edit(DEPTH, {"price": 2**64 - 1}))",
                field_is(&DepthMessage::price, 18446744073709551616.0)),
        decodes("2^53 + 1 to the nearest float", R"(edit(RT_VOLUME, {"vwap": 2**53 + 1}))",
                field_is(&RtVolumeMessage::vwap, 9007199254740992.0)),
        decodes("float 64 infinity", R"(edit(LULD, {"limit_up": float("inf")}))",
                field_is(&LuldMessage::limit_up, std::numeric_limits<double>::infinity())),
        fails("float from text", R"(edit(DEPTH, {"price": "1.5"}))", K::Type, "`price`"),
        fails("float from nil", R"(edit(RT_VOLUME, {"total_volume": None}))", K::Type,
              "`total_volume` of `rt_volume`"),
        fails("float from a boolean", R"(edit(LULD, {"limit_down": False}))", K::Type),
        fails("float from an extension", R"(edit(DEPTH, {"price": ext(1, b"abcd")}))", K::Type),
        // optional text
        decodes("indicator nil is absent", R"(edit(LULD, {"indicator": None}))",
                field_is(&LuldMessage::indicator, std::optional<std::string>())),
        decodes("indicator missing is absent", R"(edit(LULD, drop=["indicator"]))",
                field_is(&LuldMessage::indicator, std::optional<std::string>())),
        decodes("indicator as bin", R"(edit(LULD, {"indicator": b"B"}))",
                field_is(&LuldMessage::indicator, std::optional<std::string>("B"))),
        fails("indicator integer", R"(edit(LULD, {"indicator": 5}))", K::Type, "`indicator` of `luld`"),
        fails("indicator not UTF-8", R"(edit(LULD, {"indicator": b"\xff"}))", K::InvalidValue),
        // the required fields of each record
        fails("depth without price", R"(edit(DEPTH, drop=["price"]))", K::MissingField, "`price` of `depth`"),
        fails("trade without time", R"(edit(TRADE, drop=["time"]))", K::MissingField, "`time` of `trade`"),
        fails("rt_volume without vwap", R"(edit(RT_VOLUME, drop=["vwap"]))", K::MissingField, "`vwap`"),
        fails("contract_info without category", R"(edit(CONTRACT_INFO, drop=["category"]))", K::MissingField,
              "`category` of `contract_info`"),
        fails("depth_status without message", R"(edit(DEPTH_STATUS, drop=["message"]))", K::MissingField,
              "`message` of `depth_status`"),
        fails("luld without symbol", R"(edit(LULD, drop=["symbol"]))", K::MissingField, "`symbol` of `luld`"),
        fails("symbol is checked though unused", R"(edit(CONTRACT_INFO, {"symbol": 5}))", K::Type,
              "`symbol`"),
    };
    test::run_frame_cases(cases);
    test::run_frame_cases(test::with_tag_moved(cases));
}

// A field key may be a text or bin name, or a position given as a positive fixint, u8 or u64. For
// example, 0 is symbol, 6 is depth's exchange and 3 is luld's indicator. Keys that are u16, u32,
// i8, negative fixint, float, nil or boolean fail with Type, and the error reads "key of a `depth`
// field".
TEST(WireFields, Keys)
{
    // Unknown names, a case-different name such as "Price", and positions past the last field (7,
    // 9 or 2^64 − 1 for depth) are skipped, even with a nil value. A field reached twice, by name
    // or by position, fails with DuplicateField even when both values are nil.
    const FrameCase cases[] = {
        decodes("integer key 6 is exchange", R"(edit(DEPTH, drop=["exchange"], add=[(6, "IEX")]))",
                field_is(&DepthMessage::exchange, std::string("IEX"))),
        decodes("uint 64 key 0 is symbol", R"(edit(DEPTH, drop=["symbol"], add=[(u64(0), "MSFT")]))",
                field_is(&DepthMessage::symbol, std::string("MSFT"))),
        decodes("uint 8 key 3 is indicator", R"(edit(LULD, drop=["indicator"], add=[(u8(3), "C")]))",
                field_is(&LuldMessage::indicator, std::optional<std::string>("C"))),
        decodes("bytes key names a field", R"(edit(DEPTH, drop=["price"], add=[(b"price", 7.5)]))",
                field_is(&DepthMessage::price, 7.5)),
        decodes("integer key 9 is ignored", R"(edit(DEPTH, add=[(9, None)]))",
                field_is(&DepthMessage::exchange, std::string("NSDQ"))),
        decodes("key 7, past the last depth field, is ignored", R"(edit(DEPTH, add=[(7, "x")]))"),
        decodes("uint 64 key past the last field is ignored", R"(edit(DEPTH, add=[(2**64 - 1, "x")]))"),
        decodes("foreign key venue is ignored", R"(edit(DEPTH, add=[("venue", "X"), ("Price", None)]))",
                field_is(&DepthMessage::price, 189.25)),
        fails("float key", R"(edit(DEPTH, add=[(1.5, 0)]))", K::Type,
              "key of a `depth` field: found float 64 1.5"),
        fails("float 32 key", R"(edit(DEPTH, add=[(f32(1.0), 0)]))", K::Type, "key of a `depth` field"),
        fails("uint 16 key", R"(edit(DEPTH, add=[(u16(0), "x")]))", K::Type, "width class 16"),
        fails("uint 32 key", R"(edit(DEPTH, add=[(u32(9), "x")]))", K::Type),
        fails("int 8 key", R"(edit(DEPTH, add=[(i8(0), "x")]))", K::Type),
        fails("negative fixint key", R"(edit(DEPTH, add=[(-1, "x")]))", K::Type),
        fails("nil key", R"(edit(DEPTH, add=[(None, "x")]))", K::Type),
        fails("boolean key", R"(edit(DEPTH, add=[(True, "x")]))", K::Type),
        fails("a field twice", R"(edit(DEPTH, add=[("exchange", "IEX")]))", K::DuplicateField,
              "`exchange` of `depth`"),
        fails("a field by name and by position", R"(edit(DEPTH, add=[(0, "MSFT")]))", K::DuplicateField,
              "`symbol`"),
        fails("indicator twice, both nil", R"(edit(LULD, {"indicator": None}, add=[("indicator", None)]))",
              K::DuplicateField, "`indicator`"),
    };
    test::run_frame_cases(cases);
    test::run_frame_cases(test::with_tag_moved(cases));
}

// Each of bids and asks is a list of rows. A row is either an array of 4 or 5 values in entry
// order, or a map keyed by entry names or positions 0 to 4. Array length is checked before any
// value, so 3 or 6 elements fail with Length even when all are nil. Map rows skip positions 5 and
// up and unknown names, and report missing fields in entry order, so a row holding only price
// names position. Errors give the row index and side, e.g. "field `price` of row 1 of `asks`".
TEST(WireFields, SnapshotSides)
{
    // Builds a snapshot frame expression whose bids are replaced by the given text and whose asks
    // stay as in the sample. For example, bids("[5]") yields edit(SNAPSHOT, {"bids": [5]}).
    const auto bids = [](std::string rows) { return R"(edit(SNAPSHOT, {"bids": )" + rows + "})"; };
    // A row's own side is stored as written, so "ask" under bids stays "ask". A row without
    // exchange gets empty text, but a nil exchange is a Type error in both array and map rows.
    const FrameCase cases[] = {
        decodes("both sides empty", R"(edit(SNAPSHOT, {"bids": [], "asks": []}))",
                [](const L2Envelope& e) {
                    EXPECT_TRUE(message_as<SnapshotMessage>(e).bids.empty());
                    EXPECT_TRUE(message_as<SnapshotMessage>(e).asks.empty());
                }),
        decodes("row keyed by positions, 5 and up ignored",
                bids(R"([{0: 4, 1: "bid", 2: 10, 3: u64(9), 4: "X", 5: None, "type": 1}])"),
                [](const L2Envelope& e) {
                    // at(0) throws if no row was decoded, which fails the test instead of reading
                    // past the end.
                    const auto row = message_as<SnapshotMessage>(e).bids.entries().at(0);
                    EXPECT_EQ(row.position, 4);
                    EXPECT_EQ(row.side, "bid");
                    // The integer 10 is widened to 10.0, and u64(9) becomes the size 9.
                    EXPECT_EQ(row.price, 10.0);
                    EXPECT_EQ(row.size, 9);
                    EXPECT_EQ(row.exchange, "X");
                }),
        decodes("map row without exchange",
                bids(R"([{"position": 1, "side": "ask", "price": 1.5, "size": 2}])"),
                [](const L2Envelope& e) {
                    EXPECT_EQ(message_as<SnapshotMessage>(e).bids.entries().at(0).exchange, "");
                }),
        decodes("a row's own side is kept", bids(R"([[0, "ask", 1.0, 1]])"),
                [](const L2Envelope& e) {
                    EXPECT_EQ(message_as<SnapshotMessage>(e).bids.entries().at(0).side, "ask");
                }),
        fails("row of 3 values", bids(R"([[5, "bid", 10.5]])"), K::Length,
              "row 0 of `bids`: found array of 3 elements"),
        fails("row of 6 values", bids(R"([[5, "bid", 10.5, 300, "X", "Y"]])"), K::Length),
        fails("empty row", bids("[[]]"), K::Length),
        fails("length checked before the values", bids(R"([[None, None, None]])"), K::Length),
        fails("row that is a number", bids("[5]"), K::Type, "row 0 of `bids`"),
        fails("row that is nil", bids("[None]"), K::Type),
        fails("bad value in an array row", bids(R"([[1.5, "bid", 1.0, 5]])"), K::Type,
              "field `position` of row 0 of `bids`"),
        fails("nil exchange in an array row", bids(R"([[1, "bid", 1.0, 5, None]])"), K::Type, "`exchange`"),
        fails("nil exchange in a map row",
              bids(R"([{"position": 1, "side": "bid", "price": 1.0, "size": 5, "exchange": None}])"), K::Type,
              "`exchange` of row 0 of `bids`"),
        fails("map row without size", bids(R"([{"position": 1, "side": "bid", "price": 1.0}])"),
              K::MissingField, "`size` of row 0 of `bids`"),
        fails("map row missing fields in wire order", bids(R"([{"price": 1.0}])"), K::MissingField,
              "`position`"),
        fails("map row field twice", bids(R"([M([("price", 1.0), (2, 1.0)])])"), K::DuplicateField,
              "`price`"),
        fails("map row key of width class 16", bids(R"([{u16(0): 1}])"), K::Type, "key in row 0 of `bids`"),
        fails("the failing row is named",
              R"(edit(SNAPSHOT, {"asks": [[0, "ask", 1.0, 1], [1, "ask", "x", 1]]}))", K::Type,
              "field `price` of row 1 of `asks`"),
        fails("bids that are a map", bids(R"({"position": 1})"), K::Type,
              "field `bids` of `snapshot`: found map"),
        fails("bids nil", bids("None"), K::Type, "`bids`"),
        fails("snapshot without asks", R"(edit(SNAPSHOT, drop=["asks"]))", K::MissingField,
              "`asks` of `snapshot`"),
    };
    test::run_frame_cases(cases);
    test::run_frame_cases(test::with_tag_moved(cases));
}

// Calls decode_snapshot_entries directly on a hand-built WireValue holding one side with one
// four-value array row, so exchange defaults to empty text. The row mixes a signed 8-bit position,
// a 32-bit float price and an unsigned 32-bit size, and each must convert to the entry's field
// type.
TEST(WireSnapshotEntries, DecodesOneSideOnItsOwn)
{
    const WireValue row[] = {
        {WireValue::Signed{-2, WidthClass::W8}},
        {WireValue::Text{"bid"}},
        {WireValue::Float32{2.5F}},
        {WireValue::Unsigned{7, WidthClass::W32}},
    };
    // Each Array is built from the address and element count of a local array, so row and rows
    // must stay in scope while side is decoded.
    const WireValue rows[] = {{WireValue::Array{row, std::size(row)}}};
    const WireValue side{WireValue::Array{rows, std::size(rows)}};

    const auto entries = decode_snapshot_entries(side);
    // On failure the error's text is streamed into the assertion message, and ASSERT stops the
    // test before entries is dereferenced.
    ASSERT_TRUE(entries.has_value()) << entries.error().text;
    ASSERT_EQ(entries->size(), 1U);
    EXPECT_EQ(entries->at(0).position, -2);
    EXPECT_EQ(entries->at(0).side, "bid");
    // 2.5F is exactly representable, so widening it gives exactly 2.5.
    EXPECT_EQ(entries->at(0).price, 2.5);
    EXPECT_EQ(entries->at(0).size, 7);
    EXPECT_EQ(entries->at(0).exchange, "");

    // A nil value where a list of rows is expected fails with Type rather than yielding an empty
    // list.
    const auto not_a_list = decode_snapshot_entries(WireValue{WireValue::Nil{}});
    ASSERT_FALSE(not_a_list.has_value());
    EXPECT_EQ(not_a_list.error().kind, K::Type);
}

} // namespace
} // namespace vexmoor
