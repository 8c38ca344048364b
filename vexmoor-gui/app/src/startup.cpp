/*
 * Builds the GUI's startup options from command-line arguments, a saved settings file and a stored
 * key, then passes them on to setup_core. For the four connection settings the saved file outranks
 * the arguments, while the API key checks the stored key, then the file, then the arguments.
 * Display options come only from the arguments.
 */
#include "vexmoor/gui/startup.hpp"

#include "vexmoor/gui/core_setup.hpp"

#include <utility>

namespace vexmoor::gui {

namespace {

template <class T>
T first_of(const std::optional<T>& saved, const T& given)
{
    // A saved value wins even when it is an empty string; only an absent one falls back to the
    // given value.
    return saved ? *saved : given;
}

} // namespace

StartupOptions merge_startup_options(const Args& args, const std::optional<SavedSettings>& saved,
                                     const std::optional<std::string>& stored_key)
{
    // When no file was read, a default SavedSettings is consulted, so each field falls back to the
    // arguments unless the default holds a value.
    const SavedSettings none;
    const SavedSettings& file = saved ? *saved : none;
    // Precedence is stored key, then file key, then argument key; a stored empty string still wins
    // because only presence is tested.
    std::optional<std::string> api_key = stored_key ? stored_key : file.api_key ? file.api_key : args.api_key;
    return {
        .remote = first_of(file.remote, args.remote),
        .protocol = first_of(file.protocol, args.protocol),
        .quic_url = first_of(file.quic_url, args.quic_url),
        .api_key = std::move(api_key),
        .symbol = args.symbol,
        .depth = args.depth,
        .ibkr_rows = args.ibkr_rows,
        .luld_enabled = args.luld_enabled,
    };
}

// Options are taken by value and their strings moved into the core settings, so the caller's copy
// is left unused.
void setup_app(shell::App& app, StartupOptions options)
{
    setup_core(app, {
                        .settings = {.remote = std::move(options.remote),
                                     .api_key = std::move(options.api_key),
                                     .protocol = std::move(options.protocol),
                                     .quic_url = std::move(options.quic_url)},
                        .ibkr_rows = options.ibkr_rows,
                        .depth = options.depth,
                        .luld_enabled = options.luld_enabled,
                        .symbol = std::move(options.symbol),
                        .key_store = std::move(options.key_store),
                        .pending_key = std::move(options.pending_key),
                        // No lookup: no settings location, so saves touch no store.
                        .key_entry = KeyEntry::none,
                    });
}

} // namespace vexmoor::gui
