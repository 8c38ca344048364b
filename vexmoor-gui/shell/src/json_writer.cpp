/*
 * Appends JSON tokens to out_ as they are written, placing commas from a stack holding one flag
 * per open object or array that says nothing has been written in it yet. after_key_ lets the value
 * after a key go without a comma. The first invalid string is recorded in error_, and take hands
 * back either the text or that error.
 */
#include "vexmoor/shell/json_writer.hpp"

#include "vexmoor/json_escape.hpp"
#include "vexmoor/utf8.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace vexmoor::shell {

void JsonWriter::separate()
{
    // A value right after a key takes its separator from the key, not a comma.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // For [1,2] the first value finds its flag true and writes no comma; the second finds it false
    // and writes one. At top level, with nothing open, no comma is written.
    if (!first_.empty()) {
        if (!first_.back())
            out_ += ',';
        first_.back() = false;
    }
}

JsonWriter& JsonWriter::begin_object()
{
    separate();
    out_ += '{';
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::end_object()
{
    out_ += '}';
    first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::begin_array()
{
    separate();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::end_array()
{
    out_ += ']';
    first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name)
{
    // string does its own separating, so the comma goes before the key and the value after it
    // skips one.
    string(name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text)
{
    separate();
    if (auto bad = first_invalid_utf8(text)) {
        // Only the first bad string's offset is kept; an empty string takes its place so the
        // output stays well formed.
        if (ok())
            error_ = fmt::format("text is not valid UTF-8 at byte {}", *bad);
        out_ += "\"\"";
        return *this;
    }
    append_json_string(out_, text);
    return *this;
}

JsonWriter& JsonWriter::number(double value)
{
    // JSON has no NaN or infinity, so those are written as null.
    if (!std::isfinite(value))
        return null();
    separate();
    char buffer[32];
    // Without a format, to_chars gives the shortest text that reads back to the same value.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, end);
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value)
{
    separate();
    out_ += fmt::format("{}", value);
    return *this;
}

JsonWriter& JsonWriter::integer(std::uint64_t value)
{
    separate();
    out_ += fmt::format("{}", value);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value)
{
    separate();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null()
{
    separate();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::string_or_null(const std::optional<std::string>& text)
{
    return text ? string(*text) : null();
}

JsonWriter& JsonWriter::number_or_null(std::optional<double> value)
{
    return value ? number(*value) : null();
}

std::expected<JsonText, std::string> JsonWriter::take() &&
{
    if (!ok())
        return std::unexpected(std::move(error_));
    return JsonText(std::move(out_));
}

} // namespace vexmoor::shell
