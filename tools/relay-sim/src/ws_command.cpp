/*
 * Registers the `ws` subcommand with CLI11 and, when it is chosen, runs a WebSocket relay until a
 * stop signal. The parsed options go into one shared struct that the subcommand's callback hands
 * to run_ws. run_ws blocks SIGINT and SIGTERM, chooses either a loaded script or demo settings,
 * and starts WsServer with an event hook that prints one JSON line per client event. It prints the
 * bound port, then sleeps in sigwait. The result is 2 for a script that cannot be loaded, 1 for a
 * server that cannot start, and 0 after a signal.
 */
#include "ws_command.hpp"

#include "ws_server.hpp"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <pthread.h>

namespace relay_sim {

namespace {

// Filled by CLI11 before the callback runs; a field keeps its default here when its option is
// absent.
struct WsCommandOptions {
    std::uint16_t port = 0;
    std::string script;
    bool demo = false;
    double rate = 20.0;
    std::uint64_t seed = 1;
    bool stop_reading = false;
    std::string cert;
    std::string key;
};

std::string_view event_name(WsEvent::Kind kind)
{
    switch (kind) {
    case WsEvent::Kind::text:
        return "text";
    case WsEvent::Kind::binary:
        return "binary";
    case WsEvent::Kind::ping:
        return "ping";
    case WsEvent::Kind::pong:
        return "pong";
    case WsEvent::Kind::close:
        return "close";
    case WsEvent::Kind::end:
        return "end";
    }
    return "?";
}

int run_ws(const WsCommandOptions& options)
{
    // Block the stop signals before any thread starts, so that only sigwait below takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Starts as demo settings so the variant always holds a value; the script replaces them unless
    // --demo was given.
    std::variant<WsScript, DemoOptions> behaviour =
        DemoOptions{options.rate, options.seed, options.stop_reading};
    if (!options.demo) {
        auto script = load_ws_script(options.script);
        if (!script) {
            std::cerr << "relay-sim: " << script.error() << "\n";
            return 2;
        }
        behaviour = std::move(*script);
    }
    WsServer::Options server_options;
    server_options.port = options.port;
    if (!options.cert.empty())
        server_options.tls = TlsFiles{options.cert, options.key};
    // Shared because the event hook holds a copy and runs on the server's thread; the same lock
    // keeps the port line and the event lines from interleaving.
    auto out = std::make_shared<std::mutex>();
    server_options.on_event = [out](std::size_t connection, const WsEvent& event) {
        nlohmann::json line{{"connection", connection}, {"event", event_name(event.kind)}};
        if (!event.data.empty())
            line["data"] = event.data;
        std::lock_guard lock(*out);
        // The replace handler swaps invalid UTF-8 (for example a binary payload) for replacement
        // characters instead of throwing; std::endl flushes each line so a reader sees it at once.
        std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    };
    auto server = WsServer::start(std::move(server_options), std::move(behaviour));
    if (!server) {
        std::cerr << "relay-sim: " << server.error() << "\n";
        return 1;
    }
    {
        std::lock_guard lock(*out);
        std::cout << (*server)->port() << std::endl;
    }
    int received = 0;
    // Returning destroys the server, which stops and joins its thread.
    sigwait(&stop_signals, &received);
    return 0;
}

} // namespace

void add_ws_command(CLI::App& app, int& exit_code)
{
    // Held by shared_ptr because the callback runs during parsing, after this function has
    // returned.
    auto options = std::make_shared<WsCommandOptions>();
    auto* ws = app.add_subcommand("ws", "WebSocket relay on 127.0.0.1");
    ws->add_option("--port", options->port, "TCP port (0: any free port)");
    auto* script = ws->add_option("--script", options->script, "JSON script of the connections");
    auto* demo = ws->add_flag("--demo", options->demo, "serve the demo market");
    ws->add_option("--rate", options->rate, "demo messages per second");
    ws->add_option("--seed", options->seed, "demo random seed");
    ws->add_flag("--stop-reading", options->stop_reading,
                 "demo: read nothing after the subscribe frame (no Pong, no Close answered)");
    auto* cert = ws->add_option("--cert", options->cert, "PEM certificate chain (wss)");
    ws->add_option("--key", options->key, "PEM private key (wss)")->needs(cert);
    // Together with the needs() above, this requires --cert and --key to come as a pair.
    cert->needs(ws->get_option("--key"));
    script->excludes(demo);
    // At least one option, no upper limit; --port alone still passes this, so the callback checks
    // for --script or --demo.
    ws->require_option(1, 0);
    ws->callback([options, &exit_code] {
        if (options->script.empty() && !options->demo)
            throw CLI::ValidationError("ws", "either --script or --demo");
        exit_code = run_ws(*options);
    });
}

} // namespace relay_sim
