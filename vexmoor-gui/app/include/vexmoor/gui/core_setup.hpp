// The core's part of the shell's set-up hook: create the application state, register it with
// the shell, and start the one start-up connection when a symbol was given.
//
//   setup_core(app, {settings, ibkr_rows, depth, luld_enabled, args.symbol});
#pragma once

#include "vexmoor/gui/app_state.hpp"
#include "vexmoor/shell/app.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vexmoor::gui {

// What start-up hands the core; every value is taken unchanged (the depth is not raised to 10).
struct CoreOptions {
    ConnectionSettings settings;
    std::int32_t ibkr_rows = 0;
    std::uint64_t depth = 0;
    bool luld_enabled = false;
    std::optional<std::string> symbol; // as given: trimmed and upper-cased here
    // The KeyStore of the start-up lookup (a new one when none is given), and that lookup, when
    // there is one: its key replaces the settings' own. Without one, `key_entry` is what the store
    // is known to hold.
    std::shared_ptr<KeyStore> key_store;
    std::optional<PendingKey> pending_key;
    KeyEntry key_entry = KeyEntry::unknown;
};

// Registers a new AppState and, when the symbol is not empty once trimmed and upper-cased, starts
// auto_connect for it as a detached task. With a pending lookup, a detached task first waits for
// the stored key (3 s at most, then a WARN) and then connects; saves wait for it too. Waits for
// neither. Returns the state the registry holds.
std::shared_ptr<AppState> setup_core(shell::App& app, CoreOptions options);

} // namespace vexmoor::gui
