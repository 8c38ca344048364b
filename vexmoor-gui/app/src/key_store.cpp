#include "vexmoor/gui/key_store.hpp"

#include "vexmoor/rt/timer.hpp"
#include "vexmoor/rt/wake_up.hpp"
#include "vexmoor/utf8.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <libsecret/secret.h>
#include <memory>
#include <mutex>
#include <thread>

namespace vexmoor::gui {

namespace {

// One item per user: the Secret Service is the user's own, and these attributes name the entry.
constexpr const char* service_attribute = "service";
constexpr const char* service_value = "vexmoor-gui";
constexpr const char* user_attribute = "user";
constexpr const char* user_value = "api_key";

const SecretSchema* api_key_schema()
{
    static const SecretSchema schema = {
        "com.brenvolt.vexmoor",
        SECRET_SCHEMA_NONE,
        {
            {service_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {user_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The secret's bytes are kept whole (a key may hold any character, NUL included).
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

std::string store_error(const ErrorPtr& error)
{
    if (error && error->message && *error->message)
        return error->message;
    return "the Secret Service failed without saying why";
}

} // namespace

std::optional<std::string> read_stored_api_key()
{
    auto found = lookup_stored_api_key();
    return found ? std::move(*found) : std::nullopt;
}

KeyLookup lookup_stored_api_key()
{
    GError* raw_error = nullptr;
    const ValuePtr value(secret_password_lookup_binary_sync(api_key_schema(), nullptr, &raw_error,
                                                            service_attribute, service_value, user_attribute,
                                                            user_value, nullptr));
    const ErrorPtr error(raw_error);
    if (error)
        return std::unexpected(store_error(error));
    if (!value)
        return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string key(bytes, length);
    // Whatever wrote an unreadable entry, it is not a key this program can send or show.
    if (!is_valid_utf8(key))
        return std::nullopt;
    return key;
}

std::expected<void, std::string> store_api_key(const std::optional<std::string>& key)
{
    GError* raw_error = nullptr;
    if (key && !key->empty()) {
        const ValuePtr value(secret_value_new(key->data(), static_cast<gssize>(key->size()), "text/plain"));
        const gboolean stored = secret_password_store_binary_sync(
            api_key_schema(), SECRET_COLLECTION_DEFAULT, "Vexmoor API key", value.get(), nullptr, &raw_error,
            service_attribute, service_value, user_attribute, user_value, nullptr);
        const ErrorPtr error(raw_error);
        if (!stored || error)
            return std::unexpected(store_error(error));
        return {};
    }
    // False without an error means there was nothing to remove, which is what was asked.
    secret_password_clear_sync(api_key_schema(), nullptr, &raw_error, service_attribute, service_value,
                               user_attribute, user_value, nullptr);
    const ErrorPtr error(raw_error);
    if (error)
        return std::unexpected(store_error(error));
    return {};
}

namespace detail {

// Shared by the KeyStore and its thread, so that the thread may outlive the KeyStore while a call
// hangs.
class KeyStoreQueue {
public:
    void post(std::function<void()> job)
    {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wanted_.notify_one();
    }

    void close()
    {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            jobs_.clear();
        }
        wanted_.notify_one();
    }

    static void run(const std::shared_ptr<KeyStoreQueue>& queue)
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(queue->mutex_);
                queue->wanted_.wait(lock, [&] { return queue->closed_ || !queue->jobs_.empty(); });
                if (queue->closed_)
                    return;
                job = std::move(queue->jobs_.front());
                queue->jobs_.pop_front();
            }
            job();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable wanted_;
    std::deque<std::function<void()>> jobs_;
    bool closed_ = false;
};

// A call's answer, written by the store's thread and read by the task that waits for it, which
// may have given up on it by then.
template <class Result>
struct Answer {
    std::mutex mutex;
    std::optional<Result> result;
    rt::WakeUp wake;
    rt::Clock::time_point started = rt::Clock::now();
};

struct PendingAnswer : Answer<KeyLookup> {};

} // namespace detail

namespace {

template <class Result, class Call>
void post_call(detail::KeyStoreQueue& queue, const std::shared_ptr<detail::Answer<Result>>& answer, Call call)
{
    queue.post([answer, call = std::move(call)] {
        Result result = call();
        {
            std::lock_guard lock(answer->mutex);
            answer->result = std::move(result);
        }
        answer->wake.notify();
    });
}

// The answer, or none once `bound` from the call's start has passed.
template <class Result>
Awaitable<std::optional<Result>> wait_for(const std::shared_ptr<detail::Answer<Result>>& answer,
                                          rt::Clock::duration bound)
{
    const auto left = std::max(rt::Clock::duration::zero(), answer->started + bound - rt::Clock::now());
    const rt::Deadline deadline(co_await asio::this_coro::executor, left, answer->wake);
    for (;;) {
        {
            std::lock_guard lock(answer->mutex);
            if (answer->result)
                co_return std::move(*answer->result);
        }
        if (deadline.due())
            co_return std::nullopt;
        co_await answer->wake.wait();
    }
}

} // namespace

KeyStore::KeyStore() : queue_(std::make_shared<detail::KeyStoreQueue>())
{
    // Detached: a call that hangs at exit must not hold the process.
    std::thread([queue = queue_] { detail::KeyStoreQueue::run(queue); }).detach();
}

KeyStore::~KeyStore()
{
    queue_->close();
}

PendingKey KeyStore::lookup()
{
    auto answer = std::make_shared<detail::PendingAnswer>();
    post_call<KeyLookup>(*queue_, answer, [] { return lookup_stored_api_key(); });
    return PendingKey(std::move(answer));
}

Awaitable<std::optional<KeyLookup>> PendingKey::wait(std::chrono::milliseconds bound) const
{
    std::shared_ptr<detail::Answer<KeyLookup>> answer = answer_;
    co_return co_await wait_for(answer, bound);
}

Awaitable<std::expected<void, std::string>> KeyStore::store(std::optional<std::string> key,
                                                            std::chrono::seconds bound)
{
    using Result = std::expected<void, std::string>;
    auto answer = std::make_shared<detail::Answer<Result>>();
    post_call<Result>(*queue_, answer, [key = std::move(key)] { return store_api_key(key); });
    auto stored = co_await wait_for(answer, bound);
    if (!stored)
        co_return std::unexpected(
            fmt::format("the Secret Service did not answer within {} seconds", bound.count()));
    co_return std::move(*stored);
}

} // namespace vexmoor::gui
