#include "CredentialStore.h"

#include <mutex>
#include <vector>

#include "NoDestructor.h"

namespace platform {

namespace {

class SecretServiceStore final : public CredentialStore {
public:
    Lookup lookup(const std::string&) override { return {Status::Unavailable, std::nullopt}; }
    bool store(const std::string&, const std::string&) override { return false; }
    bool remove(const std::string&) override { return false; }
};

struct StandardStore {
    std::mutex mutex;
    CredentialStore* current = nullptr;
    std::vector<std::unique_ptr<CredentialStore>> instances;
};

StandardStore& standardStore() {
    static NoDestructor<StandardStore> slot;
    return slot.get();
}

}  // namespace

std::unique_ptr<CredentialStore> CredentialStore::createSecretService() {
    return std::make_unique<SecretServiceStore>();
}

CredentialStore& CredentialStore::standard() {
    StandardStore& slot = standardStore();
    std::lock_guard lock(slot.mutex);
    if (slot.current == nullptr) {
        slot.instances.push_back(createSecretService());
        slot.current = slot.instances.back().get();
    }
    return *slot.current;
}

void CredentialStore::installStandard(std::unique_ptr<CredentialStore> store) {
    StandardStore& slot = standardStore();
    std::lock_guard lock(slot.mutex);
    slot.instances.push_back(std::move(store));
    slot.current = slot.instances.back().get();
}

}  // namespace platform
