#include "vexmoor/gui/commands.hpp"

#include "vexmoor/gui/app_context.hpp"
#include "vexmoor/gui/events.hpp"
#include "vexmoor/gui/key_store.hpp"
#include "vexmoor/gui/session.hpp"
#include "vexmoor/gui/settings_file.hpp"
#include "vexmoor/gui/unicode_text.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/shell/app.hpp"
#include "vexmoor/shell/args.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

namespace vexmoor::gui {

void StatePayload::serialize(shell::JsonWriter& json) const
{
    json.begin_object();
    json.key("symbol").string_or_null(symbol);
    json.key("connected").boolean(connected);
    json.key("depth").integer(depth);
    json.key("ibkr_rows").integer(std::int64_t{ibkr_rows});
    json.key("company_info");
    if (company_info)
        company_info->serialize(json);
    else
        json.null();
    json.key("stats_visible").boolean(stats_visible);
    json.key("always_on_top").boolean(always_on_top);
    json.key("relay_link");
    if (relay_link)
        relay_link->serialize(json);
    else
        json.null();
    json.end_object();
}

void SettingsPayload::serialize(shell::JsonWriter& json) const
{
    json.begin_object();
    json.key("remote").string(remote);
    json.key("api_key").string(api_key);
    json.key("protocol").string(protocol);
    json.key("quic_url").string(quic_url);
    json.end_object();
}

namespace {

// The JSON result of a command, or its error text.
using CommandResult = std::expected<shell::JsonText, std::string>;

// What a body works with: the call and its context.
struct Command {
    shell::App& app;
    std::shared_ptr<AppState> state; // null for close_window, which needs none
    shell::Invocation& call;
};

template <class Payload>
CommandResult result(const Payload& payload)
{
    return to_json(payload);
}

std::uint64_t command_depth(std::uint64_t requested)
{
    return std::max(requested, min_command_depth);
}

Awaitable<CommandResult> connect(Command& c)
{
    auto symbol = shell::arg<std::string>(c.call, "symbol");
    if (!symbol)
        co_return std::unexpected(symbol.error());
    auto depth = shell::arg<std::uint64_t>(c.call, "depth");
    if (!depth)
        co_return std::unexpected(depth.error());
    std::string session_symbol = normalize_symbol(*symbol);
    if (session_symbol.empty())
        co_return std::unexpected("Symbol cannot be empty");
    co_await store(c.state->depth, command_depth(*depth));
    auto started = co_await connect_session(c.app, c.state, std::move(session_symbol));
    if (!started)
        co_return std::unexpected(started.error());
    co_return shell::JsonText::null();
}

// Serialised with connect_session through `connect_lock`: a disconnect issued while a connect is
// being set up then stops that session instead of running before it is installed, and the page's
// last `connection-status` and title match the state.
Awaitable<CommandResult> disconnect(Command& c)
{
    AppState& state = *c.state;
    auto session = co_await state.connect_lock.lock();
    co_await stop_session(state);
    ConnectionStatusPayload status;
    status.symbol = co_await load(state.symbol);
    status.ibkr_rows = co_await load(state.ibkr_rows);
    (void)emit_connection_status(c.app, std::move(status));
    if (auto window = main_window(c.app))
        (void)co_await window->set_title(std::string(product_name));
    co_return shell::JsonText::null();
}

Awaitable<CommandResult> set_depth(Command& c)
{
    auto depth = shell::arg<std::uint64_t>(c.call, "depth");
    if (!depth)
        co_return std::unexpected(depth.error());
    co_await store(c.state->depth, command_depth(*depth));
    c.state->depth_refresh.store(true);
    co_return shell::JsonText::null();
}

Awaitable<CommandResult> set_stats_visible(Command& c)
{
    auto visible = shell::arg<bool>(c.call, "visible");
    if (!visible)
        co_return std::unexpected(visible.error());
    co_await store(c.state->stats_visible, *visible);
    co_return shell::JsonText::null();
}

// An operation on the window the call came from.
template <class Operation>
Awaitable<shell::Status> on_calling_window(Command& c, Operation operation)
{
    if (!c.call.window)
        co_return std::unexpected(std::string("the calling window no longer exists"));
    co_return co_await operation(*c.call.window);
}

Awaitable<CommandResult> set_always_on_top(Command& c)
{
    auto enabled = shell::arg<bool>(c.call, "enabled");
    if (!enabled)
        co_return std::unexpected(enabled.error());
    co_await store(c.state->always_on_top, *enabled);
    auto operation = [on_top = *enabled](shell::Window& window) { return window.set_always_on_top(on_top); };
    auto done = co_await on_calling_window(c, operation);
    if (!done)
        co_return std::unexpected(done.error());
    co_return shell::JsonText::null();
}

// Restarts a running session with the state's symbol; success when none runs.
Awaitable<std::expected<void, std::string>> restart_session(Command& c)
{
    auto symbol = co_await load(c.state->symbol);
    if (!symbol || !co_await load(c.state->connected))
        co_return std::expected<void, std::string>{};
    co_return co_await connect_session(c.app, c.state, std::move(*symbol));
}

Awaitable<CommandResult> set_luld_enabled(Command& c)
{
    auto enabled = shell::arg<bool>(c.call, "enabled");
    if (!enabled)
        co_return std::unexpected(enabled.error());
    co_await store(c.state->luld_enabled, *enabled);
    auto restarted = co_await restart_session(c);
    if (!restarted)
        co_return std::unexpected(restarted.error());
    if (!*enabled)
        (void)emit_luld_connection_status(c.app, false);
    co_return shell::JsonText::null();
}

// Seven fields held together, locked in the one fixed order and released in reverse; the relay
// link is read while they are held.
Awaitable<CommandResult> get_state(Command& c)
{
    AppState& state = *c.state;
    StatePayload payload;
    auto symbol = co_await state.symbol.lock();
    payload.symbol = *symbol;
    auto connected = co_await state.connected.lock();
    payload.connected = *connected;
    auto depth = co_await state.depth.lock();
    payload.depth = *depth;
    auto ibkr_rows = co_await state.ibkr_rows.lock();
    payload.ibkr_rows = *ibkr_rows;
    auto company_info = co_await state.company_info.lock();
    payload.company_info = *company_info;
    auto stats_visible = co_await state.stats_visible.lock();
    payload.stats_visible = *stats_visible;
    auto always_on_top = co_await state.always_on_top.lock();
    payload.always_on_top = *always_on_top;
    payload.relay_link = state.relay_link.current();
    co_return result(payload);
}

Awaitable<CommandResult> get_settings(Command& c)
{
    const ConnectionSettings settings = co_await load(c.state->settings);
    const SettingsPayload payload{settings.remote, settings.api_key.value_or(""), settings.protocol,
                                  settings.quic_url};
    co_return result(payload);
}

// The key store may be missing or hung; a save waits for it this long before it gives up on it.
constexpr std::chrono::seconds key_store_bound{10};

// The new settings in memory, then in the file and the key store (when there is a settings
// location). Whatever could stop the file is found while staging it, before the key store is
// touched; the key store cannot stop the file, but nothing stored is lost to it: while the key is
// not in the store, an api_key member that the old file holds stays in the new one. The result is
// a notice for the user when only the key was not stored. `save_lock` keeps two saves from
// interleaving these writes.
Awaitable<std::expected<std::optional<std::string>, std::string>>
keep_settings(AppState& state, const ConnectionSettings& settings)
{
    using Kept = std::expected<std::optional<std::string>, std::string>;
    auto saving = co_await state.save_lock.lock();
    co_await store(state.settings, settings);
    const auto path = settings_path();
    if (!path)
        co_return Kept{};
    std::optional<StagedSettingsFile> staged;
    if (auto made = stage_settings_file(*path, settings.remote, settings.protocol, settings.quic_url); made)
        staged.emplace(std::move(*made));
    else
        co_return std::unexpected(std::move(made.error()));

    const bool has_key = settings.api_key.has_value();
    std::optional<std::string> notice;
    if (has_key || state.key_entry != KeyEntry::none) {
        auto stored = co_await state.key_store->store(settings.api_key, key_store_bound);
        if (stored) {
            state.key_entry = has_key ? KeyEntry::some : KeyEntry::none;
        } else {
            state.key_entry = KeyEntry::unknown;
            notice = "Settings saved, but the API key could not be stored: " + stored.error();
            const auto old = has_key ? read_settings_file(*path) : std::nullopt;
            if (old && old->api_key) {
                staged.reset();
                auto keeping = stage_settings_file(*path, settings.remote, settings.protocol,
                                                   settings.quic_url, old->api_key);
                if (!keeping)
                    co_return std::unexpected(std::move(keeping.error()));
                staged.emplace(std::move(*keeping));
            }
        }
    }
    if (auto committed = std::move(*staged).commit(); !committed)
        co_return std::unexpected(std::move(committed.error()));
    co_return notice;
}

// Succeeds with null, or with the notice text when the settings were saved but the key was not.
Awaitable<CommandResult> save_settings(Command& c)
{
    auto remote = shell::arg<std::string>(c.call, "remote");
    if (!remote)
        co_return std::unexpected(remote.error());
    auto api_key = shell::arg<std::string>(c.call, "apiKey");
    if (!api_key)
        co_return std::unexpected(api_key.error());
    auto protocol = shell::arg<std::string>(c.call, "protocol");
    if (!protocol)
        co_return std::unexpected(protocol.error());
    auto quic_url = shell::arg<std::string>(c.call, "quicUrl");
    if (!quic_url)
        co_return std::unexpected(quic_url.error());

    ConnectionSettings settings;
    settings.remote = std::move(*remote);
    if (!api_key->empty())
        settings.api_key = std::move(*api_key);
    settings.protocol = std::move(*protocol);
    settings.quic_url = std::move(*quic_url);
    auto kept = co_await keep_settings(*c.state, settings);
    if (!kept)
        co_return std::unexpected(kept.error());
    if (auto restarted = co_await restart_session(c); !restarted)
        co_return std::unexpected(restarted.error());
    if (*kept)
        co_return shell::JsonText::from(nlohmann::json(**kept));
    co_return shell::JsonText::null();
}

Awaitable<CommandResult> close_window(Command& c)
{
    auto operation = [](shell::Window& window) { return window.close(); };
    auto closed = co_await on_calling_window(c, operation);
    if (!closed)
        co_return std::unexpected(closed.error());
    co_return shell::JsonText::null();
}

struct CommandEntry {
    std::string_view name;
    Awaitable<CommandResult> (*body)(Command&);
    bool needs_state = true;
};

// In the order in which names are compared.
constexpr std::array<CommandEntry, 10> command_table{{
    {"connect", connect},
    {"disconnect", disconnect},
    {"set_depth", set_depth},
    {"set_stats_visible", set_stats_visible},
    {"set_always_on_top", set_always_on_top},
    {"set_luld_enabled", set_luld_enabled},
    {"get_state", get_state},
    {"get_settings", get_settings},
    {"save_settings", save_settings},
    {"close_window", close_window, false},
}};

Awaitable<void> run_command(shell::Invocation call, CommandEntry entry)
{
    std::shared_ptr<AppState> state;
    if (entry.needs_state) {
        auto registered = call.app->state().get<AppState>();
        if (!registered) {
            call.resolver.reject(registered.error());
            co_return;
        }
        state = std::move(*registered);
    }
    Command command{*call.app, std::move(state), call};
    CommandResult outcome = co_await entry.body(command);
    if (outcome)
        call.resolver.resolve(std::move(*outcome));
    else
        call.resolver.reject(outcome.error());
}

} // namespace

bool invoke_dispatch(shell::Invocation call)
{
    if (call.app == nullptr)
        return false;
    for (const CommandEntry& entry : command_table) {
        if (call.command == entry.name) {
            const Executor executor = call.app->executor();
            rt::Task::detach(executor, entry.name, run_command(std::move(call), entry));
            return true;
        }
    }
    return false;
}

} // namespace vexmoor::gui
