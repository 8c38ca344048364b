/*
 * Turns a JSON document into a WsScript, level by level: the document holds a "connections" array,
 * each connection is an object with optional "handshake", "reader" and "steps", and each step is
 * an object of one member whose key names the step. Each level returns std::expected, stops at the
 * first error and passes that error's text up unchanged. load_ws_script adds file reading and JSON
 * parsing without exceptions. for_connection maps a connection's index to its script.
 */
#include "ws_script.hpp"

#include "hex.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

namespace relay_sim {

namespace {

// Passes an error through, or else builds the step from the value; for example then(text(),
// WsStep::send_text) gives a send_text step or the "takes a string" error.
template <class T, class Make>
std::expected<WsStep, std::string> then(std::expected<T, std::string> value, Make make)
{
    if (!value)
        return std::unexpected(value.error());
    return make(std::move(*value));
}

std::expected<WsStep, std::string> parse_step(const nlohmann::json& step)
{
    // {"close": true} passes; {} or an object with two members is rejected, and the value's type
    // is checked per step below.
    if (!step.is_object() || step.size() != 1)
        return std::unexpected("a step is an object with one member");
    const auto member = step.begin();
    const std::string name = member.key();
    const nlohmann::json& value = member.value();
    // The checks read `value` only when called, so each step kind tests just the type it needs.
    auto text = [&]() -> std::expected<std::string, std::string> {
        if (!value.is_string())
            return std::unexpected(name + " takes a string");
        return value.get<std::string>();
    };
    auto bytes = [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
        auto hex = text();
        if (!hex)
            return std::unexpected(hex.error());
        return from_hex(*hex);
    };
    // Only non-negative integers pass: -5 and 1.5 are both rejected.
    auto number = [&]() -> std::expected<std::size_t, std::string> {
        if (!value.is_number_unsigned())
            return std::unexpected(name + " takes a non-negative integer");
        return value.get<std::size_t>();
    };
    if (name == "expect_text")
        return then(text(), WsStep::expect_text);
    if (name == "expect_pong")
        return then(text(), WsStep::expect_pong);
    if (name == "send_text")
        return then(text(), WsStep::send_text);
    if (name == "send_ping")
        return then(text(), WsStep::send_ping);
    if (name == "send_binary_hex")
        return then(bytes(), WsStep::send_binary);
    if (name == "send_raw_hex")
        return then(bytes(), WsStep::send_raw);
    // Wrapped because WsStep::sleep takes milliseconds, not a bare count.
    if (name == "sleep_ms")
        return then(number(), [](std::size_t ms) { return WsStep::sleep(std::chrono::milliseconds(ms)); });
    if (name == "flood_depth")
        return then(number(), WsStep::flood_depth);
    if (name == "flood_text") {
        // For a value that is not an object, both iterators are end(), so the single check below
        // reports the expected shape.
        const auto text = value.is_object() ? value.find("text") : value.end();
        const auto count = value.is_object() ? value.find("count") : value.end();
        if (text == value.end() || !text->is_string() || count == value.end() || !count->is_number_unsigned())
            return std::unexpected(
                "flood_text takes {\"text\": a string, \"count\": a non-negative integer}");
        return WsStep::flood_text(text->get<std::string>(), count->get<std::size_t>());
    }
    // close, drop and wait_close ignore their value, whatever its type.
    if (name == "close")
        return WsStep::close();
    if (name == "drop")
        return WsStep::drop();
    if (name == "wait_close")
        return WsStep::wait_close();
    return std::unexpected("unknown step \"" + name + "\"");
}

std::expected<WsConnectionScript, std::string> parse_connection(const nlohmann::json& connection)
{
    if (!connection.is_object())
        return std::unexpected("a connection script is an object");
    WsConnectionScript out;
    // Compared as JSON, so a non-string such as 1 falls to the error; a missing key keeps accept.
    if (auto it = connection.find("handshake"); it != connection.end()) {
        if (*it == "accept")
            out.handshake = WsConnectionScript::Handshake::accept;
        else if (*it == "refuse")
            out.handshake = WsConnectionScript::Handshake::refuse;
        else if (*it == "hang")
            out.handshake = WsConnectionScript::Handshake::hang;
        else
            return std::unexpected("handshake is accept, refuse or hang");
    }
    if (auto it = connection.find("reader"); it != connection.end()) {
        if (!it->is_boolean())
            return std::unexpected("reader is true or false");
        out.reader = it->get<bool>();
    }
    // A missing "steps" leaves the list empty; a bad step's error does not say which step it was.
    if (auto it = connection.find("steps"); it != connection.end()) {
        if (!it->is_array())
            return std::unexpected("steps is an array");
        for (const auto& step : *it) {
            auto parsed = parse_step(step);
            if (!parsed)
                return std::unexpected(parsed.error());
            out.steps.push_back(std::move(*parsed));
        }
    }
    return out;
}

} // namespace

// Indexes past the end reuse the last script: with 3 scripts, index 5 gets script 2. With none,
// every connection gets a default script, which accepts, reads and runs no steps.
const WsConnectionScript& WsScript::for_connection(std::size_t index) const
{
    static const WsConnectionScript silent{};
    if (connections.empty())
        return silent;
    return connections[std::min(index, connections.size() - 1)];
}

std::expected<WsScript, std::string> parse_ws_script(const nlohmann::json& document)
{
    // The contains() check comes first, so the const lookup below always finds the key.
    if (!document.is_object() || !document.contains("connections") || !document["connections"].is_array())
        return std::unexpected("a script is an object with a \"connections\" array");
    WsScript out;
    for (const auto& connection : document["connections"]) {
        auto parsed = parse_connection(connection);
        if (!parsed)
            return std::unexpected(parsed.error());
        out.connections.push_back(std::move(*parsed));
    }
    return out;
}

std::expected<WsScript, std::string> load_ws_script(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return std::unexpected("cannot open " + path);
    // Without exceptions, a syntax error yields a discarded value instead of throwing.
    auto document = nlohmann::json::parse(in, nullptr, false);
    if (document.is_discarded())
        return std::unexpected(path + " is not JSON");
    return parse_ws_script(document);
}

} // namespace relay_sim
