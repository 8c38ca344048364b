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
    // The start-up read's KeyStore and what it found; a new KeyStore when none is given.
    std::shared_ptr<KeyStore> key_store;
    KeyEntry key_entry = KeyEntry::unknown;
};

// Registers a new AppState and, when the symbol is not empty once trimmed and upper-cased, starts
// auto_connect for it as a detached task. Does not wait for the connection; logs nothing.
// Returns the state the registry holds.
std::shared_ptr<AppState> setup_core(shell::App& app, CoreOptions options);

} // namespace vexmoor::gui
