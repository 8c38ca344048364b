// The API key's one entry in the user's protected credential store (the freedesktop Secret
// Service: GNOME Keyring, KWallet). The key itself is never logged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vexmoor::gui {

// The stored key; none when there is no entry or the store cannot be reached or read.
[[nodiscard]] std::optional<std::string> read_stored_api_key();

// A non-empty key creates or replaces the entry; an empty or absent key removes it (removing a
// missing entry succeeds). A failure returns the store's error text.
[[nodiscard]] std::expected<void, std::string> store_api_key(const std::optional<std::string>& key);

} // namespace vexmoor::gui
