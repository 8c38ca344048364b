// JsonWriter: the compact JSON that the core sends to the page (command results and event
// payloads), made well formed by construction, so the shell takes it without parsing it again. No blanks or line breaks; members come out in the order they are written; texts use
// the standard escaping; a 64-bit float is written in the shortest form that reads back to the
// same value, and a non-finite one as null.
//
//   JsonWriter json;
//   json.begin_object().key("price").number(12.5).key("symbol").string("ABAT").end_object();
//   auto text = std::move(json).take();   // JsonText {"price":12.5,"symbol":"ABAT"}
//
// A text that is not valid UTF-8 cannot be written: the writer then fails, and take() says so.
#pragma once

#include "vexmoor/shell/json_text.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::shell {

class JsonWriter {
public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    // The next member's key (inside an object); its value follows.
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& number(double value);
    JsonWriter& integer(std::int64_t value);
    JsonWriter& integer(std::uint64_t value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();

    // An optional value, or null when it is absent.
    JsonWriter& string_or_null(const std::optional<std::string>& text);
    JsonWriter& number_or_null(std::optional<double> value);

    [[nodiscard]] bool ok() const noexcept { return error_.empty(); }

    // The text written, or why it could not be written.
    [[nodiscard]] std::expected<JsonText, std::string> take() &&;

private:
    void separate();

    std::string out_;
    std::vector<bool> first_; // per open container: nothing written in it yet
    bool after_key_ = false;
    std::string error_;
};

} // namespace vexmoor::shell
