#include "vexmoor/gui/core_setup.hpp"

#include "vexmoor/gui/session.hpp"
#include "vexmoor/gui/unicode_text.hpp"
#include "vexmoor/rt/task.hpp"

namespace vexmoor::gui {

std::shared_ptr<AppState> setup_core(shell::App& app, CoreOptions options)
{
    auto state = std::make_shared<AppState>(std::move(options.settings), options.ibkr_rows, options.depth,
                                            options.luld_enabled);
    state->key_store = options.key_store ? std::move(options.key_store) : std::make_shared<KeyStore>();
    state->key_entry = options.key_entry;
    app.state().manage(state);
    // The registry keeps the first state registered for the process.
    state = *app.state().get<AppState>();
    if (options.symbol) {
        std::string symbol = normalize_symbol(*options.symbol);
        if (!symbol.empty())
            rt::Task::detach(app.executor(), "auto_connect", auto_connect(app, state, std::move(symbol)));
    }
    return state;
}

} // namespace vexmoor::gui
