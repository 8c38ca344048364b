// AppState: the one application state shared by the page's commands, the connect session and
// the session's feed tasks. Every field sits behind its own asynchronous mutex (a waiting task is
// suspended, no thread blocks), except `depth_refresh`, an atomic flag that is never locked.
//
//   auto state = std::make_shared<AppState>(settings, ibkr_rows, depth, luld_enabled);
//   std::uint64_t n = co_await load(state->depth);
//   co_await store(state->connected, true);
//
// Whoever locks fields keeps the lock rules of CONTRIBUTING.md, "AppState locks".
//
// Created once by start-up and shared through the shell's state registry, never replaced. After a
// session stops, `symbol`, `book`, `book_stats` and `company_info` keep their last values.
#pragma once

#include "vexmoor/book.hpp"
#include "vexmoor/gui/key_store.hpp"
#include "vexmoor/gui/relay_link.hpp"
#include "vexmoor/rt/asio.hpp"
#include "vexmoor/rt/mutex.hpp"
#include "vexmoor/rt/stop_signal.hpp"
#include "vexmoor/rt/task.hpp"
#include "vexmoor/shell/json_writer.hpp"
#include "vexmoor/stats.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vexmoor::gui {

// The connection values a session uses. Copied out or replaced whole, never referred to while
// the field is unlocked.
struct ConnectionSettings {
    std::string remote;                 // the relay's WebSocket URL
    std::optional<std::string> api_key; // none when no key is set
    std::string protocol;               // exactly "quic" selects QUIC, anything else WebSocket
    std::string quic_url;               // the relay's QUIC URL

    bool operator==(const ConnectionSettings&) const = default;
};

// The company information of the session's symbol, as the relay last sent it. Texts may be empty.
struct CompanyInfoPayload {
    std::string long_name;
    std::string industry;
    std::string category;

    // {"long_name":...,"industry":...,"category":...}: the one writer, for the `company-info`
    // event and for get_state's result alike.
    void serialize(shell::JsonWriter& json) const;

    bool operator==(const CompanyInfoPayload&) const = default;
};

struct AppState {
    // The initial values below; the four given values are taken unchanged (a depth below 10
    // stays below 10 until the first connect or set_depth).
    AppState(ConnectionSettings connection, std::int32_t ibkr_rows, std::uint64_t depth, bool luld_enabled);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    using TaskSlot = rt::Mutex<std::optional<rt::Task>>;
    using StopSlot = rt::Mutex<std::optional<rt::StopSignal>>;

    rt::Mutex<std::optional<std::string>> symbol; // the last session's symbol
    rt::Mutex<BookStats> book_stats;              // replaced at each session start
    rt::Mutex<bool> connected{false};             // a session is running
    rt::Mutex<std::optional<CompanyInfoPayload>> company_info;
    rt::Mutex<std::int32_t> ibkr_rows; // never changed, only reported
    rt::Mutex<std::uint64_t> depth;    // price levels per side shown
    StopSlot session_stop;             // sending end of the session signal
    TaskSlot depth_task;
    TaskSlot trade_task;
    TaskSlot volume_task;
    TaskSlot company_task;
    TaskSlot status_task;
    rt::Mutex<double> total_volume{0.0};
    rt::Mutex<double> vwap{0.0};
    rt::Mutex<bool> stats_visible{true};
    rt::Mutex<bool> always_on_top{false};
    rt::Mutex<bool> luld_enabled; // sessions subscribe to the LULD band
    StopSlot luld_stop;           // sending end of the LULD signal
    TaskSlot luld_task;
    rt::Mutex<OrderBook> book; // replaced at each session start
    rt::Mutex<> connect_lock;  // guards no data: serialises sessions
    rt::Mutex<ConnectionSettings> settings;
    // The next depth tick emits even on an unchanged book.
    std::atomic<bool> depth_refresh{false};

    // The running session's relay link. Not behind an asynchronous mutex: the relay client reports
    // from its own strand and must not wait.
    RelayLinkStatus relay_link;

    // Not a field of the state: keeps overlapping save_settings calls from interleaving their
    // in-memory, file and key-store writes.
    rt::Mutex<> save_lock;
    // Used under save_lock only: the key store's calls, and what it holds as far as we know, so
    // that a save with no key leaves a store that holds none alone (a desktop may have no store).
    std::shared_ptr<KeyStore> key_store;
    KeyEntry key_entry = KeyEntry::unknown;
};

// A copy of a field's value, taken under its lock.
template <class T>
Awaitable<T> load(rt::Mutex<T>& field)
{
    auto guard = co_await field.lock();
    co_return *guard;
}

// Replaces a field's value under its lock. Name an aggregate value before passing it in
// (CONTRIBUTING.md, "Coroutines and g++ 12").
template <class T>
Awaitable<void> store(rt::Mutex<T>& field, T value)
{
    auto guard = co_await field.lock();
    *guard = std::move(value);
}

} // namespace vexmoor::gui
