/*
 * Wraps text known to be one JSON value: check validates given text with nlohmann's accept, and
 * from dumps a value compactly, replacing invalid UTF-8.
 */
#include "vexmoor/shell/json_text.hpp"

#include <nlohmann/json.hpp>

namespace vexmoor::shell {

std::expected<JsonText, std::string> JsonText::check(std::string text)
{
    if (!nlohmann::json::accept(text))
        return std::unexpected(std::string("not one JSON value"));
    return JsonText(std::move(text));
}

JsonText JsonText::from(const nlohmann::json& value)
{
    return JsonText(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace vexmoor::shell
