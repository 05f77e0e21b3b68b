/*
 * Runs the secret store and the proxy password code built on it, against both a real keyring and
 * stores that cannot answer. The keyring tests share one store, which the fixture empties before
 * each body, since items in the keyring outlast a single test. The proxy password tests need
 * makePreferences first; they then look at the same password through the preferences object, the
 * store and the file on disk. Tests of a missing service either change the bus address in a new
 * process or switch a fake store to unavailable.
 */
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "CredentialStore.h"
#include "FakeCredentialStore.h"
#include "Files.h"
#include "FreshProcess.h"
#include "OutputCapture.h"
#include "Preferences.h"
#include "PropertyList.h"
#include "ProxyPassword.h"
#include "TempFolder.h"

namespace {

using platform::CredentialStore;
using platform::PlistValue;
using platform::Preferences;
using Status = CredentialStore::Status;

// The status is used as an index, so the names must stay in the order of the enumerators. The
// value is quoted so that an empty secret, shown as "", differs from no value at all.
std::string describe(const CredentialStore::Lookup& found) {
    const char* names[] = {"Found", "NotFound", "Unavailable"};
    return std::string(names[static_cast<int>(found.status)]) +
           (found.value ? " \"" + *found.value + "\"" : "");
}

// Status and value must both match. With the default, the value has to be absent, so a lookup that
// found an empty string does not pass for one that found nothing. A mismatch is reported without
// ending the caller.
void expectLookup(CredentialStore& store, const std::string& name, Status status,
                  std::optional<std::string> value = std::nullopt) {
    const auto found = store.lookup(name);
    EXPECT_TRUE(found.status == status && found.value == value) << name << ": " << describe(found);
}

class CredentialStoreTest : public ::testing::Test {
protected:
    // A test that uses preferences or layers.user must call this first; until then the pointer is
    // null and the paths are unset. All three layers lie in the temporary folder, so a test does
    // not read the machine's own settings.
    void makePreferences() {
        layers.managed = temp / "etc/managed/managed.plist";
        layers.user = temp / "home/.config/app.plist";
        layers.system = temp / "etc/xdg/app.plist";
        preferences = Preferences::create(layers);
    }

    // The legacy plain value as the user's preferences file holds it.
    std::optional<std::string> passwordInPreferencesFile() {
        // Reads the file itself, not the Preferences object, so a value that is gone from memory
        // but still on disk shows up. Unparsable content, a root that is no dictionary, a missing
        // key and a value that is no string all give nullopt.
        const auto parsed = platform::parsePropertyList(readWholeFile(layers.user));
        const auto* dict = parsed ? parsed->get<platform::PlistDict>() : nullptr;
        const auto* value = dict ? dict->find("password") : nullptr;
        const auto* text = value ? value->get<std::string>() : nullptr;
        return text ? std::optional<std::string>(*text) : std::nullopt;
    }

    // Declared first and so destroyed last: the preferences are gone before the folder that holds
    // their files.
    TempFolder temp;
    platform::PreferenceLayers layers;
    std::unique_ptr<Preferences> preferences;
};

// These need the private keyring that with-secret-service.sh starts, so they
// never touch the keyring of whoever runs the binary by hand.
class SecretServiceTest : public CredentialStoreTest {
protected:
    // GTEST_SKIP returns from SetUp, so without the flag the two removals are not reached and the
    // test body does not run either.
    void SetUp() override {
        const char* flag = std::getenv("RUVO_TEST_SECRET_SERVICE");
        if (flag == nullptr || std::string(flag) != "1") {
            GTEST_SKIP() << "runs only under tests/support/with-secret-service.sh";
        }
        // The keyring is shared by the tests of a run, so whatever an earlier test left under
        // these two names has to go.
        store.remove("password");
        store.remove("other");
    }

