// Frame decoding against a peer: decode_envelope and libmpack's token reader, each turning the
// same frames into the same records in the same run. Prints ns per frame, the ratio, and the heap
// allocations per frame; then the peak heap of decoding hostile frames of the largest size a relay
// may send and reading their snapshot rows, as a multiple of the frame's size. A snapshot's rows
// are decoded as they are read, so ours is timed reading them all.
#include "msgpack_fixture.hpp"
#include "msgpack_writer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <malloc.h>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <vexmoor/wire.hpp>
#include <vexmoor/ws_client.hpp>

// libmpack is C; its header defines `bool` unless the name is already a macro.
#define bool bool
extern "C" {
#include <mpack.h>
}
#undef bool

namespace {

// Each successful allocation through the replaced operator new adds one, and nothing subtracts.
// allocations_per_frame reads it before and after a run of decodes and takes the difference.
std::atomic<std::size_t> allocation_count{0};
// Heap in use and its high-water mark, by the allocator's usable sizes.
std::atomic<std::size_t> live_bytes{0};
// Raised only inside counted. main resets it to the current live total before a hostile decode, so
// the peak minus that baseline is the decode's own high-water mark.
std::atomic<std::size_t> peak_bytes{0};

// A null result is turned into std::bad_alloc, as operator new must not return null. fetch_add
// returns the total before the add, so adding the block's usable size again gives the new total.
// The usable size can exceed the size asked for, so the figures are what the allocator actually
// holds.
void* counted(void* p)
{
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    const std::size_t live =
        live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    // The peak is raised with a separate load and store rather than one atomic step. The decodes
    // here run on a single thread.
    if (live > peak_bytes.load(std::memory_order_relaxed)) {
        peak_bytes.store(live, std::memory_order_relaxed);
    }
    return p;
}

// Subtracts the same usable size that counted added for this block, so live_bytes returns to its
// earlier value once every block from a decode is freed. A null pointer changes nothing, as delete
// must accept null.
void released(void* p) noexcept
{
    if (p != nullptr) {
        live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    }
    std::free(p);
}

} // namespace

