// Reading the probe's console lines (page_probe.cpp), "PROBE {...}", back out of the standard
// error the program wrote.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::test {

namespace probe_detail {

inline constexpr std::string_view marker = "PROBE {";

// The report that starts at `at`, the marker's position; a discarded value when it is cut off.
inline nlohmann::json report_at(const std::string& console, std::size_t at)
{
    const std::size_t start = at + marker.size() - 1; // the opening brace
    const std::size_t end = console.find('\n', start);
    return nlohmann::json::parse(console.substr(start, end == std::string::npos ? end : end - start), nullptr,
                                 false);
}

} // namespace probe_detail

// The last report, or null before the first.
inline nlohmann::json last_probe_report(const std::string& console)
{
    const std::size_t at = console.rfind(probe_detail::marker);
    return at == std::string::npos ? nlohmann::json(nullptr) : probe_detail::report_at(console, at);
}

// Every whole report, in order.
inline std::vector<nlohmann::json> probe_reports(const std::string& console)
{
    std::vector<nlohmann::json> all;
    for (std::size_t at = 0; (at = console.find(probe_detail::marker, at)) != std::string::npos;
         at += probe_detail::marker.size()) {
        auto report = probe_detail::report_at(console, at);
        if (report.is_object())
            all.push_back(std::move(report));
    }
    return all;
}

} // namespace vexmoor::test
