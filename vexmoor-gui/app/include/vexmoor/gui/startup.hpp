// What start-up hands the desktop core: the four connection values merged from the saved
// settings and the command line, and the start-up values taken from the command line as given.
#pragma once

#include "vexmoor/args.hpp"
#include "vexmoor/gui/key_store.hpp"
#include "vexmoor/gui/settings_format.hpp"
#include "vexmoor/shell/app.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vexmoor::gui {

struct StartupOptions {
    std::string remote;
    std::string protocol;
    std::string quic_url;
    std::optional<std::string> api_key;
    std::optional<std::string> symbol; // as given: not trimmed, not upper-cased
    std::uint64_t depth = 0;           // as given: not raised to 10
    std::int32_t ibkr_rows = 0;
    bool luld_enabled = false;
    std::shared_ptr<KeyStore> key_store;
    std::optional<PendingKey> pending_key; // the stored key's lookup, begun before the window
};

// Each connection value comes from the saved settings when they hold it (an empty text counts),
// else from the command line; the key from the credential store first, then a settings file
// written earlier that still holds one, then the command line.
StartupOptions merge_startup_options(const Args& args, const std::optional<SavedSettings>& saved,
                                     const std::optional<std::string>& stored_key);

// The shell's set-up hook: creates and registers the application state and, for a start-up
// symbol that is not blank, starts the start-up connection without waiting for it.
void setup_app(shell::App& app, StartupOptions options);

} // namespace vexmoor::gui