    // The reference below is bound by dereferencing this pointer, so this member has to stay
    // declared before it.
    std::unique_ptr<CredentialStore> created = CredentialStore::createSecretService();
    CredentialStore& store = *created;
};

// Stores twice under one name and expects the second value alone, then removes that name while the
// other keeps its item.
TEST_F(SecretServiceTest, keepsReplacesAndRemovesSecretsByName) {
    expectLookup(store, "password", Status::NotFound);
    ASSERT_TRUE(store.store("password", "first"));
    // The value holds a two-byte UTF-8 letter, a quote, a backslash and a line feed, which would
    // come back changed if quoting or encoding went wrong on the way.
    ASSERT_TRUE(store.store("password", "s\xc3\xa9\"cr\\et\nline"));
    // An empty secret is still a stored item: its lookup must say Found with "", not NotFound.
    ASSERT_TRUE(store.store("other", ""));
    expectLookup(store, "password", Status::Found, "s\xc3\xa9\"cr\\et\nline");
    expectLookup(store, "other", Status::Found, "");

    EXPECT_TRUE(store.remove("password"));
    EXPECT_TRUE(store.remove("password")) << "removing nothing still succeeds";
    expectLookup(store, "password", Status::NotFound);
    expectLookup(store, "other", Status::Found, "");
}

TEST_F(SecretServiceTest, keepsEveryByteOfASecret) {
    // The length is given because a plain literal would end at the NUL: 6 bytes of "before", 1 NUL
    // and 5 of "after" make 12.
    const std::string withNul("before\0after", 12);
    ASSERT_TRUE(store.store("password", withNul));
    expectLookup(store, "password", Status::Found, withNul);
}

TEST_F(SecretServiceTest, anotherApplicationsItemUnderTheSameNameIsNotOurs) {
    // Uses the same attribute and value as our item and differs in the schema name. With
    // SECRET_SCHEMA_NONE libsecret matches that name too, and this is what keeps the two items
    // apart. The entry with a null name ends the attribute list.
    static const SecretSchema foreign = {
        "org.example.Other.Password",
        SECRET_SCHEMA_NONE,
        {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    // The attributes are passed as name and value pairs in a variable argument list, which the
    // last nullptr ends.
    ASSERT_TRUE(secret_password_store_sync(&foreign, SECRET_COLLECTION_DEFAULT, "other app",
                                           "theirs", nullptr, nullptr, "name", "password",
                                           nullptr));
    expectLookup(store, "password", Status::NotFound);
    ASSERT_TRUE(store.store("password", "ours"));
    EXPECT_TRUE(store.remove("password"));
    // The lookup returns an allocated string that the caller must release with
    // secret_password_free. The assertion below leaves the test on null, when there is nothing to
    // release.
    gchar* theirs =
        secret_password_lookup_sync(&foreign, nullptr, nullptr, "name", "password", nullptr);
    ASSERT_NE(theirs, nullptr) << "removing ours left theirs";
    EXPECT_STREQ(theirs, "theirs");
    secret_password_free(theirs);
}

TEST_F(SecretServiceTest, aLegacyPlainPasswordMovesIntoTheKeyring) {
    makePreferences();
    preferences->setValue("password", PlistValue("legacy"), Preferences::Level::User);
    // Brings the plain value to the user's file before the move, so the later check of that file
    // tests a real removal.
    ASSERT_TRUE(preferences->synchronize(Preferences::Level::User));

    // Reading is what triggers the move: this one call returns the old value, puts it into the
    // store and takes it out of the file.
    EXPECT_EQ(proxyPassword(*preferences, store), "legacy");
    expectLookup(store, "password", Status::Found, "legacy");
    EXPECT_EQ(passwordInPreferencesFile(), std::nullopt);

    storeProxyPassword(*preferences, store, "newer");
    EXPECT_EQ(proxyPassword(*preferences, store), "newer");
}

// Without a session bus libsecret cannot reach any store. Each body runs in a
// new process, so the bus address is read afresh.
void withoutSessionBus(const std::function<void()>& body) {
    runInFreshProcess([&] {
        // The last argument makes setenv replace an address that is already set. The change stays
        // in the new process, so other tests keep their bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ruvo-test-bus", 1);
        body();
    });
}

// An unreachable service must be told apart from a missing item: lookup says Unavailable, not
// NotFound, and both store and remove report failure.
TEST_F(CredentialStoreTest, withoutAServiceNothingAnswers) {
    withoutSessionBus([] {
        // Created inside the body, so that its connection is made after the bus address has
        // changed.
        auto store = CredentialStore::createSecretService();
        expectLookup(*store, "password", Status::Unavailable);
        EXPECT_FALSE(store->store("password", "secret"));
        EXPECT_FALSE(store->remove("password"));
    });
}

TEST_F(CredentialStoreTest, withoutAServiceThePasswordIsNotKeptAnywhere) {
    makePreferences();
    FakeCredentialStore unavailable;
    unavailable.setAvailable(false);
    // Has to exist before the call below, whose message it collects. The comparison is with the
    // complete output, so a second line would fail too.
    OutputCapture output;
    EXPECT_FALSE(storeProxyPassword(*preferences, unavailable, "secret"));
    EXPECT_EQ(output.lines(),
              std::vector<std::string>{
                  "storeProxyPassword() : No secure credential store is available: the proxy "
                  "password is used in this run only and cannot be remembered for later "
                  "runs."});
    EXPECT_EQ(proxyPassword(*preferences, unavailable), std::nullopt);
    EXPECT_EQ(preferences->objectForKey("password"), std::nullopt);
    // Searches the raw text for the value itself, so the secret would be found under whatever key
    // it had been written.
    EXPECT_EQ(readWholeFile(layers.user).find("secret"), std::string::npos);
}

}  // namespace
