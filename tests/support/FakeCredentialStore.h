#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "CredentialStore.h"

// A credential store in memory, for tests that need no Secret Service. It can
// play a store that does not answer.
class FakeCredentialStore final : public platform::CredentialStore {
public:
    Lookup lookup(const std::string& name) override;
    bool store(const std::string& name, const std::string& value) override;
    bool remove(const std::string& name) override;

    void setAvailable(bool available);
    std::optional<std::string> secret(const std::string& name) const;

private:
    mutable std::mutex mutex_;
    bool available_ = true;
    std::map<std::string, std::string> secrets_;
};
