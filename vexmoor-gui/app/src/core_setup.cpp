#include "vexmoor/gui/core_setup.hpp"

#include "vexmoor/gui/session.hpp"
#include "vexmoor/gui/unicode_text.hpp"
#include "vexmoor/log.hpp"
#include "vexmoor/rt/task.hpp"

#include <chrono>

namespace vexmoor::gui {

namespace {

// A hung key store answers nothing for the bus's time-out, more than once: start-up goes on
// without the key after this long.
constexpr std::chrono::seconds startup_key_bound{3};

// The stored key wins over the file's and the command line's, which the settings hold until it
// comes. The start-up session waits for it; the window does not. `saving` holds off saves till
// then, so that a key that comes late never overwrites one the user saved.
Awaitable<void> take_stored_key(shell::App& app, std::shared_ptr<AppState> state, PendingKey pending,
                                rt::Mutex<>::Guard saving, std::string symbol)
{
    auto found = co_await pending.wait(startup_key_bound);
    if (!found) {
        state->key_entry = KeyEntry::unknown;
        log::get(log::gui)->warn(
            "The key store did not answer within {} seconds; going on without the stored API key",
            startup_key_bound.count());
    } else if (*found && **found) {
        state->key_entry = KeyEntry::some;
        auto settings = co_await state->settings.lock();
        settings->api_key = std::move(***found);
    } else {
        // A store that cannot be reached holds nothing that this program could use or remove.
        state->key_entry = KeyEntry::none;
    }
    {
        const auto done = std::move(saving);
    }
    if (!symbol.empty())
        co_await auto_connect(app, std::move(state), std::move(symbol));
}

} // namespace

std::shared_ptr<AppState> setup_core(shell::App& app, CoreOptions options)
{
    auto state = std::make_shared<AppState>(std::move(options.settings), options.ibkr_rows, options.depth,
                                            options.luld_enabled);
    state->key_store = options.key_store ? std::move(options.key_store) : std::make_shared<KeyStore>();
    state->key_entry = options.key_entry;
    app.state().manage(state);
    // The registry keeps the first state registered for the process.
    state = *app.state().get<AppState>();
    std::string symbol = options.symbol ? normalize_symbol(*options.symbol) : std::string();
    if (options.pending_key) {
        // A new state's lock is free; taken here, before any command can ask for it.
        auto saving = state->save_lock.try_lock();
        if (saving) {
            rt::Task::detach(
                app.executor(), "startup_key",
                take_stored_key(app, state, *options.pending_key, std::move(*saving), std::move(symbol)));
            return state;
        }
    }
    if (!symbol.empty())
        rt::Task::detach(app.executor(), "auto_connect", auto_connect(app, state, std::move(symbol)));
    return state;
}

} // namespace vexmoor::gui