void* operator new(std::size_t size)
{
    // A request for zero bytes becomes one byte. malloc(0) may return null, and counted would
    // report that as bad_alloc.
    return counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up.
    // For example, 10 bytes at alignment 64 gives (10 + 63) / 64 * 64 = 64.
    return counted(std::aligned_alloc(align, (size + align - 1) / align * align));
}
// Every form of delete goes to released. The sized forms ignore the size passed in because the
// usable size is read from the block itself.
void operator delete(void* p) noexcept
{
    released(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    released(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    released(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    released(p);
}

namespace {

using vexmoor::L2Envelope;
using vexmoor::L2Message;
using vexmoor::SnapshotEntry;

// The peer: pulls libmpack tokens and fills the records by key name. The tag may come after the
// fields, so field values are held until the end of the map, as decode_envelope does.
class MpackPeer {
public:
    // Keeps a pointer into `frame` rather than a copy, so the frame must outlive the decoder.
    // mpack_read advances data_ and shrinks size_ as it consumes tokens, so each decoder reads its
    // frame only once.
    explicit MpackPeer(const std::vector<std::uint8_t>& frame)
        : data_(reinterpret_cast<const char*>(frame.data())), size_(frame.size())
    {
        mpack_tokbuf_init(&tokens_);
    }

    // Reads map.length key/value pairs into Fields and builds the message only after the map ends.
    // An unknown key, a wrong token type or running out of bytes fails the whole frame. A missing
    // "type" leaves an empty view, which matches no branch and so returns false.
    bool decode(L2Envelope& out)
    {
        mpack_token_t map;
        if (!next(map) || map.type != MPACK_TOKEN_MAP) {
            return false;
        }
        // Fields absent from the frame keep their defaults. For example, a trade without "seq"
        // gets seq 0.
        Fields f;
        for (mpack_uint32_t i = 0; i < map.length; ++i) {
            std::string_view key;
            if (!read_str(key)) {
                return false;
            }
            if (!read_field(key, f)) {
                return false;
            }
        }
        out.seq = f.seq;
        if (f.type == "depth") {
            out.message = vexmoor::DepthMessage{std::move(f.symbol),
                                                static_cast<std::int32_t>(f.position),
                                                static_cast<std::int32_t>(f.operation),
                                                std::move(f.side),
                                                f.price,
                                                f.size,
                                                std::move(f.exchange)};
        } else if (f.type == "trade") {
            out.message = vexmoor::TradeMessage{std::move(f.symbol), std::move(f.time), f.price, f.size,
                                                std::move(f.exchange)};
        } else if (f.type == "snapshot") {
            out.message = vexmoor::SnapshotMessage{std::move(f.symbol), std::move(f.bids), std::move(f.asks)};
        } else {
            return false;
        }
        return true;
    }

private:
    struct Fields {
        std::uint64_t seq = 0;
        std::string_view type;
        std::string symbol, side, exchange, time;
        std::int64_t position = 0, operation = 0, size = 0;
        double price = 0.0;
        std::vector<SnapshotEntry> bids, asks;
    };

    // Any status other than MPACK_OK counts as failure, including input that ends mid-token.
    bool next(mpack_token_t& token) { return mpack_read(&tokens_, &data_, &size_, &token) == MPACK_OK; }

    // BIN is accepted as well as STR. An empty string has no chunk token after its header, so it
    // returns early. Otherwise the chunk must carry the whole length, or the read fails.
    bool read_str(std::string_view& out)
    {
        mpack_token_t token;
        if (!next(token) || (token.type != MPACK_TOKEN_STR && token.type != MPACK_TOKEN_BIN)) {
            return false;
        }
        if (token.length == 0) {
            out = {};
            return true;
        }
        // The whole frame is in one buffer, so the text arrives as one chunk.
        mpack_token_t chunk;
        if (!next(chunk) || chunk.type != MPACK_TOKEN_CHUNK || chunk.length != token.length) {
            return false;
        }
        // The view points into the frame's bytes. read_text copies it, but the type tag stays a
        // view.
        out = {chunk.data.chunk_ptr, chunk.length};
        return true;
    }

    bool read_text(std::string& out)
    {
        std::string_view text;
        if (!read_str(text)) {
            return false;
        }
        out.assign(text);
        return true;
    }

    // Floats and every other token type are rejected. Unsigned values are cast to a signed 64-bit
    // integer.
    bool read_integer(std::int64_t& out)
    {
        mpack_token_t token;
        if (!next(token)) {
            return false;
        }
        if (token.type == MPACK_TOKEN_UINT) {
            out = static_cast<std::int64_t>(mpack_unpack_uint(token));
        } else if (token.type == MPACK_TOKEN_SINT) {
            out = mpack_unpack_sint(token);
        } else {
            return false;
        }
        return true;
    }

    // Integers are accepted as numbers too. A price written as the fixint 0x64, as in the hostile
    // frames, reads as 100.0.
    bool read_number(double& out)
    {
        mpack_token_t token;
        if (!next(token)) {
            return false;
        }
        if (token.type == MPACK_TOKEN_FLOAT) {
            out = mpack_unpack_float(token);
        } else if (token.type == MPACK_TOKEN_UINT) {
            out = static_cast<double>(mpack_unpack_uint(token));
        } else if (token.type == MPACK_TOKEN_SINT) {
            out = static_cast<double>(mpack_unpack_sint(token));
        } else {
            return false;
        }
        return true;
    }

    // The reserve is capped by the bytes left in the frame, since each row takes at least one
    // byte. A header claiming four billion rows with 1,000 bytes left therefore reserves 1,000.
    // Rows must be maps, and a row key other than the five listed leaves `ok` false and fails the
    // frame. A second "bids" or "asks" key appends to the rows already read.
    bool read_entries(std::vector<SnapshotEntry>& out)
    {
        mpack_token_t array;
        if (!next(array) || array.type != MPACK_TOKEN_ARRAY) {
            return false;
        }
        out.reserve(std::min<std::size_t>(array.length, size_));
        for (mpack_uint32_t i = 0; i < array.length; ++i) {
            mpack_token_t row;
            if (!next(row) || row.type != MPACK_TOKEN_MAP) {
                return false;
            }
            SnapshotEntry entry;
            for (mpack_uint32_t k = 0; k < row.length; ++k) {
                std::string_view key;
                std::int64_t integer = 0;
                if (!read_str(key)) {
                    return false;
                }
                bool ok = false;
                if (key == "position") {
                    ok = read_integer(integer);
                    entry.position = static_cast<std::int32_t>(integer);
                } else if (key == "side") {
                    ok = read_text(entry.side);
                } else if (key == "price") {
                    ok = read_number(entry.price);
                } else if (key == "size") {
                    ok = read_integer(entry.size);
                } else if (key == "exchange") {
                    ok = read_text(entry.exchange);
                }
                if (!ok) {
                    return false;
                }
            }
            out.push_back(std::move(entry));
        }
        return true;
    }

    // "seq" is read as a signed integer and cast to unsigned. Any key outside the list fails the
    // frame, so a frame with an extra key such as "venue" is rejected here.
    bool read_field(std::string_view key, Fields& f)
    {
        std::int64_t seq = 0;
        if (key == "seq") {
            const bool ok = read_integer(seq);
            f.seq = static_cast<std::uint64_t>(seq);
            return ok;
        }
        if (key == "type") {
            return read_str(f.type);
        }
        if (key == "symbol") {
            return read_text(f.symbol);
        }
        if (key == "position") {
            return read_integer(f.position);
        }
        if (key == "operation") {
            return read_integer(f.operation);
        }
        if (key == "side") {
            return read_text(f.side);
        }
        if (key == "price") {
            return read_number(f.price);
        }
        if (key == "size") {
            return read_integer(f.size);
        }
        if (key == "exchange") {
            return read_text(f.exchange);
        }
        if (key == "time") {
            return read_text(f.time);
        }
        if (key == "bids") {
            return read_entries(f.bids);
        }
        if (key == "asks") {
            return read_entries(f.asks);
        }
        return false;
    }

    const char* data_;
    std::size_t size_;
    mpack_tokbuf_t tokens_;
};

// Variants must hold the same alternative. After depth and trade, the code takes the rest to be a
// snapshot, and std::get would throw on any other alternative. Prices are compared exactly, which
// holds because both decoders read the same encoded doubles.
bool same(const L2Envelope& a, const L2Envelope& b)
{
    if (a.seq != b.seq || a.message.index() != b.message.index()) {
        return false;
    }
    if (const auto* x = std::get_if<vexmoor::DepthMessage>(&a.message)) {
        const auto& y = std::get<vexmoor::DepthMessage>(b.message);
        return x->symbol == y.symbol && x->position == y.position && x->operation == y.operation &&
               x->side == y.side && x->price == y.price && x->size == y.size && x->exchange == y.exchange;
    }
    if (const auto* x = std::get_if<vexmoor::TradeMessage>(&a.message)) {
        const auto& y = std::get<vexmoor::TradeMessage>(b.message);
        return x->symbol == y.symbol && x->time == y.time && x->price == y.price && x->size == y.size &&
               x->exchange == y.exchange;
    }
    const auto& x = std::get<vexmoor::SnapshotMessage>(a.message);
    const auto& y = std::get<vexmoor::SnapshotMessage>(b.message);
    return x.symbol == y.symbol && x.bids == y.bids && x.asks == y.asks;
}

// The best of many short rounds, ours and the peer's taking turns, so that load from elsewhere
// on the machine falls on both alike.
template <class Ours, class Peer>
std::pair<double, double> ns_per_frame(const std::vector<std::uint8_t>& frame, std::size_t iterations,
                                       Ours&& ours, Peer&& peer)
{
    // Times `iterations` back-to-back decodes of the same frame and returns the mean in
    // nanoseconds.
    const auto round = [&](auto&& decode) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < iterations; ++i) {
            decode(frame);
        }
        const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        return elapsed.count() / static_cast<double>(iterations);
    };
    // Starts far above any real time, so the first round always replaces it.
    double best_ours = 1e300;
    double best_peer = 1e300;
    // Runs 25 rounds, alternating ours and the peer's. The minimum is kept as the round least
    // disturbed by other load.
    for (int i = 0; i < 25; ++i) {
        best_ours = std::min(best_ours, round(ours));
        best_peer = std::min(best_peer, round(peer));
    }
    return {best_ours, best_peer};
}

// Counts only allocations, not frees. The integer division truncates, so 250 allocations over 100
// runs report as 2.
template <class Decode>
std::size_t allocations_per_frame(const std::vector<std::uint8_t>& frame, Decode&& decode)
{
    constexpr std::size_t runs = 100;
    const std::size_t before = allocation_count.load();
    for (std::size_t i = 0; i < runs; ++i) {
        decode(frame);
    }
    return (allocation_count.load() - before) / runs;
}

// Each decode adds its result to this volatile value, so the compiler cannot drop decode calls
// whose results are otherwise unused.
volatile std::uint64_t sink = 0;

// A snapshot's rows are decoded as they are read, so ours reads them all, as a dispatch does.
std::uint64_t read_rows(const L2Envelope& envelope)
{
    // Touches every row's size and exchange so that reading them cannot be optimised away. A
    // message that is not a snapshot yields 0.
    std::uint64_t sizes = 0;
    if (const auto* snapshot = std::get_if<vexmoor::SnapshotMessage>(&envelope.message)) {
        for (const auto* side : {&snapshot->bids, &snapshot->asks}) {
            for (const SnapshotEntry& entry : *side) {
                sizes += static_cast<std::uint64_t>(entry.size) + entry.exchange.size();
            }
        }
    }
    return sizes;
}

void ours(const std::vector<std::uint8_t>& frame)
{
    auto envelope = vexmoor::decode_envelope(frame);
    // A failed decode adds 0, so failures are timed the same way as successes.
    sink = sink + (envelope ? envelope->seq + read_rows(*envelope) : 0);
}

void peer(const std::vector<std::uint8_t>& frame)
{
    L2Envelope envelope;
    // A fresh decoder is built for each frame because reading consumes its buffer position.
    MpackPeer decoder(frame);
    sink = sink + (decoder.decode(envelope) ? envelope.seq : 0);
}

using Piece = std::vector<std::uint8_t>;

// A hostile frame of an exact size: `prefix`, then an array 32 or map 32 header and as many copies
// of `piece` as fill the frame, then `suffix`. The first few copies are `longer` (one byte more)
// to make up the remainder.
struct HostileShape {
    const char* name;
    Piece prefix;
    std::uint8_t marker;     // array 32 or map 32
    // For "envelope pairs, tag last" this is 8: the suffix carries seq, six depth fields and the
    // tag, which the header count must include.
    std::uint32_t extra = 0; // pairs of the header besides the copies, when it is the envelope map
    Piece piece;
    // Must be exactly one byte longer than `piece` for build to reach the exact size. A shape
    // without it needs a one-byte piece, so no remainder arises.
    Piece longer;
    Piece suffix;
};

// `fixed` is the prefix, 5 header bytes (the marker plus a 4-byte count) and the suffix. The rest
// is split into copies, and the remainder r is absorbed by making the first r copies one byte
// longer. For example, 11 spare bytes with a 2-byte piece give 5 copies, the first 3 bytes long: 3
// + 4 × 2 = 11. main checks that the result has the requested size.
Piece build(const HostileShape& shape, std::size_t size)
{
    const std::size_t fixed = shape.prefix.size() + 5 + shape.suffix.size();
    const std::size_t copies = (size - fixed) / shape.piece.size();
    const std::size_t longer = (size - fixed) % shape.piece.size();
    Piece frame = shape.prefix;
    const auto count = static_cast<std::uint32_t>(copies + shape.extra);
    frame.push_back(shape.marker);
    // Writes the count big-endian, as MessagePack's 32-bit array and map headers require.
    for (int shift = 24; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<std::uint8_t>(count >> shift));
    }
    for (std::size_t i = 0; i < copies; ++i) {
        const auto& copy = i < longer ? shape.longer : shape.piece;
        frame.insert(frame.end(), copy.begin(), copy.end());
    }
    frame.insert(frame.end(), shape.suffix.begin(), shape.suffix.end());
    return frame;
}

Piece text(std::string_view s)
{
    return relay_sim::MsgpackWriter().str(s).take();
}

Piece join(std::initializer_list<Piece> pieces)
{
    Piece out;
    for (const auto& piece : pieces) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

std::vector<HostileShape> hostile_shapes()
{
    // The "seq" key with the positive fixint 1 as its value.
    const Piece seq = join({text("seq"), {0x01}});
    const Piece depth_tag = join({text("type"), text("depth")});
    const Piece snapshot_tag = join({text("type"), text("snapshot")});
    // Six pairs, with integer values as single-byte positive fixints (3, 1, 100, 100).
    const Piece depth_fields = join({text("symbol"),
                                     text("AAPL"),
                                     text("position"),
                                     {0x03},
                                     text("operation"),
                                     {0x01},
                                     text("side"),
                                     text("bid"),
                                     text("price"),
                                     {0x64},
                                     text("size"),
                                     {0x64}});
    // A fixmap of 9 pairs: seq, the type tag, the six depth fields and "venue". The untagged head
    // has 8 of these and gets its tag from the suffix.
    const Piece map9 = {0x89};
    // A fixmap of 5 pairs: seq, symbol, an empty asks array, and then the bids and the type tag
    // that each shape adds.
    const Piece snapshot_head = join({{0x85}, seq, text("symbol"), text("AAPL"), text("asks"), {0x90}});
    Piece nest(999, 0x91); // 1,000 levels below the foreign key's own array
    nest.push_back(0xc0);
    Piece deeper = nest;
    deeper.insert(deeper.begin(), 0x91);
    // A four-element fixarray row. The longer row writes its first element, zero, in the one-byte
    // uint8 form, so the value is the same and the row is one byte longer.
    const Piece row = {0x94, 0x00, 0xa0, 0x00, 0x00};
    const Piece longer_row = {0x94, 0xcc, 0x00, 0xa0, 0x00, 0x00};
    constexpr std::uint8_t array32 = 0xdd;
    constexpr std::uint8_t map32 = 0xdf;
    // Ends with the key "venue", so the big header that build appends becomes venue's value. These
    // frames go only to decode_envelope; MpackPeer would reject the unknown key.
    const Piece depth_head = join({map9, seq, depth_tag, depth_fields, text("venue")});
    const Piece depth_head_untagged = join({map9, seq, depth_fields, text("venue")});
    return {
        {.name = "foreign array of fixints",
         .prefix = depth_head,
         .marker = array32,
         .piece = {0x01},
         .longer = {0xcc, 0x01}},
        {.name = "fixints before the tag",
         .prefix = depth_head_untagged,
         .marker = array32,
         .piece = {0x01},
         .longer = {0xcc, 0x01},
         .suffix = depth_tag},
        {.name = "foreign map of fixints",
         .prefix = depth_head,
         .marker = map32,
         .piece = {0x01, 0x01},
         .longer = {0x01, 0xcc, 0x01}},
        {.name = "foreign 1000-deep arrays",
         .prefix = depth_head,
         .marker = array32,
         .piece = nest,
         .longer = deeper},
        {.name = "nil rows before the tag",
         .prefix = join({snapshot_head, text("bids")}),
         .marker = array32,
         .piece = {0xc0},
         .suffix = snapshot_tag},
        {.name = "snapshot rows",
         .prefix = join({snapshot_head, snapshot_tag, text("bids")}),
         .marker = array32,
         .piece = row,
         .longer = longer_row},
        {.name = "snapshot rows, tag last",
         .prefix = join({snapshot_head, text("bids")}),
         .marker = array32,
         .piece = row,
         .longer = longer_row,
         .suffix = snapshot_tag},
        {.name = "envelope pairs, tag last",
         .marker = map32,
         .extra = 8,
         .piece = {0x09, 0xc0},
         .longer = {0x09, 0xcc, 0x00},
         .suffix = join({seq, depth_fields, depth_tag})},
    };
}

} // namespace

int main()
{
    // `frame` is an expression for the msgpack fixture, not encoded bytes. Snapshot frames are
    // larger, so that case runs fewer iterations per round.
    struct Case {
        const char* name;
        std::string frame;
        std::size_t iterations;
    };
    const std::string row =
        R"({"position": %d, "side": "%s", "price": %d.25, "size": %d00, "exchange": "%s"})";
    std::string bids;
    std::string asks;
    for (int i = 0; i < 10; ++i) {
        const std::string_view separator = i == 0 ? "" : ", ";
        char buffer[160];
        // For i = 0 this gives a bid at position 0, price 189.25, size 100 from NSDQ. The matching
        // ask is 190.25, size 200, from BATS.
        std::snprintf(buffer, sizeof buffer, row.c_str(), i, "bid", 189 - i, i + 1,
                      i % 2 == 0 ? "NSDQ" : "ARCA");
        bids.append(separator).append(buffer);
        std::snprintf(buffer, sizeof buffer, row.c_str(), i, "ask", 190 + i, i + 2,
                      i % 2 == 0 ? "BATS" : "EDGX");
        asks.append(separator).append(buffer);
    }
    const Case cases[] = {
        {"depth", "DEPTH", 200'000},
        {"trade", "TRADE", 200'000},
        {"snapshot (20 entries)",
         R"(M([("seq", 5), ("type", "snapshot"), ("symbol", "AAPL"), ("bids", [)" + bids +
             R"(]), ("asks", [)" + asks + "])])",
         20'000},
    };
    std::vector<std::string> expressions;
    for (const auto& c : cases) {
        expressions.push_back(c.frame);
    }
    // Frames come back in the order of `cases`, so the index i pairs each frame with its name and
    // iteration count.
    const auto frames = vexmoor::test::encode_msgpack(expressions);

    std::printf("%-22s %6s %12s %12s %7s %12s %12s\n", "frame", "bytes", "ours ns", "libmpack ns", "ratio",
                "ours allocs", "peer allocs");
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i];
        auto decoded = vexmoor::decode_envelope(frame);
        L2Envelope by_peer;
        // The two decoders must produce equal records before any timing, so both are timed doing
        // the same work. A mismatch exits with status 1.
        if (!decoded || !MpackPeer(frame).decode(by_peer) || !same(*decoded, by_peer)) {
            std::fprintf(stderr, "%s: the two decoders disagree\n", cases[i].name);
            return 1;
        }
        const auto [ours_ns, peer_ns] = ns_per_frame(frame, cases[i].iterations, ours, peer);
        // The ratio is the peer's time over ours, so a value above 1 means ours is faster.
        std::printf("%-22s %6zu %12.1f %12.1f %6.2fx %12zu %12zu\n", cases[i].name, frame.size(), ours_ns,
                    peer_ns, peer_ns / ours_ns, allocations_per_frame(frame, ours),
                    allocations_per_frame(frame, peer));
    }

    // What one frame costs at its peak, its rows read, and how much of that the decoded result keeps.
    const std::size_t size = vexmoor::ws_max_message_bytes;
    std::printf("\n%-26s %8s %-16s %10s %10s %10s\n", "hostile frame", "bytes", "outcome", "peak MB",
                "peak/frame", "kept/frame");
    for (const auto& shape : hostile_shapes()) {
        // Each hostile frame is built to exactly the largest message size a relay may send. A size
        // mismatch ends the run.
        const auto frame = build(shape, size);
        if (frame.size() != size) {
            std::fprintf(stderr, "%s: built %zu bytes\n", shape.name, frame.size());
            return 1;
        }
        const std::size_t before = live_bytes.load();
        // Resetting the peak to the current live total makes peak minus `before` this frame's own
        // high-water mark. The frame was allocated before the baseline, so it is not counted.
        peak_bytes.store(before);
        auto envelope = vexmoor::decode_envelope(frame);
        // Bytes still live after the decode, taken before the rows are read: the decoded result's
        // footprint.
        const std::size_t kept = live_bytes.load() - before;
        if (envelope) {
            sink = sink + read_rows(*envelope);
        }
        const std::size_t peak = peak_bytes.load() - before;
        // Shows the error text up to its first colon. Text without a colon is shown whole, since
        // find returns npos and substr then takes everything.
        const std::string outcome =
            envelope ? "decoded" : envelope.error().text.substr(0, envelope.error().text.find(':'));
        // Peak and kept are shown as multiples of the frame size. For example, a 2.00x peak means
        // the decode held twice the frame's bytes at once.
        std::printf("%-26s %8zu %-16s %10.1f %9.2fx %9.2fx\n", shape.name, frame.size(), outcome.c_str(),
                    static_cast<double>(peak) / 1e6, static_cast<double>(peak) / static_cast<double>(size),
                    static_cast<double>(kept) / static_cast<double>(size));
    }
    return 0;
}
