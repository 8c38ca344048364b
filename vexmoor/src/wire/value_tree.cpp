/*
 * Builds a tree of WireValue views from the msgpack reader without recursion. read_value returns
 * scalars directly and hands containers to read_nested. read_nested keeps a stack of open
 * containers in `open_`, each with the count of values still to come, and appends finished
 * children to the flat `pending_` list. When a container's count runs out, close_container moves
 * its children into `storage_`, and the container becomes one child of its parent.
 */
#include "wire/value_tree.hpp"

#include <memory>
#include <type_traits>

namespace vexmoor::wire {

static_assert(std::is_trivially_copyable_v<WireValue> && std::is_trivially_destructible_v<WirePair>,
              "decoded values are views; storage for them is released without destructors");

// The common-scalar fast path is tried before any general header read.
bool ValueTreeReader::read_value(unsigned level, WireValue& out)
{
    using Kind = WireValue::Kind;
    if (reader_.read_common_scalar(out)) {
        return true;
    }
    Header h;
    if (!reader_.read_header(h) || !reader_.within_nesting(h, level)) {
        return false;
    }
    if (h.kind == Kind::Array || h.kind == Kind::Map) {
        return read_nested(h, level, out);
    }
    return reader_.finish_scalar(h, out);
}

// Moves the finished children of a container from pending_ into storage of their own, sized by
// what arrived rather than by what the header announced.
WireValue ValueTreeReader::close_container(WireValue::Kind kind, std::size_t first_child)
{
    // The children are the tail of pending_ from first_child. A map's children alternate key and
    // value: a map with 2 pairs has children c0 to c3, paired as (c0, c1) and (c2, c3). An empty
    // container gets a null pointer and size zero.
    const std::span<const WireValue> children(pending_.data() + first_child, pending_.size() - first_child);
    WireValue done;
    if (kind == WireValue::Kind::Array) {
        WireValue* elements = nullptr;
        if (!children.empty()) {
            elements = static_cast<WireValue*>(
                storage_->allocate(children.size() * sizeof(WireValue), alignof(WireValue)));
            std::uninitialized_copy(children.begin(), children.end(), elements);
        }
        done.value = WireValue::Array{elements, children.size()};
    } else {
        const std::size_t count = children.size() / 2;
        WirePair* pairs = nullptr;
        if (count != 0) {
            pairs = static_cast<WirePair*>(storage_->allocate(count * sizeof(WirePair), alignof(WirePair)));
            for (std::size_t i = 0; i < count; ++i) {
                std::construct_at(pairs + i, WirePair{children[2 * i], children[2 * i + 1]});
            }
        }
        done.value = WireValue::Map{pairs, count};
    }
    // Drops the children, so the tail of pending_ again belongs to the parent, which this value is
    // then appended to.
    pending_.resize(first_child);
    return done;
}

bool ValueTreeReader::read_nested(const Header& header, unsigned level, WireValue& out)
{
    using Kind = WireValue::Kind;
    const auto values_of = [](const Header& h) {
        // Widened before doubling so that the count of a map's keys and values cannot wrap.
        return h.kind == Kind::Map ? std::uint64_t{h.length} * 2 : std::uint64_t{h.length};
    };
    // A value read before may have left children of a failed container behind.
    pending_.clear();
    open_.clear();
    open_.push_back({header.kind, values_of(header), 0});
    for (;;) {
        // Taken afresh each turn, since pushing a child container may move open_'s elements.
        Open& top = open_.back();
        if (top.remaining == 0) {
            const WireValue done = close_container(top.kind, top.first_child);
            open_.pop_back();
            if (open_.empty()) {
                out = done;
                return true;
            }
            pending_.push_back(done);
            continue;
        }
        // The slot is counted as soon as its value starts, whether it turns out scalar or
        // container.
        --top.remaining;

        // The fast path writes into a new slot, which is dropped again if it did not apply.
        if (reader_.read_common_scalar(pending_.emplace_back())) {
            continue;
        }
        pending_.pop_back();
        Header h;
        if (!reader_.read_header(h)) {
            return false;
        }
        // Depth counts each open container: when read_value is called at level 0, children of the
        // outermost container stand at level 1 and their children at level 2.
        const unsigned child_level = level + static_cast<unsigned>(open_.size());
        if (!reader_.within_nesting(h, child_level)) {
            return false;
        }
        if (h.kind == Kind::Array || h.kind == Kind::Map) {
            // Its children will start at the current end of pending_.
            open_.push_back({h.kind, values_of(h), pending_.size()});
            continue;
        }
        // On failure pending_ and open_ are left as they are; the next read_nested clears them.
        if (!reader_.finish_scalar(h, pending_.emplace_back())) {
            return false;
        }
    }
}

} // namespace vexmoor::wire
