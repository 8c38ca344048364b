/*
 * Builds MessagePack bytes in one growing buffer; each call appends a value's header and payload
 * and returns the writer for chaining. The typed methods pick the shortest encoding by magnitude
 * or length, while raw and byte append bytes unchecked. encode_envelope counts a message's pairs
 * first, because a map header carries its count ahead of the pairs. It then writes seq, type and
 * the message's own pairs through one FieldWriter that either only counts or also writes.
 */
#include "msgpack_writer.hpp"

#include <array>
#include <bit>
#include <limits>

namespace relay_sim {

// Writes big-endian, most significant byte first: value 0x1234 with width 2 shifts by 8 then 0,
// appending 0x12 then 0x34. Bytes above the width are dropped, so the width must hold the value.
MsgpackWriter& MsgpackWriter::head(std::uint8_t format, std::uint64_t value, int width)
{
    out_.push_back(format);
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out_.push_back(static_cast<std::uint8_t>(value >> shift));
    return *this;
}

MsgpackWriter& MsgpackWriter::byte(std::uint8_t value)
{
    out_.push_back(value);
    return *this;
}

MsgpackWriter& MsgpackWriter::raw(std::span<const std::uint8_t> data)
{
    out_.insert(out_.end(), data.begin(), data.end());
    return *this;
}

MsgpackWriter& MsgpackWriter::nil()
{
    return byte(0xc0);
}

MsgpackWriter& MsgpackWriter::boolean(bool value)
{
    return byte(value ? 0xc3 : 0xc2);
}

MsgpackWriter& MsgpackWriter::uint(std::uint64_t value)
{
    // Values up to 127 fit in one byte. Larger ones take the narrowest of the 1, 2, 4 or 8 byte
    // forms after a format byte, so 200 becomes two bytes and 70000 becomes five.
    if (value <= 0x7f)
        return byte(static_cast<std::uint8_t>(value));
    if (value <= std::numeric_limits<std::uint8_t>::max())
        return head(0xcc, value, 1);
    if (value <= std::numeric_limits<std::uint16_t>::max())
        return head(0xcd, value, 2);
    if (value <= std::numeric_limits<std::uint32_t>::max())
        return head(0xce, value, 4);
    return head(0xcf, value, 8);
}

MsgpackWriter& MsgpackWriter::sint(std::int64_t value)
{
    if (value >= 0)
        return uint(static_cast<std::uint64_t>(value));
    // Uses the two's-complement bits, of which head keeps only the low width bytes; for a value in
    // range these reproduce it. So -5 is the single byte 0xfb, and -100 is 0xd0 then 0x9c.
    const auto bits = static_cast<std::uint64_t>(value);
    if (value >= -32)
        return byte(static_cast<std::uint8_t>(bits));
    if (value >= std::numeric_limits<std::int8_t>::min())
        return head(0xd0, bits, 1);
    if (value >= std::numeric_limits<std::int16_t>::min())
        return head(0xd1, bits, 2);
    if (value >= std::numeric_limits<std::int32_t>::min())
        return head(0xd2, bits, 4);
    return head(0xd3, bits, 8);
}

MsgpackWriter& MsgpackWriter::f32(float value)
{
    return head(0xca, std::bit_cast<std::uint32_t>(value), 4);
}

MsgpackWriter& MsgpackWriter::f64(double value)
{
    return head(0xcb, std::bit_cast<std::uint64_t>(value), 8);
}

namespace {
std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
} // namespace

MsgpackWriter& MsgpackWriter::str(std::string_view text)
{
    // Lengths count bytes of the text, not characters. Up to 31 bytes fit inside the type byte
    // itself.
    if (text.size() <= 31)
        byte(static_cast<std::uint8_t>(0xa0 | text.size()));
    else if (text.size() <= 0xff)
        head(0xd9, text.size(), 1);
    else if (text.size() <= 0xffff)
        head(0xda, text.size(), 2);
    else
        head(0xdb, text.size(), 4);
    return raw(as_bytes(text));
}

MsgpackWriter& MsgpackWriter::bin(std::span<const std::uint8_t> data)
{
    if (data.size() <= 0xff)
        head(0xc4, data.size(), 1);
    else if (data.size() <= 0xffff)
        head(0xc5, data.size(), 2);
    else
        head(0xc6, data.size(), 4);
    return raw(data);
}

MsgpackWriter& MsgpackWriter::array(std::uint32_t count)
{
    if (count <= 15)
        return byte(static_cast<std::uint8_t>(0x90 | count));
    if (count <= 0xffff)
        return head(0xdc, count, 2);
    return head(0xdd, count, 4);
}

MsgpackWriter& MsgpackWriter::map(std::uint32_t pairs)
{
    if (pairs <= 15)
        return byte(static_cast<std::uint8_t>(0x80 | pairs));
    if (pairs <= 0xffff)
        return head(0xde, pairs, 2);
    return head(0xdf, pairs, 4);
}

MsgpackWriter& MsgpackWriter::ext(std::int8_t type, std::span<const std::uint8_t> data)
{
    // Payloads of exactly 1, 2, 4, 8 or 16 bytes use a fixed form with no length. Any other size,
    // empty included, takes an explicit 1, 2 or 4 byte length.
    static constexpr std::array<std::pair<std::size_t, std::uint8_t>, 5> fixed{
        {{1, 0xd4}, {2, 0xd5}, {4, 0xd6}, {8, 0xd7}, {16, 0xd8}}};
    bool done = false;
    for (auto [size, code] : fixed)
        if (data.size() == size) {
            byte(code);
            done = true;
        }
    if (!done) {
        if (data.size() <= 0xff)
            head(0xc7, data.size(), 1);
        else if (data.size() <= 0xffff)
            head(0xc8, data.size(), 2);
        else
            head(0xc9, data.size(), 4);
    }
    // In either form the type byte follows the header and comes before the data.
    byte(static_cast<std::uint8_t>(type));
    return raw(data);
}

namespace {

void write_entry(MsgpackWriter& w, const vexmoor::SnapshotEntry& entry)
{
    // Four pairs, or five with an exchange; this count must match the writes below.
    w.map(entry.exchange.empty() ? 4 : 5);
    w.str("position").sint(entry.position);
    w.str("side").str(entry.side);
    w.str("price").f64(entry.price);
    w.str("size").sint(entry.size);
    if (!entry.exchange.empty())
        w.str("exchange").str(entry.exchange);
}

// Visiting with a null writer only counts, so the map header's count and the pairs written later
// come from the same function. A new field must change both its write and the count it returns.
struct FieldWriter {
    MsgpackWriter* w; // null: only count

