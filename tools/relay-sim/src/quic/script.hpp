// What the simulated QUIC relay does on each connection: how it answers the auth line, then a list
// of steps run once the client has subscribed (its first line after the auth reply).
//
//   Script script;
//   script.steps = {Step::datagram(envelope), Step::frame(envelope), Step::close(7, "maintenance")};
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace relay_sim {

using Bytes = std::vector<std::uint8_t>;

struct Step {
    enum class Kind {
        datagram, // one datagram carrying `bytes`
        stream,   // a new unidirectional stream carrying `bytes`, finished when `fin`
        reset,    // a new unidirectional stream carrying `bytes`, then reset with `code`
        pause,    // wait `delay`
        close,    // close the connection with application `code` and `reason`
        silence,  // from now on ignore the client and send nothing, not even acknowledgements
        flood,    // `count` datagrams carrying `bytes`: `rate` a second, or as fast as congestion
                  // control allows when `rate` is 0
        feed,     // the server's one feed: trades numbered 1 to `count` (their seq and size), made
                  // at `rate` a second from the first connection's arrival here, each sent as a
                  // one-frame stream to every connection then here; a connection's backlog waits
                  // for its stream credit, and what a closed connection had not sent is gone
        demo,     // the demo market for the subscribed symbol, a message every `delay` (seed: `count`)
    };
    Kind kind = Kind::pause;
    Bytes bytes;
    bool fin = true;
    std::chrono::milliseconds delay{0};
    std::uint64_t code = 0;
    std::string reason;
    std::uint64_t count = 0;
    double rate = 0;

    static Step datagram(Bytes payload) { return {.kind = Kind::datagram, .bytes = std::move(payload)}; }
    // A stream frame: the 4-byte big-endian length, then the payload.
    static Step frame(const Bytes& payload);
    static Step stream(Bytes raw, bool fin = true)
    {
        return {.kind = Kind::stream, .bytes = std::move(raw), .fin = fin};
    }
    static Step reset(Bytes raw, std::uint64_t code)
    {
        return {.kind = Kind::reset, .bytes = std::move(raw), .fin = false, .code = code};
    }
    static Step pause(std::chrono::milliseconds delay) { return {.kind = Kind::pause, .delay = delay}; }
    static Step close(std::uint64_t code, std::string reason)
    {
        return {.kind = Kind::close, .code = code, .reason = std::move(reason)};
    }
    static Step silence() { return {.kind = Kind::silence}; }
    static Step flood(Bytes payload, std::uint64_t count, double per_second = 0)
    {
        return {.kind = Kind::flood, .bytes = std::move(payload), .count = count, .rate = per_second};
    }
    static Step feed(std::uint64_t count, double per_second)
    {
        return {.kind = Kind::feed, .count = count, .rate = per_second};
    }
    // Opening messages on streams, then depth changes as datagrams and the rest on streams.
    static Step demo(std::chrono::milliseconds every, std::uint64_t seed)
    {
        return {.kind = Kind::demo, .delay = every, .count = seed};
    }
};

struct Script {
    // Written on the control stream after the auth line; nothing when absent (the client waits).
    std::optional<std::string> reply = std::string("{\"status\":\"ok\"}\n");
    std::chrono::milliseconds reply_delay{0};
    // Connections from this one on (0: the first) are answered this instead.
    std::optional<std::size_t> refuse_from;
    std::string refusal = "{\"status\":\"denied\"}\n";
    // Finish the control stream after the reply (or at once, without one).
    bool finish_control = false;
    std::vector<Step> steps;
};

} // namespace relay_sim
