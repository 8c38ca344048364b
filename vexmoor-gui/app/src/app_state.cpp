/*
 * Writes company details as a JSON object with three string keys, and builds the application state
 * from connection settings, row count, depth and the LULD flag.
 */
#include "vexmoor/gui/app_state.hpp"

namespace vexmoor::gui {

void CompanyInfoPayload::serialize(shell::JsonWriter& json) const
{
    json.begin_object();
    json.key("long_name").string(long_name);
    json.key("industry").string(industry);
    json.key("category").string(category);
    json.end_object();
}

AppState::AppState(ConnectionSettings connection, std::int32_t rows, std::uint64_t levels, bool luld)
    : ibkr_rows(rows), depth(levels), luld_enabled(luld), settings(std::move(connection))
{}

} // namespace vexmoor::gui
