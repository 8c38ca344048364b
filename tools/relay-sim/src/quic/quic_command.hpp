// The `quic` mode of the relay-sim program: a QUIC relay on loopback, scripted or demo.
//
//   relay-sim quic --cert chain.pem --key key.pem --script steps.json [--port 0]
//   relay-sim quic --cert chain.pem --key key.pem --demo [--rate 20] [--seed 1]
//   ... [--alpn NAME ...] [--no-alpn]   (protocol faults: another protocol, or none at all)
//
// It prints its bound UDP port on the first line of stdout and runs until SIGINT or SIGTERM.
#pragma once

#include <CLI/App.hpp>

namespace relay_sim {

// Registers the mode; `exit_code` receives the mode's result when it ran.
void add_quic_command(CLI::App& app, int& exit_code);

} // namespace relay_sim
