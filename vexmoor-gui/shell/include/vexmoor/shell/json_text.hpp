// JsonText: one JSON value as text, known to be well formed. It is what the shell hands to the
// page, as an event's payload or a command's result, so nothing else can reach the page's script.
//
//   JsonWriter json;
//   json.begin_object().key("connected").boolean(true).end_object();
//   auto payload = std::move(json).take();            // std::expected<JsonText, std::string>
//   auto checked = JsonText::check(text_from_elsewhere);  // parsed once, here
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace vexmoor::shell {

class JsonText {
public:
    // `text` when it is exactly one JSON value; why not otherwise.
    static std::expected<JsonText, std::string> check(std::string text);
    // The value written compactly (a text that is not UTF-8 has its bad bytes replaced).
    static JsonText from(const nlohmann::json& value);
    static JsonText null() { return JsonText("null"); }

    [[nodiscard]] const std::string& text() const& { return text_; }
    [[nodiscard]] std::string text() && { return std::move(text_); }

    friend bool operator==(const JsonText&, const JsonText&) = default;

private:
    friend class JsonWriter;
    explicit JsonText(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

} // namespace vexmoor::shell
