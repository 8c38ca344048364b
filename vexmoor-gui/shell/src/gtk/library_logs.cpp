/*
 * Routes GLib's structured log records, which include those of GTK and WebKit, into spdlog loggers
 * named after their log domain. It also reports the WebKitGTK version found at run time.
 */
#include "vexmoor/log.hpp"
#include "vexmoor/shell/gtk.hpp"

#include <cstring>
#include <fmt/format.h>
#include <glib.h>
#include <mutex>
#include <webkit2/webkit2.h>

namespace vexmoor::shell::gtk {

namespace {

spdlog::level::level_enum level_of(GLogLevelFlags flags)
{
    // The most severe flag present decides the level: WARNING maps to warn, while DEBUG or any
    // unlisted flag maps to debug.
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        return spdlog::level::err;
    if (flags & G_LOG_LEVEL_WARNING)
        return spdlog::level::warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        return spdlog::level::info;
    return spdlog::level::debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer)
{
    std::string_view domain;
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        const auto* value = static_cast<const char*>(fields[i].value);
        if (!value)
            continue;
        // A negative length marks a NUL-terminated value; otherwise the length bounds the text.
        const std::string_view text =
            fields[i].length < 0 ? std::string_view(value)
                                 : std::string_view(value, static_cast<std::size_t>(fields[i].length));
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = text;
        else if (std::strcmp(fields[i].key, "MESSAGE") == 0)
            message = text;
    }
    const auto level = level_of(flags);
    // A record without a GLIB_DOMAIN field goes to the "glib" logger.
    auto logger = log::get(domain.empty() ? "glib" : domain);
    if (logger->should_log(level))
        logger->log(level, "{}", message);
    // Returned whether or not the level let the record through.
    return G_LOG_WRITER_HANDLED;
}

} // namespace

void route_library_logs()
{
    // GLib allows one writer per process.
    static std::once_flag once;
    // call_once makes repeated builds install the writer only once.
    std::call_once(once, [] { g_log_set_writer_func(&write_record, nullptr, nullptr); });
}

std::string name()
{
    // These calls report the library loaded at run time, not the headers the shell was compiled
    // against.
    return fmt::format("vexmoor-shell on WebKitGTK {}.{}.{}", webkit_get_major_version(),
                       webkit_get_minor_version(), webkit_get_micro_version());
}

} // namespace vexmoor::shell::gtk
