/*
 * Parses the quic options, loads an optional JSON script, binds a QUIC relay server and serves
 * until run_forever returns. A bad option, script or host address exits with 2, and any exception
 * from the server exits with 1.
 */
#include "quic/cli.hpp"

#include "quic/script_file.hpp"
#include "quic/server.hpp"
#include "vexmoor/quic/connection.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace relay_sim {

int run_quic_mode(int argc, char** argv)
{
    CLI::App app("Simulated relay over QUIC", "relay-sim quic");
    QuicServerOptions options;
    std::string host = "127.0.0.1";
    std::uint16_t port = 4433;
    std::string script_path;
    bool no_alpn = false;
    app.add_option("--cert", options.cert_file, "PEM certificate chain, leaf first")->required();
    app.add_option("--key", options.key_file, "PEM private key")->required();
    app.add_option("--host", host, "address to listen on")->capture_default_str();
    app.add_option("--port", port, "UDP port, 0 for any")->capture_default_str();
    app.add_option("--alpn", options.alpn, "application protocols accepted")->capture_default_str();
    app.add_flag("--no-alpn", no_alpn, "select no application protocol at all");
    app.add_option("--script", script_path, "JSON script run on every connection")->check(CLI::ExistingFile);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    // --no-alpn wins over --alpn and leaves no protocol to select.
    if (no_alpn)
        options.alpn.clear();

    Script script;
    // An empty path leaves the default-constructed Script, with its default reply and no steps.
    if (!script_path.empty()) {
        std::ifstream in(script_path);
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = parse_script(text.str());
        if (!parsed) {
            fmt::print(stderr, "relay-sim: {}: {}\n", script_path, parsed.error());
            return 2;
        }
        script = std::move(*parsed);
    }
    try {
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(host, ec);
        if (ec) {
            fmt::print(stderr, "relay-sim: bad --host '{}': {}\n", host, ec.message());
            return 2;
        }
        options.listen = {address, port};
        QuicRelayServer server(options, std::move(script));
        fmt::print("quic relay listening on {}\n", vexmoor::quic::format_endpoint(server.endpoint()));
        // Flushed at once so a process reading the pipe sees the line before the server blocks.
        std::fflush(stdout);
        server.run_forever();
    } catch (const std::exception& error) {
        fmt::print(stderr, "relay-sim: {}\n", error.what());
        return 1;
    }
    return 0;
}

} // namespace relay_sim
