#include "CredentialStore.h"

#include <libsecret/secret.h>

#include <utility>

#include "NoDestructor.h"
#include "StandardInstance.h"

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

struct ErrorHolder {
    GError* error = nullptr;
    ErrorHolder() = default;
    ErrorHolder(const ErrorHolder&) = delete;
    ErrorHolder& operator=(const ErrorHolder&) = delete;
    ~ErrorHolder() {
        if (error != nullptr) {
            g_error_free(error);
        }
    }
};

// Holds a secret value on its way to or from the store. The value form
// carries its length, so nothing depends on where a text ends.
class SecretHolder {
public:
    explicit SecretHolder(SecretValue* adopted) : value_(adopted) {}
    SecretHolder(const SecretHolder&) = delete;
    SecretHolder& operator=(const SecretHolder&) = delete;
    ~SecretHolder() {
        if (value_ != nullptr) {
            secret_value_unref(value_);
        }
    }
    SecretValue* get() const { return value_; }

private:
    SecretValue* value_;
};

// Every call is synchronous: libsecret runs its own main context for it, so
// it neither needs nor disturbs the application's main loop.
class SecretServiceStore final : public CredentialStore {
public:
    Lookup lookup(const std::string& name) override {
        ErrorHolder failure;
        SecretHolder secret(secret_password_lookup_binary_sync(
            passwordSchema(), nullptr, &failure.error, "name", name.c_str(), nullptr));
        if (failure.error != nullptr) {
            return {Status::Unavailable, std::nullopt};
        }
        if (secret.get() == nullptr) {
            return {Status::NotFound, std::nullopt};
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(secret.get(), &length);
        return {Status::Found, std::string(bytes, length)};
    }

    bool store(const std::string& name, const std::string& value) override {
        ErrorHolder failure;
        const std::string label = std::string(RUVO_APP_NAME) + " " + name;
        SecretHolder secret(
            secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
        const gboolean stored = secret_password_store_binary_sync(
            passwordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr,
            &failure.error, "name", name.c_str(), nullptr);
        return stored && failure.error == nullptr;
    }

    bool remove(const std::string& name) override {
        ErrorHolder failure;
        secret_password_clear_sync(passwordSchema(), nullptr, &failure.error, "name", name.c_str(),
                                   nullptr);
        return failure.error == nullptr;
    }
};

StandardInstance<CredentialStore>& standardStore() {
    static NoDestructor<StandardInstance<CredentialStore>> slot(
        [] { return CredentialStore::createSecretService(); });
    return slot.get();
}

}  // namespace

std::unique_ptr<CredentialStore> CredentialStore::createSecretService() {
    return std::make_unique<SecretServiceStore>();
}

CredentialStore& CredentialStore::standard() {
    return standardStore().get();
}

void CredentialStore::installStandard(std::unique_ptr<CredentialStore> store) {
    standardStore().install(std::move(store));
}

}  // namespace platform
