// A command call from the page, as the shell hands it to the core's invoke handler.
//
//   bool invoke_dispatch(shell::Invocation call)
//   {
//       if (call.command != "get_state")
//           return false;                       // the shell rejects the call itself
//       rt::Task::detach(call.app->executor(), body(std::move(call)));
//       return true;
//   }
//
// The resolver settles the page's promise once: with a JSON value, or with an error text that
// the page receives as a string. Later settlements are ignored; a call whose every resolver copy
// is dropped unsettled is rejected by the shell.
#pragma once

#include "vexmoor/shell/json_text.hpp"
#include "vexmoor/shell/window.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vexmoor::shell {

class App;

// How a call ended: the result as JSON text, or the error text.
using Settlement = std::expected<std::string, std::string>;

class Resolver {
public:
    // `deliver` receives the one settlement of the call, on whichever thread settles it.
    Resolver(std::string command, std::function<void(Settlement)> deliver);

    // Resolves with one JSON value (JsonText::null() for no result).
    void resolve(JsonText result) const;
    void reject(std::string_view error) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string command;
    nlohmann::json args;            // always a JSON object
    std::shared_ptr<Window> window; // the calling window
    Resolver resolver;
    App* app = nullptr; // the application the call came to; outlives every task of its runtime
};

// Called on a worker of the runtime for every program command; returns whether it took the
// call. It must not block: long work goes into a task of its own.
using InvokeHandler = std::function<bool(Invocation)>;

} // namespace vexmoor::shell
