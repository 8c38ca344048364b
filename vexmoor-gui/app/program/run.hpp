// The program's start: logging, command line, saved settings, the window's context, the shell's
// event loop. Returns the process's exit code: 0 after a help request or when the window closed,
// 101 when start-up fails.
#pragma once

namespace vexmoor::gui {

int run(int argc, const char* const* argv);

} // namespace vexmoor::gui
