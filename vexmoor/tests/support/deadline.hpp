// How long a test waits for an event (a window, a log line, a connection, an exit) before it calls
// the wait a hang. The waits poll, so a quiet machine is not slowed, and a loaded one (CI may
// share its machine) gets all the time it needs.
#pragma once

#include <chrono>

namespace vexmoor::test {

inline constexpr std::chrono::seconds e2e_deadline{120};

} // namespace vexmoor::test
