// relay-sim: a relay peer on loopback for tests and demos. One mode per transport.
#include "quic/quic_command.hpp"
#include "ws_command.hpp"

#include <CLI/CLI.hpp>

int main(int argc, char** argv)
{
    CLI::App app{"A relay peer on loopback for tests and demos"};
    app.require_subcommand(1);
    int exit_code = 0;
    relay_sim::add_ws_command(app, exit_code);
    relay_sim::add_quic_command(app, exit_code);
    CLI11_PARSE(app, argc, argv);
    return exit_code;
}
