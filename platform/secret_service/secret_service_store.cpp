#include "platform/secret_service/secret_service_store.hpp"

#include <libsecret/secret.h>

namespace brantel_platform {
namespace {

using brantel_engine::Err;

// Items carry exactly the two attributes, with no schema name, as secret-tool writes them; so a
// lookup matches by attributes alone and a write replaces a row that another client made.
constexpr const SecretSchema* kNoSchema = nullptr;

// The two attributes of a row. The table borrows the strings it is given.
struct Attributes {
    std::string service;
    std::string account;
    GHashTable* table;

    Attributes(std::string_view s, std::string_view a)
        : service(s), account(a), table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), service.data());
        g_hash_table_insert(table, const_cast<char*>("account"), account.data());
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

// A failure of the Secret Service as a fixed status; never the not-found status.
SecretError failure(GError* error, const char* what) {
    SecretError e{secret_status::internal, what};
    if (error != nullptr) {
        if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
            e.status = secret_status::not_available;
            if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
                e.status = secret_status::user_canceled;
        } else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
            e.status = secret_status::interaction_not_allowed;
        }
        // The service's own message names no secret: it describes the bus or the collection.
        e.text += std::string(": ") + error->message;
        g_error_free(error);
    }
    return e;
}

// The shared connection to the Secret Service, or the failure to reach the bus.
brantel_engine::Result<SecretService*, SecretError> connect() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) return Err{failure(error, "cannot reach the Secret Service")};
    return service;
}

}  // namespace

brantel_engine::Result<std::string, SecretError> SecretServiceStore::read(
    std::string_view service, std::string_view account) {
    std::lock_guard guard(lock_);
    SecretService* ss = TRY(connect());
    const Attributes attrs(service, account);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(ss, kNoSchema, attrs.table, nullptr, &error);
    g_object_unref(ss);
    if (error != nullptr) return Err{failure(error, "cannot read the secret row")};
    if (value == nullptr) return Err{SecretError{secret_status::not_found, "no such secret row"}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes, length);
    secret_value_unref(value);
    return secret;
}

brantel_engine::Result<void, SecretError> SecretServiceStore::write(std::string_view service,
                                                                    std::string_view account,
                                                                    std::string_view secret) {
    std::lock_guard guard(lock_);
    SecretService* ss = TRY(connect());
    const Attributes attrs(service, account);
    const std::string label = attrs.service + " (" + attrs.account + ")";
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    // The service replaces an item with the same attributes in the same call.
    const gboolean stored =
        secret_service_store_sync(ss, kNoSchema, attrs.table, SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    g_object_unref(ss);
    if (!stored) return Err{failure(error, "cannot write the secret row")};
    return {};
}

brantel_engine::Result<void, SecretError> SecretServiceStore::remove(std::string_view service,
                                                                     std::string_view account) {
    std::lock_guard guard(lock_);
    SecretService* ss = TRY(connect());
    const Attributes attrs(service, account);
    GError* error = nullptr;
    const gboolean removed = secret_service_clear_sync(ss, kNoSchema, attrs.table, nullptr, &error);
    g_object_unref(ss);
    if (error != nullptr) return Err{failure(error, "cannot remove the secret row")};
    if (!removed) return Err{SecretError{secret_status::not_found, "no such secret row"}};
    return {};
}

}  // namespace brantel_platform
