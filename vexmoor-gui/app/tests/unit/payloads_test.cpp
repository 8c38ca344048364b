// The JSON the page receives: keys in declaration order, compact, nulls where values are absent
// or not finite.
#include "vexmoor/gui/commands.hpp"
#include "vexmoor/gui/depth_update.hpp"
#include "vexmoor/gui/events.hpp"
#include "vexmoor/gui/relay_link.hpp"

#include <gtest/gtest.h>
#include <limits>

using namespace vexmoor;
using namespace vexmoor::gui;

namespace {

// Used wherever a field must come out as null because its value is not finite.
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Serializes any payload with to_json and returns the text, so each test compares whole JSON
// strings.
template <class Payload>
std::string json_of(const Payload& payload)
{
    auto text = to_json(payload);
    // A failed conversion is reported with its error text instead of stopping the test.
    EXPECT_TRUE(text) << text.error();
    // On failure the empty string is returned, so the EXPECT_EQ that follows fails too instead of
    // reading an absent value.
    return text ? text->text() : "";
}

} // namespace

// One filled payload and one nearly default one. Between them they cover every field, optional and
// plain, set and unset.
TEST(Payloads, DepthUpdateWritesLevelsAsNameSizePairsAndEveryFieldInOrder)
{
    DepthUpdatePayload payload;
    // An empty exchange name, a negative size and a quote in a name must all pass through
    // unchanged. The quote comes out escaped as \".
    payload.bids = {
        {10.25, 600, {{"NSDQ", 300}, {"ARCA", 200}, {"", 100}}},
        {10.2, -5, {{"E\"X", -5}}},
    };
    payload.best_bid = 10.25;
    payload.update_count = 1000;
    payload.pressure = 1.5;
    // The NaN pressure_z and the infinite total_volume both turn into null, even though neither
    // field is optional.
    payload.pressure_z = not_a_number;
    payload.cumulative_delta = -0.25;
    payload.upticks = 3;
    // The largest 32-bit unsigned value is written exactly, not as a floating-point approximation.
    payload.downticks = 4294967295u;
    payload.total_volume = std::numeric_limits<double>::infinity();
    payload.vwap = 12.5;
    EXPECT_EQ(json_of(payload),
              R"({"bids":[{"price":10.25,"total_size":600,"exchanges":[["NSDQ",300],["ARCA",200],["",100]]},)"
              R"({"price":10.2,"total_size":-5,"exchanges":[["E\"X",-5]]}],"asks":[],)"
              R"("spread":null,"best_bid":10.25,"best_ask":null,"update_count":1000,"pressure":1.5,)"
              R"("pressure_z":null,"cumulative_delta":-0.25,"upticks":3,"downticks":4294967295,)"
              R"("total_volume":null,"vwap":12.5})");

    // Unset optional fields (spread, best_bid, best_ask) come out as null. Unset plain numbers
    // come out as 0.
    DepthUpdatePayload odd;
    // A NaN inside a level is nulled too, here the ask's price.
    odd.asks = {{not_a_number, 1, {{"X", 1}}}};
    // The expected text keeps every digit of this double instead of rounding it to 0.01.
    odd.spread = 0.010000000000000009;
    EXPECT_EQ(json_of(odd),
              R"({"bids":[],"asks":[{"price":null,"total_size":1,"exchanges":[["X",1]]}],)"
              R"("spread":0.010000000000000009,"best_bid":null,"best_ask":null,"update_count":0,)"
              R"("pressure":0,"pressure_z":null,"cumulative_delta":0,"upticks":0,"downticks":0,)"
              R"("total_volume":0,"vwap":0})");
}

TEST(Payloads, EventPayloadsAndCommandResults)
{
    // The NaN price becomes null, while the empty exchange string stays "".
    EXPECT_EQ(json_of(TradeUpdatePayload{"09:30:00.125", not_a_number, 100, ""}),
              R"({"time":"09:30:00.125","price":null,"size":100,"exchange":""})");
    EXPECT_EQ(json_of(LuldUpdatePayload{"ABAT", 5.5, 4.5, std::nullopt}),
              R"({"symbol":"ABAT","limit_up":5.5,"limit_down":4.5,"indicator":null})");
    // A negative ibkr_rows is written as given.
    EXPECT_EQ(json_of(ConnectionStatusPayload{true, "ABAT", -7, "quic"}),
              R"({"connected":true,"symbol":"ABAT","ibkr_rows":-7,"protocol":"quic"})");
    EXPECT_EQ(json_of(ConnectionStatusPayload{false, std::nullopt, 10, std::nullopt}),
              R"({"connected":false,"symbol":null,"ibkr_rows":10,"protocol":null})");
    EXPECT_EQ(json_of(LuldConnectionStatusPayload{true}), R"({"connected":true})");
    // Quotes and a newline inside strings are escaped in the output.
    EXPECT_EQ(json_of(CompanyInfoPayload{"A \"B\" Inc.", "", "Tech\n"}),
              R"({"long_name":"A \"B\" Inc.","industry":"","category":"Tech\n"})");

    // depth holds the largest 64-bit unsigned value, and it must come out digit for digit.
    StatePayload state{
        "ABAT", true, 18446744073709551615u, 10, CompanyInfoPayload{"Abat", "Batteries", "Cells"},
        false,  true};
    EXPECT_EQ(json_of(state),
              R"({"symbol":"ABAT","connected":true,"depth":18446744073709551615,"ibkr_rows":10,)"
              R"("company_info":{"long_name":"Abat","industry":"Batteries","category":"Cells"},)"
              R"("stats_visible":false,"always_on_top":true,"relay_link":null})");
    // A default StatePayload has stats_visible true, unlike the other flags, and every optional
    // field null.
    EXPECT_EQ(json_of(StatePayload{}), R"({"symbol":null,"connected":false,"depth":0,"ibkr_rows":0,)"
                                       R"("company_info":null,"stats_visible":true,"always_on_top":false,)"
                                       R"("relay_link":null})");
    // A link that is down says why and when the next try comes; otherwise those are null.
    const vexmoor::RelayLink down{.state = vexmoor::LinkState::down,
                                  .url = "wss://h/api?api_key=***",
                                  .cause = vexmoor::LinkCause::key_refused,
                                  .error = "HTTP 403 \"Forbidden\"",
                                  .retry_in = std::chrono::seconds(5)};
    // The cause is written as its snake_case name and retry_in as a whole number of seconds, so a
    // 5 s wait becomes 5.
    EXPECT_EQ(json_of(RelayLinkPayload::from(down)),
              R"({"state":"down","url":"wss://h/api?api_key=***","cause":"key_refused",)"
              R"("error":"HTTP 403 \"Forbidden\"","retry_in":5})");
    // For a live link, cause, error and retry_in are all null.
    const vexmoor::RelayLink live{.state = vexmoor::LinkState::live, .url = "quic://h:4433"};
    EXPECT_EQ(json_of(RelayLinkPayload::from(live)),
              R"({"state":"live","url":"quic://h:4433","cause":null,"error":null,"retry_in":null})");
    // The settings payload carries api_key even when it is empty.
    EXPECT_EQ(json_of(SettingsPayload{"wss://h/api?x=1", "", "ws", "quic://h:4433"}),
              R"({"remote":"wss://h/api?x=1","api_key":"","protocol":"ws","quic_url":"quic://h:4433"})");
}
