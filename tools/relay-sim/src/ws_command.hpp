// The `ws` mode of the relay-sim program: a WebSocket relay on loopback, scripted or demo.
//
//   relay-sim ws --script steps.json [--cert chain.pem --key key.pem] [--port 0]
//   relay-sim ws --demo [--rate 20] [--seed 1]
//
// It prints its bound port on the first line of stdout, then one JSON line per client event,
// and runs until SIGINT or SIGTERM.
#pragma once

#include <CLI/App.hpp>

namespace relay_sim {

// Registers the mode; `exit_code` receives the mode's result when it ran.
void add_ws_command(CLI::App& app, int& exit_code);

} // namespace relay_sim
