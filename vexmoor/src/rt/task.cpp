/*
 * Logs an exception that ended a task, skipping tasks that ended without one and aborted tasks
 * whose exception is asio's operation_aborted.
 */
#include "vexmoor/rt/task.hpp"

#include "vexmoor/log.hpp"

#include <boost/system/system_error.hpp>

namespace vexmoor::rt::detail {

namespace {

bool is_abort(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        // Only an operation_aborted system_error counts; any other exception is logged even from
        // an aborted task.
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string text_of(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // Exceptions not derived from std::exception still get a log line.
        return "an exception of unknown type";
    }
}

} // namespace

void report_task_end(std::string_view name, const std::exception_ptr& error, bool aborted)
{
    if (!error || (aborted && is_abort(error)))
        return;
    log::get(log::rt)->error("Task {} ended by an exception: {}", name, text_of(error));
}

} // namespace vexmoor::rt::detail
