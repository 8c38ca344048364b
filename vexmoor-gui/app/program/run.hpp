// The program's start: logging, command line, saved settings, the window's context, the shell's
// event loop. Returns the process's exit code: 0 after a help request or when the window closed,
// 101 when start-up fails.
#pragma once

#include "vexmoor/shell/gtk.hpp"

#include <functional>

namespace vexmoor::gui {

// `adjust_shell` may add to the shell's configuration before it is built (a test's probe).
int run(int argc, const char* const* argv, const std::function<void(shell::gtk::Builder&)>& adjust_shell = {});

} // namespace vexmoor::gui
