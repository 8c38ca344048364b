// The WebSocket side of the relay simulator: a server on loopback (plain or TLS) that either
// follows a script on each connection or serves the demo market. It runs on its own thread and
// records what each client sent, so tests can check it.
//
//   auto server = WsServer::start({}, WsScript{{{.steps = {WsStep::send_text(R"({"type":"Ping"})")}}}});
//   connect to ws://127.0.0.1:{server->port()}/
//   server->wait_until([](auto& c) { return c.size() == 1 && !c[0].texts().empty(); }, 5s);
#pragma once

#include "vexmoor/wire.hpp"
#include "ws_script.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace relay_sim {

// What the client did, in order.
struct WsEvent {
    enum class Kind {
        text,
        binary,
        ping,
        pong,
        close, // the client's Close frame; `has_code` tells whether it carried a status code
        end,   // the connection ended (after a Close, or without one)
    };
    Kind kind;
    std::string data;
    bool has_code = false;
};

struct WsConnectionRecord {
    std::string target;                                       // the upgrade request's target
    std::vector<std::pair<std::string, std::string>> headers; // the upgrade request's header fields
    bool upgraded = false;
    std::vector<WsEvent> events;
    std::vector<std::string> failures; // script expectations that were not met

    [[nodiscard]] std::vector<std::string> texts() const;
    [[nodiscard]] std::vector<std::string> pongs() const;
    [[nodiscard]] bool saw(WsEvent::Kind kind) const;
};

struct TlsFiles {
    std::string certificate_chain; // PEM
    std::string private_key;       // PEM
};

// Demo mode: the demo market for the symbol that the client subscribes to.
struct DemoOptions {
    double messages_per_second = 20.0;
    std::uint64_t seed = 1;
    // Read the subscribe frame only, then nothing (no Pong seen, no Close answered): keep sending
    // until the connection fails.
    bool stop_reading = false;
};

class WsServer {
public:
    struct Options {
        std::uint16_t port = 0; // 0: any free port
        std::optional<TlsFiles> tls;
        // Called on the server's thread for every client event (connection index, event).
        std::function<void(std::size_t, const WsEvent&)> on_event;
        // Called on the server's thread for every envelope the demo market has sent.
        std::function<void(const vexmoor::L2Envelope&)> on_demo_send;
    };

    static std::expected<std::unique_ptr<WsServer>, std::string>
    start(Options options, std::variant<WsScript, DemoOptions> behaviour);
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::vector<WsConnectionRecord> connections() const;
    // TCP connections accepted so far (also those whose handshake failed).
    [[nodiscard]] std::size_t accepted() const;

    // Polls until `done` holds for the records, or the time is up; returns the last verdict.
    bool wait_until(const std::function<bool(const std::vector<WsConnectionRecord>&)>& done,
                    std::chrono::milliseconds limit) const;

    class Impl;
    // Made by start().
    explicit WsServer(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace relay_sim
