#include "CredentialStore.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include "GLibHolders.h"
#include "NoDestructor.h"

namespace platform {

namespace {

// Our own schema, so that our items never match another application's
// lookups and theirs never match ours.
const SecretSchema* passwordSchema() {
    static const SecretSchema schema = {
        RUVO_APP_ID ".Password",
        SECRET_SCHEMA_NONE,
        {
            {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
// Holds a secret value on its way to or from the store. The value form
// carries its length, so nothing depends on where a text ends.
using SecretHolder = std::unique_ptr<SecretValue, SecretValueUnref>;

// Every call is synchronous: libsecret runs its own main context for it, so
// it neither needs nor disturbs the application's main loop.
class SecretServiceStore final : public CredentialStore {
public:
    Lookup lookup(const std::string& name) override {
        GError* rawError = nullptr;
        SecretHolder secret(secret_password_lookup_binary_sync(passwordSchema(), nullptr, &rawError,
                                                               "name", name.c_str(), nullptr));
        const GErrorHolder error(rawError);
        if (error) {
            return {Status::Unavailable, std::nullopt};
        }
        if (!secret) {
            return {Status::NotFound, std::nullopt};
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(secret.get(), &length);
        return {Status::Found, std::string(bytes, length)};
    }

    bool store(const std::string& name, const std::string& value) override {
        GError* rawError = nullptr;
        const std::string label = std::string(RUVO_APP_NAME) + " " + name;
        SecretHolder secret(
            secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
        const gboolean stored = secret_password_store_binary_sync(
            passwordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr,
            &rawError, "name", name.c_str(), nullptr);
        const GErrorHolder error(rawError);
        return stored && !error;
    }

    bool remove(const std::string& name) override {
        GError* rawError = nullptr;
        secret_password_clear_sync(passwordSchema(), nullptr, &rawError, "name", name.c_str(),
                                   nullptr);
        const GErrorHolder error(rawError);
        return !error;
    }
};

}  // namespace

std::unique_ptr<CredentialStore> CredentialStore::createSecretService() {
    return std::make_unique<SecretServiceStore>();
}

}  // namespace platform
