/*
 * Settles each command once: copies of a Resolver share one State, the first resolve or reject to
 * flip its atomic flag delivers, later ones are dropped, and if the last copy goes without
 * settling, the destructor rejects with the command's name.
 */
#include "vexmoor/shell/invocation.hpp"

#include <atomic>
#include <fmt/format.h>

namespace vexmoor::shell {

struct Resolver::State {
    std::string command;
    std::function<void(Settlement)> deliver;
    std::atomic<bool> done{false};

    void settle(Settlement settlement)
    {
        if (!done.exchange(true))
            deliver(std::move(settlement));
    }

    ~State()
    {
        // A call nobody answered would leave the page's promise pending for ever.
        if (!done.exchange(true))
            deliver(std::unexpected(fmt::format("command `{}` ended without an answer", command)));
    }
};

Resolver::Resolver(std::string command, std::function<void(Settlement)> deliver)
    : state_(std::make_shared<State>(std::move(command), std::move(deliver)))
{}

void Resolver::resolve(JsonText result) const
{
    state_->settle(std::move(result).text());
}

void Resolver::reject(std::string_view error) const
{
    state_->settle(std::unexpected(std::string(error)));
}

} // namespace vexmoor::shell
