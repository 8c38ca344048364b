// The caret of the page's focused field as GTK's own entries have it. WebKit follows the desktop's
// gtk-cursor-blink and gtk-cursor-blink-time but not gtk-cursor-blink-timeout: it blinks for ever,
// and while a field shows a caret, blinking or not, its display link wakes the program sixty times
// a second. So a script in the page takes the caret away once the timeout has passed without a
// key, a click or a change of focus (the field keeps its focus), and gives it back, where it was,
// with the next key.
#pragma once

#include <chrono>
#include <string>

namespace vexmoor::shell::gtk {

// The desktop's gtk-cursor-blink-timeout (GtkSettings); main thread, after gtk_init.
std::chrono::seconds caret_blink_timeout();

// The document-start script that stops the caret after `timeout` without input.
std::string caret_blink_script(std::chrono::milliseconds timeout);

} // namespace vexmoor::shell::gtk
