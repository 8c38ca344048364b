#include "wire/msgpack_reader.hpp"

#include "wire/decode_error.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

namespace vexmoor::wire {

std::string_view family_name(std::uint8_t marker)
{
    if (marker <= 0x7f) {
        return "positive fixint";
    }
    if (marker >= 0xe0) {
        return "negative fixint";
    }
    if (marker <= 0x8f) {
        return "fixmap";
    }
    if (marker <= 0x9f) {
        return "fixarray";
    }
    if (marker <= 0xbf) {
        return "fixstr";
    }
    static constexpr std::string_view names[32] = {
        "nil",       "reserved", "false",    "true",     "bin 8",    "bin 16",   "bin 32",   "ext 8",
        "ext 16",    "ext 32",   "float 32", "float 64", "uint 8",   "uint 16",  "uint 32",  "uint 64",
        "int 8",     "int 16",   "int 32",   "int 64",   "fixext 1", "fixext 2", "fixext 4", "fixext 8",
        "fixext 16", "str 8",    "str 16",   "str 32",   "array 16", "array 32", "map 16",   "map 32"};
    return names[marker - 0xc0];
}

std::string describe(const Header& h)
{
    using Kind = WireValue::Kind;
    const auto family = family_name(h.marker);
    switch (h.kind) {
    case Kind::Array:
        return fmt::format("array of {} element{} ({})", h.length, h.length == 1 ? "" : "s", family);
    case Kind::Map:
        return fmt::format("map of {} pair{} ({})", h.length, h.length == 1 ? "" : "s", family);
    case Kind::Extension:
        return fmt::format("extension of type {} with {} bytes ({})", h.ext_type, h.length, family);
    case Kind::Text:
    case Kind::Bytes:
        return fmt::format("{} of {} bytes", family, h.length);
    case Kind::Unsigned:
        return fmt::format("unsigned integer {} ({})", h.bits, family);
    case Kind::Signed:
        return fmt::format("signed integer {} ({})", static_cast<std::int64_t>(h.bits), family);
    default:
        return std::string(family);
    }
}

std::size_t MsgpackReader::reservation(std::uint64_t count, std::size_t min_encoded_size,
                                       std::size_t element_size)
{
    const std::uint64_t bound = std::min<std::uint64_t>(
        {count, remaining() / min_encoded_size, max_reservation_bytes / element_size, reservation_budget_});
    reservation_budget_ -= static_cast<std::size_t>(bound);
    return static_cast<std::size_t>(bound);
}

DecodeError MsgpackReader::truncated(const Header& inside) const
{
    return make_error(DecodeErrorKind::Truncated,
                      fmt::format("the frame ends at byte {} inside the {} that begins at byte {}",
                                  end_ - begin_, family_name(inside.marker), inside.offset));
}

DecodeError MsgpackReader::truncated_before_value() const
{
    return make_error(DecodeErrorKind::Truncated,
                      fmt::format("the frame ends at byte {} where a value should begin", end_ - begin_));
}

DecodeError MsgpackReader::nesting_error(const Header& header) const
{
    return make_error(DecodeErrorKind::NestingLimit,
                      fmt::format("the {} at byte {} would be level {}; at most {} levels",
                                  family_name(header.marker), header.offset, max_nesting + 1, max_nesting));
}

namespace {

// A container being filled; `remaining` counts the values still to come (two per map pair).
struct OpenContainer {
    WireValue* node;
    std::uint64_t remaining;
};

} // namespace

std::expected<WireValue, DecodeError> MsgpackReader::read_container(const Header& header, unsigned level)
{
    using Kind = WireValue::Kind;
    const auto make_container = [this](const Header& h) {
        if (h.kind == Kind::Array) {
            WireValue::Array array;
            array.elements.reserve(reservation(h.length, 1, sizeof(WireValue)));
            return WireValue{std::move(array)};
        }
        WireValue::Map map;
        map.pairs.reserve(reservation(h.length, 2, sizeof(WirePair)));
        return WireValue{std::move(map)};
    };
    const auto values_of = [](const Header& h) {
        return h.kind == Kind::Map ? std::uint64_t{h.length} * 2 : std::uint64_t{h.length};
    };

    WireValue root = make_container(header);
    std::vector<OpenContainer> open;
    open.push_back({&root, values_of(header)});
    while (!open.empty()) {
        OpenContainer& top = open.back();
        if (top.remaining == 0) {
            open.pop_back();
            continue;
        }
        // The slot stays put while its children are read: only the innermost container grows.
        WireValue* slot = nullptr;
        if (auto* array = std::get_if<WireValue::Array>(&top.node->value)) {
            slot = &array->elements.emplace_back();
        } else {
            auto& pairs = std::get<WireValue::Map>(top.node->value).pairs;
            slot = top.remaining % 2 == 0 ? &pairs.emplace_back().key : &pairs.back().value;
        }
        --top.remaining;

        auto h = read_header();
        if (!h) {
            return std::unexpected(std::move(h.error()));
        }
        const unsigned child_level = level + static_cast<unsigned>(open.size());
        if (h->kind == Kind::Array || h->kind == Kind::Map) {
            if (child_level > max_nesting) {
                return std::unexpected(nesting_error(*h));
            }
            *slot = make_container(*h);
            open.push_back({slot, values_of(*h)});
            continue;
        }
        if (h->kind == Kind::Extension && child_level > max_nesting) {
            return std::unexpected(nesting_error(*h));
        }
        auto scalar = finish_scalar(*h);
        if (!scalar) {
            return std::unexpected(std::move(scalar.error()));
        }
        *slot = std::move(*scalar);
    }
    return root;
}

} // namespace vexmoor::wire
