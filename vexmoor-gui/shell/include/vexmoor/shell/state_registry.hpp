// StateRegistry: one shared value per type, for the life of the application. The first value
// registered for a type stays; later ones are refused. Safe to use from every thread.
//
//   app.state().manage(std::make_shared<AppState>(...));
//   auto state = app.state().get<AppState>();   // std::shared_ptr<AppState>, or the error text
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace vexmoor::shell {

class StateRegistry {
public:
    // True when `value` was stored, false when the type already had one (which is kept).
    template <class T>
    bool manage(std::shared_ptr<T> value)
    {
        return insert(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }

    template <class T>
    [[nodiscard]] std::expected<std::shared_ptr<T>, std::string> get() const
    {
        if (auto found = find(typeid(T)))
            return std::static_pointer_cast<T>(std::move(found));
        return std::unexpected(missing(typeid(T)));
    }

private:
    bool insert(std::type_index type, std::shared_ptr<void> value);
    [[nodiscard]] std::shared_ptr<void> find(std::type_index type) const;
    static std::string missing(std::type_index type);

    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

} // namespace vexmoor::shell
