#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform {

// The user's secure credential store: secrets kept by name, out of the plain
// preferences. There is no plain-text fallback; when no store answers,
// nothing is kept.
class CredentialStore {
public:
    enum class Status {
        Found,
        NotFound,
        // No store answered (no session bus, no Secret Service, a locked
        // collection that could not be unlocked).
        Unavailable,
    };
    struct Lookup {
        Status status = Status::NotFound;
        // Set only when `status` is Found; may be empty text.
        std::optional<std::string> value;
    };

    virtual ~CredentialStore() = default;

    virtual Lookup lookup(const std::string& name) = 0;
    // Replaces any secret stored under the name. False when it was not kept.
    virtual bool store(const std::string& name, const std::string& value) = 0;
    // True when nothing is stored under the name afterwards (also when there
    // was nothing to remove); false when the store could not be asked.
    virtual bool remove(const std::string& name) = 0;

    // The Secret Service on the session bus (libsecret), under this
    // application's own schema.
    static std::unique_ptr<CredentialStore> createSecretService();
};

}  // namespace platform
