// The API key's one entry in the user's protected credential store (the freedesktop Secret
// Service: GNOME Keyring, KWallet). The key itself is never logged.
//
// The store is a D-Bus peer that may be missing (calls fail at once) or hung (a stopped keyring
// answers nothing for the bus's 25 s time-out, more than once per call). So the program reaches it
// through a KeyStore, whose calls run on a thread of their own and whose callers wait a bounded time.
#pragma once

#include "vexmoor/rt/asio.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::gui {

// The stored key; none when there is no entry or the store cannot be reached or read.
[[nodiscard]] std::optional<std::string> read_stored_api_key();

// The stored key or none when there is no entry; the store's error text when it cannot be reached
// or read.
using KeyLookup = std::expected<std::optional<std::string>, std::string>;
[[nodiscard]] KeyLookup lookup_stored_api_key();

// A non-empty key creates or replaces the entry; an empty or absent key removes it (removing a
// missing entry succeeds). A failure returns the store's error text.
[[nodiscard]] std::expected<void, std::string> store_api_key(const std::optional<std::string>& key);

// What the store holds, as far as this process knows.
enum class KeyEntry { none, some, unknown };

namespace detail {
class KeyStoreQueue;
struct PendingAnswer;
} // namespace detail

// A lookup under way on the KeyStore's thread, begun when it was made.
class PendingKey {
public:
    // The lookup's answer; none when `bound`, counted from the lookup's start, passed first.
    [[nodiscard]] Awaitable<std::optional<KeyLookup>> wait(std::chrono::milliseconds bound) const;

private:
    friend class KeyStore;
    explicit PendingKey(std::shared_ptr<detail::PendingAnswer> answer) : answer_(std::move(answer)) {}
    std::shared_ptr<detail::PendingAnswer> answer_;
};

// The store's calls, run one after another in the order given on a thread of the KeyStore's own.
// A call that hangs holds up only the calls after it, never their callers: a later store waits its
// turn, so the entry always ends as the last call left it.
class KeyStore {
public:
    KeyStore();
    // Does not wait for a call that hangs; calls not yet begun are dropped.
    ~KeyStore();
    KeyStore(const KeyStore&) = delete;
    KeyStore& operator=(const KeyStore&) = delete;

    // Begins lookup_stored_api_key on the store's thread.
    [[nodiscard]] PendingKey lookup();

    // store_api_key on the store's thread. Without an answer within `bound`, fails with
    // "the Secret Service did not answer within N seconds"; the call itself goes on.
    [[nodiscard]] Awaitable<std::expected<void, std::string>> store(std::optional<std::string> key,
                                                                    std::chrono::seconds bound);

private:
    std::shared_ptr<detail::KeyStoreQueue> queue_;
};

} // namespace vexmoor::gui