    std::uint32_t operator()(const vexmoor::DepthMessage& m) const
    {
        if (w) {
            w->str("symbol").str(m.symbol);
            w->str("position").sint(m.position);
            w->str("operation").sint(m.operation);
            w->str("side").str(m.side);
            w->str("price").f64(m.price);
            w->str("size").sint(m.size);
            if (!m.exchange.empty())
                w->str("exchange").str(m.exchange);
        }
        return m.exchange.empty() ? 6 : 7;
    }
    std::uint32_t operator()(const vexmoor::TradeMessage& m) const
    {
        if (w) {
            w->str("symbol").str(m.symbol);
            w->str("time").str(m.time);
            w->str("price").f64(m.price);
            w->str("size").sint(m.size);
            if (!m.exchange.empty())
                w->str("exchange").str(m.exchange);
        }
        return m.exchange.empty() ? 4 : 5;
    }
    std::uint32_t operator()(const vexmoor::RtVolumeMessage& m) const
    {
        if (w) {
            w->str("symbol").str(m.symbol);
            w->str("total_volume").f64(m.total_volume);
            w->str("vwap").f64(m.vwap);
        }
        return 3;
    }
    std::uint32_t operator()(const vexmoor::ContractInfoMessage& m) const
    {
        if (w) {
            w->str("symbol").str(m.symbol);
            w->str("long_name").str(m.long_name);
            w->str("industry").str(m.industry);
            w->str("category").str(m.category);
        }
        return 4;
    }
    std::uint32_t operator()(const vexmoor::SnapshotMessage& m) const
    {
        if (w) {
            w->str("symbol").str(m.symbol);
            w->str("bids").array(static_cast<std::uint32_t>(m.bids.size()));
            for (const auto& entry : m.bids)
                write_entry(*w, entry);
            w->str("asks").array(static_cast<std::uint32_t>(m.asks.size()));
            for (const auto& entry : m.asks)
                write_entry(*w, entry);
        }
        return 3;
    }
    std::uint32_t operator()(const vexmoor::DepthStatusMessage& m) const
    {
        if (w) {
            w->str("symbol").str(m.symbol);
            w->str("message").str(m.message);
        }
        return 2;
    }
    std::uint32_t operator()(const vexmoor::LuldMessage& m) const
    {
        if (w) {
            w->str("symbol").str(m.symbol);
            w->str("limit_up").f64(m.limit_up);
            w->str("limit_down").f64(m.limit_down);
            if (m.indicator)
                w->str("indicator").str(*m.indicator);
        }
        return m.indicator ? 4 : 3;
    }
};

} // namespace

std::string_view message_type_name(const vexmoor::L2Message& message)
{
    static constexpr std::array<std::string_view, 7> names{
        "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld"};
    // Indexed by the variant's index, so this order has to follow the order of L2Message's
    // alternatives.
    return names[message.index()];
}

std::uint32_t message_field_count(const vexmoor::L2Message& message)
{
    return std::visit(FieldWriter{nullptr}, message);
}

std::uint32_t write_message_fields(MsgpackWriter& writer, const vexmoor::L2Message& message)
{
    return std::visit(FieldWriter{&writer}, message);
}

std::vector<std::uint8_t> encode_envelope(const vexmoor::L2Envelope& envelope)
{
    MsgpackWriter w;
    // The two extra pairs are seq and type.
    w.map(2 + message_field_count(envelope.message));
    w.str("seq").uint(envelope.seq);
    w.str("type").str(message_type_name(envelope.message));
    write_message_fields(w, envelope.message);
    return w.take();
}

} // namespace relay_sim
