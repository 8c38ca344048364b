#include "vexmoor/shell/app.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vexmoor::shell {

namespace {

bool valid_event_name(std::string_view name)
{
    return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == ':' || c == '/';
    });
}

} // namespace

App::App(std::unique_ptr<Backend> backend, unsigned worker_threads)
    : backend_(std::move(backend)), runtime_(worker_threads)
{}

App::~App() = default;

Status App::emit(std::string_view event, std::string_view json)
{
    if (!valid_event_name(event))
        return std::unexpected(fmt::format("invalid event name `{}`", event));
    if (!nlohmann::json::accept(json.begin(), json.end()))
        return std::unexpected(fmt::format("the payload of event `{}` is not JSON", event));
    return backend_->emit(event, json);
}

std::shared_ptr<Window> App::main_window()
{
    return backend_->window(main_window_label);
}

} // namespace vexmoor::shell
