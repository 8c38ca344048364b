// JSON string escaping, for the texts this system writes by hand (control lines, settings file,
// page payloads): the quotation mark and the backslash escaped, control characters as their short
// escapes (\b \f \n \r \t) or \u00XX, every other byte (multi-byte UTF-8 included) as it is.
#pragma once

#include <string>
#include <string_view>

namespace vexmoor {

// Appends `text` escaped, without the surrounding quotation marks.
void append_json_escaped(std::string& out, std::string_view text);

// Appends `text` as a JSON string: quotation marks around the escaped text.
inline void append_json_string(std::string& out, std::string_view text)
{
    out += '"';
    append_json_escaped(out, text);
    out += '"';
}

} // namespace vexmoor
