/*
 * Runs App and CallRouter with no GTK window: RecordingBackend and RecordingWindow record emitted
 * events and window operations in one shared Recording, which Headless reads back. Calls go in as
 * JSON messages from a page address under asset_origin, and each settlement comes back through a
 * future. Every Recording field is guarded by its mutex, and each change notifies changed so
 * wait_for_event can wake.
 */
#include "vexmoor/shell/headless.hpp"

#include "vexmoor/shell/assets.hpp"
#include "vexmoor/shell/call_router.hpp"

#include <algorithm>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>

namespace vexmoor::shell {

// mutex and changed are mutable so the const readers of Headless can lock and wait; a non-empty
// failure makes each window operation fail.
struct detail::Recording {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RecordedEvent> events;
    std::vector<WindowOperation> operations;
    WindowState window;
    std::string failure;
};

namespace {

constexpr std::string_view loop_ended = "the event loop has ended";

using Recorder = std::shared_ptr<detail::Recording>;

class RecordingWindow final : public Window {
public:
    explicit RecordingWindow(Recorder recorder) : recorder_(std::move(recorder)) {}

    std::string_view label() const override { return main_window_label; }

    Awaitable<Status> set_title(std::string title) override
    {
        co_return apply("set_title", title, [&](WindowState& state) { state.title = title; });
    }

    Awaitable<Status> set_always_on_top(bool on_top) override
    {
        co_return apply("set_always_on_top", on_top ? "true" : "false",
                        [&](WindowState& state) { state.always_on_top = on_top; });
    }

    Awaitable<Status> close() override
    {
        co_return apply("close", "", [](WindowState& state) { state.open = false; });
    }

private:
    template <class Change>
    Status apply(std::string operation, std::string value, Change change)
    {
        // The order of checks decides the error: a closed window reports that it no longer exists
        // even when a failure is set, and a failed operation is neither recorded nor applied.
        std::lock_guard lock(recorder_->mutex);
        if (!recorder_->window.open)
            return std::unexpected(fmt::format("window `{}` no longer exists", main_window_label));
        if (!recorder_->failure.empty())
            return std::unexpected(recorder_->failure);
        recorder_->operations.push_back(
            {std::string(main_window_label), std::move(operation), std::move(value)});
        change(recorder_->window);
        recorder_->changed.notify_all();
        return {};
    }

    Recorder recorder_;
};

class RecordingBackend final : public App::Backend {
public:
    // recorder_ is declared before window_, so it takes its copy before the recorder is moved into
    // the window, and both share one Recording.
    explicit RecordingBackend(Recorder recorder)
        : recorder_(recorder), window_(std::make_shared<RecordingWindow>(std::move(recorder)))
    {}

    Status emit(std::string_view event, JsonText payload) override
    {
        std::lock_guard lock(recorder_->mutex);
        // Closing the only window ends the loop, as in the real shell.
        if (!recorder_->window.open)
            return std::unexpected(std::string(loop_ended));
        recorder_->events.push_back({std::string(event), std::move(payload).text()});
        recorder_->changed.notify_all();
        return {};
    }

    std::shared_ptr<Window> window(std::string_view label) override
    {
        std::lock_guard lock(recorder_->mutex);
        // Any other label, or the main one after close, finds no window.
        if (label != main_window_label || !recorder_->window.open)
            return nullptr;
        return window_;
    }

    // The calling window of the page, kept even after it closed (as a stale handle would be).
    std::shared_ptr<Window> page_window() const { return window_; }

private:
    Recorder recorder_;
    std::shared_ptr<Window> window_;
};

} // namespace

Headless::Headless(InvokeHandler handler, unsigned worker_threads)
    : recorder_(std::make_shared<detail::Recording>())
{
    // The raw pointer is taken before App owns the backend, so the page's window can still be read
    // from it afterwards.
    auto backend = std::make_unique<RecordingBackend>(recorder_);
    auto* raw = backend.get();
    app_ = std::make_unique<App>(std::move(backend), worker_threads);
    page_window_ = raw->page_window();
    // The page is allowed only from main_window_label at asset_origin, and may use close,
    // set_always_on_top and set_title.
    Permissions permissions{std::string(main_window_label),
                            std::string(asset_origin),
                            {std::string(operation::close), std::string(operation::set_always_on_top),
                             std::string(operation::set_title)}};
    router_ = std::make_unique<CallRouter>(*app_, std::move(permissions), std::move(handler));
}

Headless::~Headless()
{
    // The router was built on *app_, so it is destroyed first.
    router_.reset();
    app_.reset();
}

App& Headless::app()
{
    return *app_;
}

std::future<Settlement> Headless::call(std::string_view command, nlohmann::json args)
{
    // The command and args are wrapped as {cmd, args} and sent through post like any other
    // message.
    return post(nlohmann::json{{"cmd", command}, {"args", std::move(args)}}.dump());
}

std::future<Settlement> Headless::post(std::string_view message)
{
    // The promise is shared so the settlement callback can be copied; whichever thread settles the
    // call fulfils the future.
    auto promise = std::make_shared<std::promise<Settlement>>();
    auto result = promise->get_future();
    // The origin followed by '/' is what check_page accepts as a local page.
    const std::string page = fmt::format("{}/index.html", asset_origin);
    router_->route(message, page_window_, page,
                   [promise](Settlement settlement) { promise->set_value(std::move(settlement)); });
    return result;
}

std::vector<RecordedEvent> Headless::events() const
{
    std::lock_guard lock(recorder_->mutex);
    return recorder_->events;
}

std::vector<RecordedEvent> Headless::events(std::string_view name) const
{
    std::lock_guard lock(recorder_->mutex);
    std::vector<RecordedEvent> named;
    std::ranges::copy_if(recorder_->events, std::back_inserter(named),
                         [&](const RecordedEvent& event) { return event.event == name; });
    return named;
}

bool Headless::wait_for_event(std::string_view name, std::size_t count,
                              std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(recorder_->mutex);
    // Rechecked on each notification; false if fewer than count events of that name have arrived
    // when timeout runs out.
    return recorder_->changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::ranges::count(recorder_->events, name, &RecordedEvent::event)) >=
               count;
    });
}

std::vector<WindowOperation> Headless::window_operations() const
{
    std::lock_guard lock(recorder_->mutex);
    return recorder_->operations;
}

WindowState Headless::main_window_state() const
{
    std::lock_guard lock(recorder_->mutex);
    return recorder_->window;
}

void Headless::fail_window_operations(std::string error)
{
    std::lock_guard lock(recorder_->mutex);
    // Passing an empty string turns the failure off again, since apply fails only on a non-empty
    // one.
    recorder_->failure = std::move(error);
}

} // namespace vexmoor::shell
