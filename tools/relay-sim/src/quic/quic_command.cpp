/*
 * Registers the quic subcommand and runs it. Options land in a shared QuicCommandOptions, and the
 * callback builds either a one-step demo script or a loaded one. It then starts a QuicRelayServer,
 * prints its port and waits for SIGINT or SIGTERM. Leaving run_quic's scope destroys the server.
 */
#include "quic/quic_command.hpp"

#include "quic/script_file.hpp"
#include "quic/server.hpp"

#include <CLI/CLI.hpp>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <sstream>

namespace relay_sim {

namespace {

struct QuicCommandOptions {
    std::string cert;
    std::string key;
    std::uint16_t port = 0;
    std::string script;
    bool demo = false;
    double rate = 20.0;
    std::uint64_t seed = 1;
    std::vector<std::string> alpn{"brenvolt-l2"};
    bool no_alpn = false;
};

std::expected<Script, std::string> load_script(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return std::unexpected("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    auto script = parse_script(text.str());
    if (!script)
        return std::unexpected(path + ": " + script.error());
    return script;
}

int run_quic(const QuicCommandOptions& options)
{
    // Block the stop signals before any thread starts, so that only sigwait below takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // The mask is per thread and new threads inherit it, which is why this comes before the server
    // is constructed.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Script script;
    if (options.demo) {
        // The interval is one over the rate, with the rate floored at 0.001 a second. A rate of 20
        // gives 50 ms, 3 gives 333 ms after truncation, and zero or less gives 1000 s.
        const auto every = std::chrono::duration<double>(1.0 / std::max(options.rate, 0.001));
        script.steps = {
            Step::demo(std::chrono::duration_cast<std::chrono::milliseconds>(every), options.seed)};
    } else {
        auto loaded = load_script(options.script);
        if (!loaded) {
            std::cerr << "relay-sim: " << loaded.error() << "\n";
            return 2;
        }
        script = std::move(*loaded);
    }
    QuicServerOptions server_options{.cert_file = options.cert, .key_file = options.key};
    // --no-alpn overrides any --alpn list.
    server_options.alpn = options.no_alpn ? std::vector<std::string>{} : options.alpn;
    server_options.listen.port(options.port);
    try {
        QuicRelayServer server(std::move(server_options), std::move(script));
        // With port 0 this is the port the system chose. endl flushes it, so a parent reading the
        // pipe gets it at once.
        std::cout << server.endpoint().port() << std::endl;
        int received = 0;
        sigwait(&stop_signals, &received);
    } catch (const std::exception& error) {
        std::cerr << "relay-sim: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

} // namespace

void add_quic_command(CLI::App& app, int& exit_code)
{
    // Shared so the callback still owns the options when it runs during parsing, after this
    // function has returned. exit_code is captured by reference and must outlive the parse.
    auto options = std::make_shared<QuicCommandOptions>();
    auto* quic = app.add_subcommand("quic", "QUIC relay on 127.0.0.1");
    quic->add_option("--cert", options->cert, "PEM certificate chain, leaf first")->required();
    quic->add_option("--key", options->key, "PEM private key")->required();
    quic->add_option("--port", options->port, "UDP port (0: any free port)");
    auto* script = quic->add_option("--script", options->script, "JSON script run on every connection");
    auto* demo = quic->add_flag("--demo", options->demo, "serve the demo market");
    quic->add_option("--rate", options->rate, "demo messages per second");
    quic->add_option("--seed", options->seed, "demo random seed");
    quic->add_option("--alpn", options->alpn, "application protocols accepted (default brenvolt-l2)");
    quic->add_flag("--no-alpn", options->no_alpn, "select no application protocol at all");
    script->excludes(demo);
    quic->callback([options, &exit_code] {
        // --script and --demo exclude each other, but the parser requires neither, so this check
        // demands one of them.
        if (options->script.empty() && !options->demo)
            throw CLI::ValidationError("quic", "either --script or --demo");
        exit_code = run_quic(*options);
    });
}

} // namespace relay_sim
