/*
 * Checks how the process-wide set of services is installed and how a separate set borrows from it.
 * A set has to be complete to be installed, the first one installed stays, and a later set with
 * empty slots takes those services from it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "HttpClient.h"
#include "Services.h"
#include "TempFolder.h"

namespace {

// Answers each send with status 204, which lets the test recognise this client. The asynchronous
// calls do nothing and never run their callbacks.
class CannedClient final : public platform::HttpClient {
public:
    platform::HttpResponse send(const platform::HttpRequest&) override {
        return {204, "canned", {}, "x"};
    }
    void sendAsync(platform::HttpRequest, std::function<void(platform::HttpResponse)>) override {}
    void download(platform::HttpRequest, std::function<void(platform::DownloadResult)>) override {}
    void waitForPendingRequests() override {}
};

// A full desktop set whose preference files lie in the test's folder, away from the user's own.
platform::ServiceSet desktopSetIn(const TempFolder& temp) {
    return platform::makeDesktopServices(
        {temp / "managed.plist", {}, temp / "user.plist", temp / "system.plist"});
}

// One test, since the application's set is chosen once per process: the
// order of these steps is what is tested.
TEST(ApplicationServices, areInstalledOnceBeforeUseAndFillATestSetsEmptySlots) {
    TempFolder temp;
    platform::ServiceSet incomplete;
    incomplete.http = std::make_unique<CannedClient>();
    // The set has only a client. The refusal must leave nothing installed, or the next
    // installation would return false.
    EXPECT_THROW(platform::installApplicationServices(std::move(incomplete)),
                 std::invalid_argument);

    platform::ServiceSet installed = desktopSetIn(temp);
    installed.http = std::make_unique<CannedClient>();
    // Moving the set moves ownership but not the object, so this address still identifies the
    // preferences afterwards.
    platform::Preferences* preferences = installed.preferences.get();
    ASSERT_TRUE(platform::installApplicationServices(std::move(installed)));
    const platform::Services application = platform::applicationServices();
    EXPECT_EQ(application.http.send({}).status, 204);
    EXPECT_EQ(&application.preferences, preferences);

    EXPECT_FALSE(platform::installApplicationServices(desktopSetIn(temp)))
        << "a set in use is never replaced";
    EXPECT_EQ(&platform::applicationServices().preferences, preferences);

    platform::ServiceSet own;
    own.preferences = platform::Preferences::create({temp / "m", {}, temp / "u", temp / "s"});
    // Only preferences are set here, so the other services come from the installed set; that is
    // why this step comes last.
    const platform::Services mixed = own.services();
    EXPECT_EQ(&mixed.preferences, own.preferences.get());
    EXPECT_EQ(&mixed.http, &application.http);
    EXPECT_EQ(&mixed.signatures, &application.signatures);
}

}  // namespace
