// What a scripted WebSocket relay does on each connection, step by step. Connection i follows
// script i, the last script serving every later connection. A script comes from a small JSON
// file or is built in code:
//
//   {"connections": [
//     {"steps": [{"expect_text": "{\"action\":\"subscribe\",\"symbol\":\"ABAT\"}"},
//                {"send_binary_hex": "82a3736571..."}, {"send_ping": "abc"}, {"close": true}]},
//     {"handshake": "refuse"},
//     {"reader": false, "steps": [{"flood_text": {"text": "{\"type\":\"Ping\"}", "count": 100000}}]}]}
//
//   WsConnectionScript{.steps = {WsStep::expect_text(...), WsStep::send_binary(frame), WsStep::close()}}
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace relay_sim {

struct WsStep {
    enum class Kind {
        expect_text, // the client's next text frame must be exactly `text`
        expect_pong, // the client's next Pong must carry exactly `text`
        send_text,
        send_binary,
        send_raw,  // bytes straight onto the connection, under the WebSocket framing
        send_ping, // a Ping control frame with `text` as its payload
        sleep,
        close,       // the closing handshake, code 1000
        drop,        // the TCP connection closed without a Close frame
        flood_depth, // `count` depth messages (seq 1, 2, ...) as fast as the connection takes them
        flood_text,  // `count` text frames of `text`, as fast as the connection takes them
        wait_close,  // until the client's Close frame or the connection's end
    };
    Kind kind;
    std::string text;
    std::vector<std::uint8_t> data;
    std::chrono::milliseconds duration{0};
    std::size_t count = 0;

    static WsStep expect_text(std::string text) { return {Kind::expect_text, std::move(text)}; }
    static WsStep expect_pong(std::string payload) { return {Kind::expect_pong, std::move(payload)}; }
    static WsStep send_text(std::string text) { return {Kind::send_text, std::move(text)}; }
    static WsStep send_binary(std::vector<std::uint8_t> data)
    {
        return {Kind::send_binary, {}, std::move(data)};
    }
    static WsStep send_raw(std::vector<std::uint8_t> data) { return {Kind::send_raw, {}, std::move(data)}; }
    static WsStep send_ping(std::string payload) { return {Kind::send_ping, std::move(payload)}; }
    static WsStep sleep(std::chrono::milliseconds duration) { return {Kind::sleep, {}, {}, duration}; }
    static WsStep close() { return {Kind::close}; }
    static WsStep drop() { return {Kind::drop}; }
    static WsStep flood_depth(std::size_t count) { return {Kind::flood_depth, {}, {}, {}, count}; }
    static WsStep flood_text(std::string text, std::size_t count)
    {
        return {Kind::flood_text, std::move(text), {}, {}, count};
    }
    static WsStep wait_close() { return {Kind::wait_close}; }
};

struct WsConnectionScript {
    enum class Handshake {
        accept,
        refuse, // answer the upgrade with HTTP 403
        hang,   // read the upgrade request and never answer it
    };
    Handshake handshake = Handshake::accept;
    // False: never read what the client sends (no Pong seen, no Close answered).
    bool reader = true;
    std::vector<WsStep> steps;
    // After the last step the connection stays open until the client goes.
};

struct WsScript {
    std::vector<WsConnectionScript> connections;

    [[nodiscard]] const WsConnectionScript& for_connection(std::size_t index) const;
};

std::expected<WsScript, std::string> parse_ws_script(const nlohmann::json& document);
std::expected<WsScript, std::string> load_ws_script(const std::string& path);

} // namespace relay_sim
