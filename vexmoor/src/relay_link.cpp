/*
 * Maps LinkState and LinkCause to fixed lowercase names; a value outside the listed enumerators
 * falls past the switch to "down" or "failed".
 */
#include "vexmoor/relay_link.hpp"

namespace vexmoor {

std::string_view to_text(LinkState state)
{
    switch (state) {
    case LinkState::connecting:
        return "connecting";
    case LinkState::live:
        return "live";
    case LinkState::down:
        return "down";
    }
    return "down";
}

std::string_view to_text(LinkCause cause)
{
    switch (cause) {
    case LinkCause::none:
        return "none";
    case LinkCause::unreachable:
        return "unreachable";
    case LinkCause::key_refused:
        return "key_refused";
    case LinkCause::failed:
        return "failed";
    case LinkCause::lost:
        return "lost";
    }
    return "failed";
}

} // namespace vexmoor
