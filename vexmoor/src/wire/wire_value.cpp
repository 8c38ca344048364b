// Tearing down a decoded value without recursing: a hostile frame may nest 1023 levels.
#include "vexmoor/wire.hpp"

#include <vector>

namespace vexmoor {
namespace {

bool is_container(const WireValue& value)
{
    const auto kind = value.kind();
    return kind == WireValue::Kind::Array || kind == WireValue::Kind::Map;
}

bool has_nested_container(const WireValue& value)
{
    if (const auto* array = std::get_if<WireValue::Array>(&value.value)) {
        for (const auto& element : array->elements) {
            if (is_container(element)) {
                return true;
            }
        }
    } else if (const auto* map = std::get_if<WireValue::Map>(&value.value)) {
        for (const auto& pair : map->pairs) {
            if (is_container(pair.key) || is_container(pair.value)) {
                return true;
            }
        }
    }
    return false;
}

// Moves the value's container children onto `pending` and drops the rest, so that destroying
// the value afterwards goes no deeper than one level.
void take_children(WireValue& value, std::vector<WireValue>& pending)
{
    const auto keep = [&](WireValue& child) {
        if (is_container(child)) {
            pending.push_back(std::move(child));
        }
    };
    if (auto* array = std::get_if<WireValue::Array>(&value.value)) {
        for (auto& element : array->elements) {
            keep(element);
        }
        array->elements.clear();
    } else if (auto* map = std::get_if<WireValue::Map>(&value.value)) {
        for (auto& pair : map->pairs) {
            keep(pair.key);
            keep(pair.value);
        }
        map->pairs.clear();
    }
}

} // namespace

WireValue::~WireValue()
{
    if (!has_nested_container(*this)) {
        return;
    }
    std::vector<WireValue> pending;
    take_children(*this, pending);
    while (!pending.empty()) {
        WireValue next = std::move(pending.back());
        pending.pop_back();
        take_children(next, pending);
    }
}

} // namespace vexmoor
