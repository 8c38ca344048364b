/*
 * Turns a JSON script text into a Script. The top-level reply settings are read directly, and each
 * entry of "steps" goes to parse_step, which picks the step kind from the first key it recognises.
 * Every failure comes back as an error string instead of an exception: a bad hex payload, an
 * unknown step, a JSON syntax error, or a value of the wrong type.
 */
#include "quic/script_file.hpp"

#include "hex.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace relay_sim {

namespace {

// Keys are tested in a fixed order, so an object holding both "datagram" and "frame" becomes a
// datagram step. Any other keys in the object are ignored.
std::expected<Step, std::string> parse_step(const nlohmann::json& step)
{
    const auto hex = [&](const char* key) { return from_hex(step.at(key).get<std::string>()); };
    if (step.contains("datagram")) {
        auto bytes = hex("datagram");
        if (!bytes)
            return std::unexpected(bytes.error());
        return Step::datagram(std::move(*bytes));
    }
    if (step.contains("frame")) {
        auto bytes = hex("frame");
        if (!bytes)
            return std::unexpected(bytes.error());
        return Step::frame(*bytes);
    }
    if (step.contains("stream")) {
        auto bytes = hex("stream");
        if (!bytes)
            return std::unexpected(bytes.error());
        // "fin" defaults to true, so {"stream": "00"} ends its stream after the payload.
        return Step::stream(std::move(*bytes), step.value("fin", true));
    }
    if (step.contains("reset")) {
        auto bytes = hex("reset");
        if (!bytes)
            return std::unexpected(bytes.error());
        // "code" defaults to 0 when absent.
        return Step::reset(std::move(*bytes), step.value("code", std::uint64_t{0}));
    }
    if (step.contains("pause_ms"))
        return Step::pause(std::chrono::milliseconds(step.at("pause_ms").get<std::int64_t>()));
    if (step.contains("close"))
        return Step::close(step.at("close").get<std::uint64_t>(), step.value("reason", std::string()));
    // Only the presence of "silence" is tested and its value is never read, so {"silence": false}
    // silences too.
    if (step.contains("silence"))
        return Step::silence();
    return std::unexpected(fmt::format("unknown step {}", step.dump()));
}

} // namespace

std::expected<Script, std::string> parse_script(std::string_view json)
{
    try {
        const auto document = nlohmann::json::parse(json);
        Script script;
        // An absent "reply" leaves Script's default in place, while an explicit null clears it to
        // no reply.
        if (document.contains("reply")) {
            const auto& reply = document.at("reply");
            script.reply = reply.is_null() ? std::nullopt : std::optional(reply.get<std::string>());
        }
        script.reply_delay = std::chrono::milliseconds(document.value("reply_delay_ms", std::int64_t{0}));
        script.finish_control = document.value("finish_control", false);
        // A missing "steps" gives an empty list. The first bad step rejects the whole script.
        for (const auto& step : document.value("steps", nlohmann::json::array())) {
            auto parsed = parse_step(step);
            if (!parsed)
                return std::unexpected(parsed.error());
            script.steps.push_back(std::move(*parsed));
        }
        return script;
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

} // namespace relay_sim
