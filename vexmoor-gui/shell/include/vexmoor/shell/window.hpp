// Window: a handle to one of the application's windows, as the core sees it.
//
// Every operation may be called from any thread; it is carried out on the toolkit's thread and
// returns once done. It fails with a text when the window is gone or the event loop has ended.
// Since a call from a worker waits for the loop, the main thread must never wait for a task
// that uses a window.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vexmoor::shell {

// Success, or the text of the failure.
using Status = std::expected<void, std::string>;

class Window {
public:
    virtual ~Window() = default;

    [[nodiscard]] virtual std::string_view label() const = 0;

    virtual Status set_title(std::string_view title) = 0;
    virtual Status set_always_on_top(bool on_top) = 0;
    // Closing the application's last window ends the event loop.
    virtual Status close() = 0;
};

} // namespace vexmoor::shell
