/*
 * Starts the program and returns its exit code. start installs logging, answers a help request,
 * merges the command line with saved settings and any stored key, then builds the window's context
 * on a separate thread. It then configures the GTK shell's builder, lets the caller adjust it,
 * builds the application and runs it until it returns. run wraps start so that any exception
 * escaping start-up becomes exit code 101 with a message on standard error.
 */
#include "run.hpp"

#include "page_assets.hpp"
#include "vexmoor/args.hpp"
#include "vexmoor/gui/app_context.hpp"
#include "vexmoor/gui/commands.hpp"
#include "vexmoor/gui/key_store.hpp"
#include "vexmoor/gui/settings_file.hpp"
#include "vexmoor/gui/startup.hpp"
#include "vexmoor/log.hpp"
#include "vexmoor/log_format.hpp"
#include "vexmoor/shell/gtk.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <variant>

namespace vexmoor::gui {

namespace {

// The exit code of every start-up failure that goes through fail.
constexpr int startup_failed = 101;
// 8 MiB, the stack size given to the context's thread.
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// An unset variable gives nullopt, which differs from a variable set to the empty string.
std::optional<std::string_view> environment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string_view(value);
}

int fail(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    return startup_failed;
}

// The job is shared with the context thread; result stays empty until that thread has run.
struct ContextJob {
    const shell::AssetDescriptor* page;
    std::optional<std::expected<shell::Context, std::string>> result;
};

// Exceptions are caught here and stored as an error because an exception escaping a thread's start
// routine ends the whole process through std::terminate.
void* build_context(void* raw)
{
    auto& job = *static_cast<ContextJob*>(raw);
    try {
        job.result = make_app_context(*job.page);
    } catch (const std::exception& error) {
        job.result = std::unexpected(std::string(error.what()));
    }
    return nullptr;
}

// The context is built on a thread of its own with a large stack, as the generated context needs.
std::expected<ContextJob, std::string> build_context_on_thread(const shell::AssetDescriptor& page)
{
    ContextJob job{&page, std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_bytes);
    pthread_t thread;
    // pthread_create returns its error number instead of setting errno, so strerror is given that
    // number.
    const int error = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        return std::unexpected(
            "unable to create thread with 8MiB stack: " + std::string(std::strerror(error)) + " (os error " +
            std::to_string(error) + ")");
    pthread_setname_np(thread, "gen-context");
    // The join must come before job is returned: the thread writes into job on this stack frame,
    // and after the join result is always set.
    pthread_join(thread, nullptr);
    return job;
}

int start(int argc, const char* const* argv, const std::function<void(shell::gtk::Builder&)>& adjust_shell)
{
    log::install_stdout_logging(log::colour_wanted(environment("NO_COLOR")));
    shell::gtk::route_library_logs();

    auto parsed = parse_args(argc, argv);
    if (auto* help = std::get_if<HelpRequest>(&parsed)) {
        std::fputs(help->text.c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }
    // Any parse outcome that is neither help nor Args falls back to fallback_args instead of
    // failing.
    const Args args = std::holds_alternative<Args>(parsed) ? std::get<Args>(parsed) : fallback_args();

    const auto saved = load_saved_settings();
    // The stored key is looked up beside the window's making; the core takes it when it comes.
    auto key_store = std::make_shared<KeyStore>();
    std::optional<PendingKey> pending_key;
    // The stored key is only looked up when settings_path yields a path.
    if (settings_path())
        pending_key = key_store->lookup();
    StartupOptions options = merge_startup_options(args, saved, std::nullopt);
    options.key_store = std::move(key_store);
    options.pending_key = std::move(pending_key);

    log::get(log::gui)->info("Starting Vexmoor GUI ({})", shell::gtk::name());

    auto job = build_context_on_thread(page_assets());
    if (!job)
        return fail(job.error());
    if (!job->result->has_value())
        return fail("the generated context failed during creation: " + job->result->error());

    shell::gtk::Builder builder;
    builder
        .setup(
            [options = std::move(options)](shell::App& app) mutable { setup_app(app, std::move(options)); })
        .invoke_handler(invoke_dispatch);
    // The adjustment runs after setup and the invoke handler are set, so it can add to them, and
    // before build, which consumes the context.
    if (adjust_shell)
        adjust_shell(builder);
    auto application = builder.build(std::move(**job->result));
    if (!application)
        return fail("error while running the shell application: " + application.error());
    return application->run();
}

} // namespace

// Exceptions from any step of start, including parsing and settings, end as exit code 101.
int run(int argc, const char* const* argv, const std::function<void(shell::gtk::Builder&)>& adjust_shell)
{
    try {
        return start(argc, argv, adjust_shell);
    } catch (const std::exception& error) {
        return fail(std::string("start-up failed: ") + error.what());
    }
}

} // namespace vexmoor::gui
