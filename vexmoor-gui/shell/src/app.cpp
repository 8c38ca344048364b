/*
 * Forwards the App's page events and window lookups to its Backend. Each event name is checked
 * first, so a malformed name is refused with a message and never reaches the backend.
 */
#include "vexmoor/shell/app.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

namespace vexmoor::shell {

namespace {

bool valid_event_name(std::string_view name)
{
    // An empty name is refused. Each byte must pass isalnum or be one of - _ : /, so "file/saved"
    // passes and "file saved" does not.
    return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == ':' || c == '/';
    });
}

} // namespace

App::App(std::unique_ptr<Backend> backend, unsigned worker_threads)
    : backend_(std::move(backend)), runtime_(worker_threads)
{}

App::~App() = default;

Status App::emit(std::string_view event, JsonText payload)
{
    if (!valid_event_name(event))
        return std::unexpected(fmt::format("invalid event name `{}`", event));
    return backend_->emit(event, std::move(payload));
}

std::shared_ptr<Window> App::main_window()
{
    return backend_->window(main_window_label);
}

} // namespace vexmoor::shell
