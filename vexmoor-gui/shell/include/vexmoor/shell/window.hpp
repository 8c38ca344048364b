// Window: a handle to one of the application's windows, as the core sees it.
//
//   if (auto window = app.main_window())
//       (void)co_await window->set_title("ABAT \u2014 Kestrune");
//
// Every operation may be awaited from any task; it is carried out on the toolkit's thread and
// completes once done. It fails with a text when the window is gone or the event loop has ended,
// and a request still waiting when the loop ends fails then, at once: no task waits for a window
// that will never answer.
#pragma once

#include "vexmoor/rt/asio.hpp"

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

    virtual Awaitable<Status> set_title(std::string title) = 0;
    virtual Awaitable<Status> set_always_on_top(bool on_top) = 0;
    // Closing the application's last window ends the event loop.
    virtual Awaitable<Status> close() = 0;
};

} // namespace vexmoor::shell
