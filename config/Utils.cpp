/*
 * Turns the launch preferences into session values, asks the service for a custom domain, prepares
 * the working folders and, at exit, swaps a staged bundle in for the installed one. Values travel
 * between the routines through the SessionDetails store, so order matters: parseCommandLineArgs
 * fills in the token and web server that getCustomDomain reads, and findCurrentAppPath records the
 * path that getRuvoPellarAppVersion and the replacement use. prefetchCustomDomain may run ahead of
 * them; its answer waits in PrefetchedRequest until getCustomDomain asks for the same address.
 * Most routines catch and log their own exceptions, so a failure leaves the store as it was at
 * that point and start-up or exit goes on.
 */
#include "Utils.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Bundle.h"
#include "BundleReplacement.h"
#include "DataCentres.h"
#include "FileManager.h"
#include "HttpClient.h"
#include "Log.h"
#include "LogHandler.h"
#include "NoDestructor.h"
#include "Paths.h"
#include "Preferences.h"
#include "RequestLimits.h"
#include "ServiceAnswer.h"
#include "Services.h"
#include "SessionDetails.h"
#include "UrlEncoding.h"

namespace {

// Each of the three messages has one placeholder, filled with `routine`, so the line appears under
// the calling routine's name. A path that already exists is only logged, which makes repeated
// starts harmless to the folder's contents.
void createFolder(platform::FileManager& files, const std::string& suffix,
                  const char* alreadyPresent, const char* created, const char* failed,
                  std::string_view routine) {
    const std::string path = platform::Paths::homeRelative(suffix);
    if (files.fileExistsAtPath(path)) {
        platform::Log::write(platform::format(alreadyPresent, {routine}));
        return;
    }
    const auto made = files.createDirectoryAtPath(path, true);
    platform::Log::write(platform::format(made ? created : failed, {routine}));
}

// The custom domain goes into every later address as its host, so only a
// plain host name may take that place: anything with a "/", "@", ":" or a
// blank would change where those requests go.
bool isHostName(std::string_view text) {
    // DNS allows at most 253 characters for a written name and 63 for one label; the second limit
    // is checked per label below.
    if (text.empty() || text.size() > 253) {
        return false;
    }
    std::size_t labelStart = 0;
    // Takes one label per round: "eu.example" gives "eu", moves labelStart to 3, then gives
    // "example" and ends because no dot follows. A trailing dot sets labelStart to text.size(),
    // which substr accepts, and the empty label it returns is refused, as is the one in "a..b".
    while (true) {
        const std::size_t dot = text.find('.', labelStart);
        const std::string_view label = text.substr(
            labelStart, dot == std::string_view::npos ? std::string_view::npos : dot - labelStart);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        // The ranges are spelled out rather than left to isalnum, so the locale has no say and
        // bytes outside ASCII are refused. An internationalised name passes only in its "xn--"
        // form.
        for (const char c : label) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '-';
            if (!allowed) {
                return false;
            }
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        labelStart = dot + 1;
    }
}

// The service-domain answer's host, when the body is the expected JSON
// object; anything else leaves the web server alone.
std::optional<std::string> serviceDomainFrom(const nlohmann::json& representation) {
    if (!representation.is_object()) {
        return std::nullopt;
    }
    auto it = representation.find("service_domain");
    // The type check keeps get<std::string> from throwing on a null or a number. An empty string
    // does pass, and getCustomDomain turns it away.
    if (it == representation.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Shared by the request sent ahead and the one sent at start-up, because PrefetchedRequest::take
// compares the two addresses as text. Building either of them differently would make the early
// answer go unused. The result contains the token, so it must be redacted before it is logged.
std::string customDomainAddress(const std::optional<std::string>& webServerName,
                                const std::optional<std::string>& token) {
    return platform::percentEncodeQuery(platform::format(
        "https://%@/api/v2/service_domain?src=rs&pellar_token=%@", {webServerName, token}));
}

// Gives the same text as preferenceForKey but writes no log line. The two must convert values
// alike, or the address sent ahead would not match the later one.
std::optional<std::string> preferenceText(const platform::Preferences& preferences,
                                          const char* key) {
    const auto value = preferences.objectForKey(key);
    return value ? std::optional<std::string>(value->toText()) : std::nullopt;
}

// The custom-domain request sent ahead of start-up, until getCustomDomain
// takes its answer, once.
class PrefetchedRequest {
public:
    // The completion callback set in start captures `this`, so the instance has to stay alive for
    // as long as a request may still be answered; hence a NoDestructor and not a plain static.
    static PrefetchedRequest& shared() {
        static platform::NoDestructor<PrefetchedRequest> instance;
        return instance.get();
    }

    void start(platform::HttpClient& http, platform::HttpRequest request) {
        {
            // The lock covers only the state change and is released before sendAsync. The callback
            // takes the same non-recursive mutex, so a callback run on this thread would deadlock
            // if the lock were still held. Only the first call gets past the check.
            std::lock_guard lock(mutex_);
            if (state_ != State::Unused) {
                return;
            }
            state_ = State::Sent;
            // Copied here because the request is moved away below.
            url_ = request.url;
        }
        // An answer that arrives after take has given up is still stored, but nobody reads it,
        // since the state is Taken by then.
        http.sendAsync(std::move(request), [this](platform::HttpResponse response) {
            std::lock_guard lock(mutex_);
            response_ = std::move(response);
            arrived_.notify_all();
        });
    }

    // The answer to a request for `url` sent ahead, once it has come; absent
    // when none was sent for it, when it was taken already, or when it does
    // not come within `timeout`, which the request's own time-out makes
    // longer than it can take.
    std::optional<platform::HttpResponse> take(const std::string& url,
                                               std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        // A mismatch also ends in Taken, even when nothing was sent yet. A start that comes later
        // then sends nothing, as the caller of take is already making its own request.
        if (state_ != State::Sent || url_ != url) {
            state_ = State::Taken;
            return std::nullopt;
        }
        // Set before the wait, because wait_for releases the mutex while it sleeps; a second
        // caller then returns at once and does not compete for the one answer.
        state_ = State::Taken;
        // The predicate is tested first, so an answer that is already in costs no wait, and
        // spurious wake-ups go back to sleep. The result can be ignored: after a time-out
        // response_ is still empty and the exchange below returns absent.
        arrived_.wait_for(lock, timeout, [this] { return response_.has_value(); });
        return std::exchange(response_, std::nullopt);
    }

private:
    // Moves forward only: Unused to Sent to Taken, or straight from Unused to Taken. Nothing
    // resets it, so at most one request is sent ahead per process.
    enum class State { Unused, Sent, Taken };

    // Guards state_, url_ and response_, which the callback and the two public methods may touch
    // from different threads.
    std::mutex mutex_;
    std::condition_variable arrived_;
    State state_ = State::Unused;
    std::string url_;
    std::optional<platform::HttpResponse> response_;
};

}  // namespace

std::string Utils::preferencesDomain() {
    if (auto bundle = platform::Bundle::main()) {
        // An empty identifier counts as none, so the built-in one is used and the domain does not
        // end up blank.
        if (auto identifier = bundle->identifier(); identifier && !identifier->empty()) {
            return *identifier;
        }
    }
    return RUVO_APP_ID;
}

std::optional<std::string> Utils::preferenceForKey(const platform::Preferences& preferences,
                                                   const std::string& key) {
    auto value = preferences.objectForKey(key);
    if (!value) {
        RUVO_LOG("%s : Key '%@' not found in any defaults domain (managed/user/system)", key);
        return std::nullopt;
    }
    std::string text = value->toText();
    // Only the logged copy is redacted; the caller gets the full text. The token is the one key
    // treated this way, so a new key with a secret value has to be added to this condition.
    const std::optional<std::string> shown =
        key == kPellarTokenKey ? platform::redacted(text) : std::optional<std::string>(text);
    RUVO_LOG("%s : Key '%@' resolved via NSUserDefaults search list (managed/user/system): %@", key,
             shown);
    return text;
}

void Utils::syncPreferenceToAllLevels(platform::Preferences& preferences,
                                      const std::optional<std::string>& key,
                                      const std::optional<std::string>& value) {
    // An absent value means "leave alone", not "delete": what is stored at either level stays. An
    // empty string is present and does get written.
    if (!key || !value) {
        return;
    }
    preferences.setValue(*key, platform::PlistValue(*value), platform::Preferences::Level::User);
    preferences.setValue(*key, platform::PlistValue(*value), platform::Preferences::Level::System);
}

void Utils::syncConfigToAllLevels(platform::Preferences& preferences) {
    try {
        bool wroteSomething = false;
        for (const char* key :
             {kPellarTokenKey, kDataCentreKey, kPathForPellarKey, kWebServerKey}) {
            // The value comes from the whole search list, so one given only as a launch argument
            // or by management is written to the stored levels as well and is found there on later
            // starts.
            if (auto value = preferenceForKey(preferences, key)) {
                syncPreferenceToAllLevels(preferences, std::string(key), value);
                wroteSomething = true;
            }
        }
        if (wroteSomething) {
            // Flushed once after the loop, since syncPreferenceToAllLevels only sets values; with
            // no key found there is nothing to flush.
            preferences.synchronize(platform::Preferences::Level::User);
            // Without administrator rights this write fails; the user level
            // still holds the configuration.
            preferences.synchronize(platform::Preferences::Level::System);
            RUVO_LOG("%s : Config synced to both user-level and system-level preferences.");
        } else {
            RUVO_LOG("%s : No config values found to sync.");
        }
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

void Utils::parseCommandLineArgs(const platform::Services& services) {
    try {
        auto& session = SessionDetails::getInstance();
        // The store keeps this bare pointer, so the file manager must live as long as anything may
        // still ask the store for it.
        session.setDefaultRuvoDirectoryManager(&services.files);
        session.setRuvoPellarNativeFolder(platform::Paths::homeRelative(kRuvoPellarNativeSuffix));
        RUVO_LOG("%s ******* Ruvo Tessro Pellar App Invoked By User.");

        // Here and below, a key without a preference leaves the store's value untouched.
        if (auto token = preferenceForKey(services.preferences, kPellarTokenKey)) {
            session.setPellarToken(token);
        }
        if (auto dc = preferenceForKey(services.preferences, kDataCentreKey)) {
            session.setPlistDcName(dc);
            session.setDcName(dc);
            // Replaces the name even when the lookup finds nothing: the absent result then clears
            // both web server fields.
            session.setWebServerName(findWebserverNameWithDCName(*dc));
            session.setPlistWebServerName(findWebserverNameWithDCName(*dc));
        }
        if (auto path = preferenceForKey(services.preferences, kPathForPellarKey)) {
            session.setPathForPellar(path);
        }
        RUVO_LOG(
            "%s : Arguments Read From Preferences => WebServerName : %@ , PellarToken : %@ , DC "
            "= %@",
            session.webServerName(), platform::redacted(session.pellarToken()), session.dcName());

        // Runs after the reads above, so the session already has its values even if writing them
        // back fails.
        syncConfigToAllLevels(services.preferences);
        // Has to precede getCustomDomain, which may overwrite webServerName and then compares the
        // new host with this saved one.
        session.setStaticWebServerName(session.webServerName());
        // Text, not a bool, and the value that stands when getCustomDomain is skipped or returns
        // early.
        session.setCustomDomainEnabled("false");

        const auto token = session.pellarToken();
        // The token is read back from the store, so one that was set there earlier counts even
        // when the preferences hold none.
        if (token && !token->empty()) {
            getCustomDomain(services);
        } else {
            RUVO_LOG("%s : Pellar Token is null, skipping getCustomDomain call.");
        }
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

void Utils::getCustomDomain(const platform::Services& services) {
    try {
        auto& session = SessionDetails::getInstance();
        RUVO_LOG("%s : ********************** Fetching Custom Domain for session");

        const auto token = session.pellarToken();
        const std::string url = customDomainAddress(session.webServerName(), token);
        // From here on `url` goes to the network and `shownUrl` to the log; the error texts below
        // are redacted too, as they may quote the address.
        const std::string shownUrl = platform::redactedWithin(url, token);
        RUVO_LOG("%s : Requesting URL : %@", shownUrl);

        platform::HttpRequest request;
        request.url = url;
        request.method = "GET";
        const RequestLimits limits = RequestLimits::current(services.preferences);
        limits.applyToServiceRequest(request);
        // Start-up waits here; the lines so far must be in the file even if
        // the process is ended while it does.
        platform::Log::flush();
        // The cast drops fractions of a second and the five seconds more than make up for that: a
        // limit of 20 s gives a wait of 25 s, one of 2500 ms a wait of 2 + 5 = 7 s. The request's
        // own limit therefore ends it first.
        auto prefetched = PrefetchedRequest::shared().take(
            url, std::chrono::duration_cast<std::chrono::seconds>(limits.serviceTimeLimit) +
                     std::chrono::seconds(5));
        // Sends a request, and blocks on it, only when no early answer was taken. Either way the
        // handling below is the same.
        const platform::HttpResponse response =
            prefetched ? std::move(*prefetched) : services.http.send(request);

        if (response.error) {
            RUVO_LOG("%s : Check Update failed : %@",
                     platform::redactedWithin(response.error->description(), token));
            // A failed request carries no body.
            RUVO_LOG("%s : Error in the HTTP Request(URL: %@) : %@", shownUrl,
                     platform::redactedWithin(response.error->localizedDescription, token));
        }
        RUVO_LOG("%s : Request Url URL : %@\n", shownUrl);
        RUVO_LOG("%s : Status code : %ld", response.status);
        // Any other status, a failed request's included, keeps the web server found from the
        // data-centre code and the "false" set by parseCommandLineArgs.
        if (response.status != 200) {
            return;
        }

        const auto body =
            ServiceAnswer::parse(platform::Log::routineName(__PRETTY_FUNCTION__), response.body);
        // Stays null when the body is no object or lacks the member; it is then logged as absent,
        // and serviceDomainFrom yields nothing.
        nlohmann::json representation;
        if (body.is_object()) {
            if (auto it = body.find("representation"); it != body.end()) {
                representation = *it;
            }
        }
        RUVO_LOG("%s : Response : %@",
                 representation.is_null() ? std::optional<std::string>()
                                          : std::optional<std::string>(platform::redactedWithin(
                                                ServiceAnswer::textForLog(representation), token)));

        const auto serviceDomain = serviceDomainFrom(representation);
        if (!serviceDomain || serviceDomain->empty()) {
            return;
        }
        if (!isHostName(*serviceDomain)) {
            RUVO_LOG("%s : Service domain is not a host name, keeping %@", session.webServerName());
            return;
        }
        session.setWebServerName(serviceDomain);
        const auto staticName = session.staticWebServerName();
        // Says whether the service's answer differs from the data centre's own host. With
        // "a.example" saved, the answer "a.example" gives "false" and "b.example" gives "true".
        // The comparison is exact, letter case included, and a missing saved name gives "true".
        session.setCustomDomainEnabled(staticName && *staticName == *serviceDomain ? "false"
                                                                                   : "true");
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

void Utils::prefetchCustomDomain(const platform::Services& services) {
    try {
        const auto token = preferenceText(services.preferences, Utils::kPellarTokenKey);
        const auto dc = preferenceText(services.preferences, Utils::kDataCentreKey);
        // Without a data-centre code the host could not be worked out here, and getCustomDomain
        // would ask under whatever name the store holds.
        if (!token || token->empty() || !dc) {
            return;
        }
        // As parseCommandLineArgs resolves it, without its log lines.
        const std::optional<std::string> webServerName = DataCentres::webServerForCode(*dc);
        platform::HttpRequest request;
        request.url = customDomainAddress(webServerName, token);
        request.method = "GET";
        // The same limits as in getCustomDomain, whose waiting time is derived from them.
        RequestLimits::current(services.preferences).applyToServiceRequest(request);
        // Returns without waiting for the answer; a second call changes nothing, as start accepts
        // only the first.
        PrefetchedRequest::shared().start(services.http, std::move(request));
    } catch (...) {
        // Nothing was sent; getCustomDomain sends the request itself.
    }
}

// __PRETTY_FUNCTION__ must be expanded here and not inside createFolder, or the log would name the
// helper instead of this routine.
void Utils::createRuvoMeetingNativeFolder(platform::FileManager& files) {
    try {
        createFolder(files, kRuvoMeetingNativeSuffix,
                     "%s Ruvo Meeting Native folder Already Present",
                     "%s Ruvo Meeting Native Folder Created...",
                     "%s Failed to Create Ruvo Meeting Native Folder...",
                     platform::Log::routineName(__PRETTY_FUNCTION__));
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

// The folder made here is the one parseCommandLineArgs stores as ruvoPellarNativeFolder, and so
// the one in which updatePellarIfNeeded looks for the staged bundle.
void Utils::createRuvoPellarNativeFolder(platform::FileManager& files) {
    try {
        createFolder(files, kRuvoPellarNativeSuffix, "%s Ruvo Pellar Native folder Already Present",
                     "%s Ruvo Pellar Native Folder Created...",
                     "%s Failed to Create Ruvo Pellar Native Folder...",
                     platform::Log::routineName(__PRETTY_FUNCTION__));
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

void Utils::createPellarDirectoriesWithLogHandler(LogHandler& logHandler,
                                                  platform::FileManager& files) {
    // Comes before the first log line so that the banner already goes through the handler. There
    // is no catch here: an exception from the handler reaches the caller.
    logHandler.createRuvoPellarLogFolder();
    RUVO_LOG("%s : ********************************************************* \n");
    RUVO_LOG("%s : ************* Ruvo Pellar App Started ************ \n");
    RUVO_LOG("%s : ********************************************************* \n");
    createRuvoMeetingNativeFolder(files);
    createRuvoPellarNativeFolder(files);
}

// An exception in the lookup becomes an absent result, so callers have a single "unknown" case to
// deal with.
std::optional<std::string> Utils::findWebserverNameWithDCName(const std::string& dcName) {
    try {
        return DataCentres::resolveWebServer(platform::Log::routineName(__PRETTY_FUNCTION__),
                                             dcName);
    } catch (...) {
        RUVO_LOG_PLAIN_EXCEPTION();
        return std::nullopt;
    }
}

void Utils::findCurrentAppPath() {
    try {
        const auto bundle = platform::Bundle::main();
        const std::optional<std::string> path =
            bundle ? std::optional<std::string>(bundle->path().string()) : std::nullopt;
        // Stored even when absent. The version then becomes "0" and pellarReplacementTarget falls
        // back to the default path.
        SessionDetails::getInstance().setPellarAppPath(path);
        RUVO_LOG("%s Ruvo Pellar App path : %@", path);
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

void Utils::getRuvoPellarAppVersion() {
    try {
        auto& session = SessionDetails::getInstance();
        const auto path = session.pellarAppPath();
        std::error_code error;
        // symlink_status does not follow links, so a dangling link still counts as present. With
        // an error code it does not throw, and a failure such as denied access reports a type
        // other than not_found, which also counts as present.
        if (path && std::filesystem::symlink_status(*path, error).type() !=
                        std::filesystem::file_type::not_found) {
            const auto bundle = platform::Bundle::atPath(*path);
            // A bundle that cannot be opened or has no version still goes through the formatter,
            // so the store receives text in either case.
            const std::string version =
                platform::format("%@", {bundle ? bundle->shortVersion() : std::nullopt});
            session.setLocalRuvoPellarAppVersion(version);
            RUVO_LOG("%s local Ruvo Tessro Pellar App version : %@", version);
        } else {
            RUVO_LOG(
                "%s : Ruvo Tessro Pellar app not found, Setting app version to zero ( default)");
            session.setLocalRuvoPellarAppVersion("0");
        }
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
}

namespace {

// Where the staged bundle lies: the staging folder joined with the bundle's
// name as one path component.
std::optional<std::string> stagedPellarBundle(const std::optional<std::string>& folder) {
    if (!folder) {
        return std::nullopt;
    }
    std::string path = *folder;
    // The folder suffix ends in "/", so "/data/x/" becomes "/data/x" before the name is joined
    // with a single slash. The size check also keeps back() off an empty string.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path + "/Ruvo Tessro Pellar.app";
}

}  // namespace

// Timed, so that the replacement at exit can stop waiting, and recursive, so that a thread already
// holding it can lock again. It is kept in a NoDestructor because it is still needed while the
// application quits.
std::recursive_timed_mutex& Utils::stagedBundleLock() {
    static platform::NoDestructor<std::recursive_timed_mutex> lock;
    return lock.get();
}

std::string Utils::pellarReplacementTarget() {
    const auto appPath = SessionDetails::getInstance().pellarAppPath();
    return appPath && !appPath->empty() ? *appPath : std::string(kDefaultPellarAppPath);
}

// Returns true silently; each refusal writes its line first, so callers need not log the reason
// again.
bool Utils::updatesItself(const std::string& routine, const std::string& consequence) {
    const std::string target = pellarReplacementTarget();
    switch (platform::replaceabilityOf(target)) {
        case platform::Replaceability::Replaceable:
            return true;
        case platform::Replaceability::PackageManaged:
            platform::Log::write(
                platform::format("%s : Updates of %@ come through the package manager: %@",
                                 {routine, target, consequence}));
            return false;
        case platform::Replaceability::NotReplaceableByUser:
            platform::Log::write(platform::format("%s : %@ cannot be replaced by this user: %@",
                                                  {routine, target, consequence}));
            return false;
    }
    // The switch has no default, which lets a compiler warn when an enumerator is added. A value
    // outside the cases counts as not replaceable.
    return false;
}

void Utils::updatePellarIfNeeded(platform::FileManager& files) {
    using Step = platform::ReplacementError::Step;
    // A pass that is still copying ends within seconds; one that hangs must
    // not keep the application from quitting.
    constexpr auto kPassWait = std::chrono::seconds(30);
    try {
        auto& session = SessionDetails::getInstance();
        // Deferred, so the cheap checks run before any waiting. The guard releases the mutex on
        // each way out of the try block, exceptions included.
        std::unique_lock staging(stagedBundleLock(), std::defer_lock);
        // Runs once; `break` serves as the common early exit, so the closing log line after the
        // try block is written whatever happens.
        do {
            if (!session.isAppReplaceFlag()) {
                RUVO_LOG("%s There is No Updated App downloaded from server.");
                break;
            }
            if (!updatesItself(platform::Log::routineName(__PRETTY_FUNCTION__),
                               "the installed app stays")) {
                break;
            }
            if (!staging.try_lock_for(kPassWait)) {
                RUVO_LOG("%s : An update pass is still copying; the installed app stays");
                break;
            }
            RUVO_LOG("%s Updated Pellar Downloaded from server and Initiate to Copy ");

            std::string target;
            // The same choice as pellarReplacementTarget, repeated to log the fallback. Both must
            // agree, because updatesItself judged that path and this one gets replaced.
            if (const auto appPath = session.pellarAppPath(); appPath && !appPath->empty()) {
                target = *appPath;
            } else {
                target = kDefaultPellarAppPath;
                RUVO_LOG("%s pellarAppPath not set, defaulting to %@", target);
            }
            RUVO_LOG("%s App will be updated at its current location: %@", target);

            const auto folder = session.ruvoPellarNativeFolder();
            const auto staged = stagedPellarBundle(folder);
            // Checked only once the lock is held; before that, a pass could still be rewriting the
            // staged bundle.
            if (!staged || !files.fileExistsAtPath(*staged)) {
                RUVO_LOG("%s There is No Updated Pellar App Present in %@", folder);
                break;
            }
            // The copy beside the target is what gets swapped in, so its
            // check is the staged bundle's check, made at the last moment.
            const auto replaced = platform::replaceBundle(*staged, target);
            if (!replaced) {
                const auto& failure = replaced.error();
                // Only a copy that fails verification costs the staged bundle its place, as trying
                // it again would fail the same way. After the other failures it stays in the
                // folder.
                if (failure.step == Step::VerifyCopy) {
                    RUVO_LOG("%s : Updated Pellar app does not verify : %@", failure.text());
                    // The removal is best effort: its result is dropped on purpose and the
                    // installed app stays either way.
                    files.removeItemAtPath(*staged).ignore();
                    RUVO_LOG("%s There is No Updated Pellar App Present in %@", folder);
                } else if (failure.step == Step::Swap) {
                    RUVO_LOG(
                        "%s Failed to Remove Existing old Pellar app (%@) in folder %@ "
                        "Error:  %@",
                        session.localRuvoPellarAppVersion(), target, failure.text());
                } else {
                    RUVO_LOG("%s Failed to copy Updated Pellar app to folder %@", target);
                    RUVO_LOG("%s : The %@ failed, the installed app stays : %@",
                             platform::describe(failure.step), failure.text());
                }
                break;
            }
            RUVO_LOG("%s Updated Pellar app Copied to %@", target);
            RUVO_LOG(
                "%s Set permissions on %@: owner read-write, everyone read, execute only "
                "where the bundle marks it, folders 0755, no setuid or setgid, nothing "
                "writable by group or others",
                target);
            // The new bundle is already in place here, so a leftover old one is only reported,
            // with its location, and does not undo the update.
            if (!replaced->oldBundleRemoval) {
                RUVO_LOG("%s Failed to Remove Existing old Pellar app (%@) in folder %@ Error:  %@",
                         session.localRuvoPellarAppVersion(), replaced->leftOldBundle.string(),
                         replaced->oldBundleRemoval.error().text());
            }
        } while (false);
    } catch (...) {
        RUVO_LOG_EXCEPTION();
    }
    RUVO_LOG("%s : ************************** Ruvo Pellar App terminated ******* \n\n");
}
