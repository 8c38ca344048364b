#include "vexmoor/gui/key_store.hpp"

#include "vexmoor/utf8.hpp"

#include <libsecret/secret.h>
#include <memory>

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
    GError* raw_error = nullptr;
    const ValuePtr value(secret_password_lookup_binary_sync(api_key_schema(), nullptr, &raw_error,
                                                            service_attribute, service_value, user_attribute,
                                                            user_value, nullptr));
    const ErrorPtr error(raw_error);
    if (error || !value)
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

} // namespace vexmoor::gui
