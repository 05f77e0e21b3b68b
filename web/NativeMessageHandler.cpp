/*
 * Carries out the messages that a web page sends to the application. handleMessageFromWebView is
 * the way in: it drops unknown names, then untrusted senders, and takes the branch for the name.
 * The branches share the preferences, and answer by having the delegate run a line of script. The
 * two messages that bring a session key write the proxy settings, fill SessionDetails and then
 * start the agent update, whose outcome arrives later through a callback. A join page's origin has
 * to be registered with trustJoinPageAddress before its messages count; the local pages need no
 * such step.
 */
#include "NativeMessageHandler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <variant>

#include "ApiHandler.h"
#include "BridgePayloads.h"
#include "JavaScriptString.h"
#include "JoinOutcome.h"
#include "Log.h"
#include "NetworkMonitor.h"
#include "NoDestructor.h"
#include "Preferences.h"
#include "ProxyPassword.h"
#include "ProxySettingsFile.h"
#include "ProxySettingsPane.h"
#include "RuvoAppUpgrader.h"
#include "SessionDetails.h"
#include "UnicodeText.h"
#include "Url.h"
#include "UrlOpener.h"
#include "WindowTitle.h"

namespace {

using nlohmann::json;
using platform::PlistValue;
using platform::Preferences;

constexpr std::string_view kRoutine = "handleMessageFromWebView(message:)";

void logLine(std::string_view text) {
    std::string line(kRoutine);
    line += " : ";
    line += text;
    platform::Log::printLine(line);
}

// Sets the value at user level without saving it, so the caller has to end with flush(). Handlers
// that store several values use this to save them all at once.
void writeValue(Preferences& preferences, const std::string& key, PlistValue value) {
    preferences.setValue(key, std::move(value), Preferences::Level::User);
}

void flush(Preferences& preferences) {
    preferences.synchronize(Preferences::Level::User);
}

// One value written and saved at once, for the messages that store only it.
void storeValue(Preferences& preferences, const std::string& key, PlistValue value) {
    writeValue(preferences, key, std::move(value));
    flush(preferences);
}

// A preference read as text: texts as they are, numbers and booleans in
// their text form ("123", "1"), anything else as absent.
std::optional<std::string> stringForKey(const Preferences& preferences, const std::string& key) {
    // Absent means that nothing is stored or that the value has no text form; a stored empty text
    // comes back as an empty text. Callers that treat the two alike add value_or themselves.
    const auto value = preferences.objectForKey(key);
    if (!value) {
        return std::nullopt;
    }
    if (const auto* text = value->get<std::string>()) {
        return *text;
    }
    // These tests ask which type is held, not what the value is: get gives a pointer, so a stored
    // 0 or false still passes and is turned into text.
    if (value->get<std::int64_t>() || value->get<double>() || value->get<bool>()) {
        return value->toText();
    }
    return std::nullopt;
}

// A stored value as the page reads it in JSON. Data and dates have no JSON
// form, nor do reals that are not finite.
std::optional<json> jsonFromPlist(const PlistValue& value, std::string& error) {
    // Handles one value and calls jsonFromPlist again for nested ones. All levels write to the
    // same error text, and the first failure ends the walk, so the text names the value that
    // stopped it.
    struct Visitor {
        std::string& error;
        std::optional<json> operator()(bool v) const { return json(v); }
        std::optional<json> operator()(std::int64_t v) const { return json(v); }
        std::optional<json> operator()(double v) const {
            // JSON has no notation for NaN or infinity, so the value is refused here with a
            // reason.
            if (!std::isfinite(v)) {
                error = "Invalid number value (NaN or infinity) in JSON write";
                return std::nullopt;
            }
            return json(v);
        }
        std::optional<json> operator()(const std::string& v) const { return json(v); }
        std::optional<json> operator()(const platform::PlistData&) const {
            error = "Invalid type in JSON write (data)";
            return std::nullopt;
        }
        std::optional<json> operator()(const platform::PlistDate&) const {
            error = "Invalid type in JSON write (date)";
            return std::nullopt;
        }
        // One item without a JSON form fails the whole array: [1, NaN] gives no result, not [1].
        // The page thus does not get a shortened list.
        std::optional<json> operator()(const platform::PlistArray& array) const {
            json out = json::array();
            for (const auto& item : array) {
                auto converted = jsonFromPlist(item, error);
                if (!converted) {
                    return std::nullopt;
                }
                out.push_back(std::move(*converted));
            }
            return out;
        }
        // Keys and values are matched by index. As with arrays, one value that cannot be converted
        // fails the whole dictionary.
        std::optional<json> operator()(const platform::PlistDict& dict) const {
            json out = json::object();
            for (std::size_t i = 0; i < dict.size(); ++i) {
                auto converted = jsonFromPlist(dict.valueAt(i), error);
                if (!converted) {
                    return std::nullopt;
                }
                out[dict.keys()[i]] = std::move(*converted);
            }
            return out;
        }
    };
    return std::visit(Visitor{error}, value.storage());
}

// The JSON text of an object reply: one entry per key, null where no
// preference is stored, after `complete` has added or changed entries.
// Absent, with `error` saying why, when a stored value has no JSON form.
std::optional<std::string> objectReplyArgument(const Preferences& preferences,
                                               std::initializer_list<const char*> keys,
                                               const std::function<void(json&)>& complete,
                                               std::string& error) {
    json dictionary = json::object();
    for (const char* key : keys) {
        const auto value = preferences.objectForKey(key);
        if (!value) {
            dictionary[key] = nullptr;
            continue;
        }
        auto converted = jsonFromPlist(*value, error);
        if (!converted) {
            return std::nullopt;
        }
        dictionary[key] = std::move(*converted);
    }
    // Runs once all the stored values are converted, so it finds an entry for each key, possibly
    // null, and can replace it. After a failed conversion it is not called at all.
    complete(dictionary);
    return compactJson(dictionary, &error);
}

// The update check's answer decides whether the agent updater runs. It
// arrives on the HTTP client's thread and touches only process-wide objects,
// never the bridge, so it is safe whatever happens to the bridge meanwhile.
void startAgentUpdate(ApiHandler& service, bool logRefusal) {
    // The callback captures the flag by value and nothing else. Capturing a reference to a local
    // would leave it dangling, since the answer can come after this function has returned.
    service.checkRuvoTessroUpdateWithCompletion([logRefusal](bool answered) {
        if (answered) {
            RuvoAppUpgrader::getInstance().ruvoAppUpdater();
            return;
        }
        if (logRefusal) {
            logLine("Unable to update Ruvo Tessro Agent");
        }
        // The failure is reported in either case; logRefusal decides only about the log line.
        JoinOutcome::failed(JoinFailure::ServiceUnreachable);
    });
}

// Callers measure differently: the request message counts the characters a user sees, while the
// join message counts the characters of a number written out in decimal.
bool isLengthOfSessionKey(std::size_t length) {
    return length == 9 || length == 10;
}

// Origins come from the page; keep a hostile one from breaking the log line.
std::string printable(std::string text) {
    for (char& c : text) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
        // there, compare below 0x20 and be replaced. With the cast it stays, while a line feed
        // (0x0A) becomes '?'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text;
}

// Puts only the origin in the log, not the full address the page was loaded from. Empty and
// unparsable addresses get fixed texts, so the log tells the two apart.
std::string originForLog(const std::string& senderUrl) {
    if (senderUrl.empty()) {
        return "(none)";
    }
    const auto url = platform::Url::parse(senderUrl);
    return url ? printable(url->origin()) : "(not an address)";
}

}  // namespace

NativeMessageHandler& NativeMessageHandler::shared() {
    static platform::NoDestructor<NativeMessageHandler> bridge(
        platform::applicationServices(), NetworkMonitor::shared(), ApiHandler::getInstance());
    return bridge.get();
}

const std::array<std::string_view, 18>& NativeMessageHandler::registeredMessageNames() {
    // handleMessageFromWebView checks names against this table first, so a new message needs an
    // entry here as well as a branch there. The size is part of the type: a surplus name does not
    // compile, but a missing one does and leaves an empty name at the end.
    static constexpr std::array<std::string_view, 18> names = {
        "getRRSessionDigest",       "sendRRSessionDigestToNative",
        "getCustomerDetails",       "sendCustomerDetailsToNative",
        "getProxyDetails",          "sendProxyDetailsToNative",
        "getActiveSessionKey",      "pellarLoaded",
        "sendRRSessionKeyToNative", "sendJoinDetailsToNative",
        "clearRRSessionDigest",     "sendJoinReportAbuseLinkToNative",
        "sendPellarTitleToNative",  "clearPellarDigest",
        "clearActiveSessionKey",    "openProxy",
        "consoleHandler",           "getSystemOs",
    };
    return names;
}

// The services structure is copied into the bridge, while the monitor and the service are kept as
// references.
NativeMessageHandler::NativeMessageHandler(
    const platform::Services& services, ReachabilityMonitor& monitor, ApiHandler& service,
    std::weak_ptr<NativeMessageHandlerDelegate> nativeMessageHandlerDelegate)
    : services_(services),
      monitor_(monitor),
      service_(service),
      nativeMessageHandlerDelegate_(std::move(nativeMessageHandlerDelegate)) {}

std::shared_ptr<NativeMessageHandlerDelegate> NativeMessageHandler::nativeMessageHandlerDelegate()
    const {
    // lock() tests and takes ownership in one step, so the delegate cannot go away between the
    // check and its use.
    return nativeMessageHandlerDelegate_.lock();
}

void NativeMessageHandler::setNativeMessageHandlerDelegate(
    std::weak_ptr<NativeMessageHandlerDelegate> delegate) {
    nativeMessageHandlerDelegate_ = std::move(delegate);
}

void NativeMessageHandler::trustJoinPageAddress(const std::string& address) {
    const auto url = platform::Url::parse(address);
    // An address that fails a condition is ignored without a log line. The path plays no part: a
    // page on host "h" with port 8443 adds ("h", 8443), which then covers every https page there.
    // Loading the same origin again changes nothing, as the set holds each pair once.
    if (url && url->scheme == "https" && !url->host.empty() && url->port) {
        trustedJoinPageOrigins_.emplace(url->host, *url->port);
    }
}

void NativeMessageHandler::setLocalPagesFolder(std::filesystem::path folder) {
    // Assigns into the existing object, so a reference obtained earlier from localPages() sees the
    // new folder too, and trust and loading stay in step.
    localPages_ = LocalPages(std::move(folder));
}

// The web view reports no frame for a script message, so the sender is taken
// to be the page in the main frame: the web view's address when the message
// arrives. That is exact for the join page and the local pages themselves.
// It leaves open a frame inside a trusted page (an advertisement, a widget
// from another origin): its messages carry the trusted page's address and
// are accepted. Only the join page's own content decides what it embeds.
bool NativeMessageHandler::isTrustedSender(const std::string& senderUrl) const {
    const auto url = platform::Url::parse(senderUrl);
    if (!url) {
        return false;
    }
    // An https address is decided here by host and port alone and does not go on to the local page
    // check. Both must match a recorded pair, so another port on a known host is refused.
    if (url->scheme == "https") {
        return url->port && trustedJoinPageOrigins_.count({url->host, *url->port}) > 0;
    }
    // Any other scheme has to yield a local path, and that path must be one of the two page files;
    // another file in the same folder is not enough.
    const auto path = url->localPath();
    return path && localPages_.holds(*path);
}

void NativeMessageHandler::reply(const std::string& script) const {
    // The shared pointer lives until the call returns, which keeps the delegate alive while it
    // runs the script.
    if (const auto delegate = nativeMessageHandlerDelegate()) {
        delegate->executeJavaScript(script);
    }
}

void NativeMessageHandler::updateWindowTitle(const std::string& title) const {
    if (const auto delegate = nativeMessageHandlerDelegate()) {
        delegate->updateWindowTitle(title);
    }
}

void NativeMessageHandler::handleMessageFromWebView(const BridgeMessage& message) {
    const auto& names = registeredMessageNames();
    // The name check comes before the trust check, so an unknown name leaves no trace in the log,
    // whoever sent it.
    if (std::find(names.begin(), names.end(), message.name) == names.end()) {
        return;
    }
    if (!isTrustedSender(message.senderUrl)) {
        // The name can go into the line as it stands because it has just matched the table. The
        // sender's address has had no such check, so its origin is cleaned and quoted.
        logLine("Dropped \"" + message.name + "\" from an untrusted sender: " +
                platform::quotedForLog(originForLog(message.senderUrl)));
        return;
    }

    const json& body = message.body;
    // Null when the body is not a string; the branches that need text then do nothing. The pointer
    // refers into message.body, so it is valid only as long as the message is.
    const std::string* text = body.is_string() ? body.get_ptr<const std::string*>() : nullptr;
    const std::string& name = message.name;
    if (name == "getRRSessionDigest") {
        getRRSessionDigest();
    } else if (name == "getCustomerDetails") {
        getCustomerDetails();
    } else if (name == "sendRRSessionDigestToNative") {
        if (text) {
            sendRRSessionDigestToNative(*text);
        }
    } else if (name == "sendCustomerDetailsToNative") {
        if (text) {
            sendCustomerDetailsToNative(*text);
        }
    } else if (name == "sendRRSessionKeyToNative") {
        if (text) {
            sendRRSessionKeyToNative(*text);
        }
    } else if (name == "sendJoinDetailsToNative") {
        if (text) {
            sendJoinDetailsToNative(*text);
        }
    } else if (name == "sendJoinReportAbuseLinkToNative") {
        if (text) {
            sendJoinReportAbuseLinkToNative(*text);
        }
    } else if (name == "pellarLoaded") {
        pellarLoaded();
    } else if (name == "clearRRSessionDigest") {
        // Clearing stores an empty text instead of removing the key, and the body is ignored. A
        // later getRRSessionDigest answers with an empty text, just as it does when nothing was
        // ever stored.
        storeValue(services_.preferences, "RRSessionDigest", std::string());
    } else if (name == "sendPellarTitleToNative") {
        // Takes the whole body, not the text, because a body that is not a string has a meaning of
        // its own here.
        sendPellarTitleToNative(body);
    } else if (name == "clearPellarDigest") {
        storeValue(services_.preferences, "PellarToken", std::string());
    } else if (name == "getProxyDetails") {
        getProxyDetails();
    } else if (name == "sendProxyDetailsToNative") {
        if (text) {
            sendProxyDetailsToNative(*text);
        }
    } else if (name == "getActiveSessionKey") {
        getActiveSessionKey();
    } else if (name == "clearActiveSessionKey") {
        storeValue(services_.preferences, "activeSessionKey", std::string());
    } else if (name == "openProxy") {
        openProxy();
    } else if (name == "getSystemOs") {
        getSystemOs();
    } else if (name == "consoleHandler") {
        if (text) {
            consoleHandler(*text);
        }
    }
}

void NativeMessageHandler::setupProxyDetails() {
    // Passes on the password held in memory, so that the settings file can be written even when no
    // credential store kept it. Storing new proxy details does not call this; the two handlers
    // that receive a session key do, before they start the agent update.
    writeConnectionSettings(services_.preferences, services_.credentials, proxyPasswordOfThisRun_);
}

// Copies the stored digest into SessionDetails and answers from there, so the session and the page
// get the same text. With nothing stored both get an empty text, and the page still receives a
// reply.
void NativeMessageHandler::getRRSessionDigest() {
    auto& session = SessionDetails::getInstance();
    session.setSessionDigest(
        stringForKey(services_.preferences, "RRSessionDigest").value_or(std::string()));
    reply(javaScriptCall("window.receiveRRSessionDigest",
                         javaScriptStringLiteral(session.sessionDigest().value_or(std::string()))));
}

void NativeMessageHandler::getCustomerDetails() {
    std::string error;
    const auto text = objectReplyArgument(
        services_.preferences, {"name", "company", "email", "language"},
        [](json& details) {
            const json& language = details["language"];
            // Null means never stored. The default goes into the reply only, not into the
            // preferences; a missing name, company or email stays null.
            if (language.is_null() ||
                (language.is_string() && language.get_ref<const std::string&>().empty())) {
                details["language"] = "en";
            }
        },
        error);
    // If a stored value has no JSON form, the page is still called, with an empty argument.
    reply(javaScriptCall("window.receiveCustomerDetails", text.value_or(std::string())));
}

void NativeMessageHandler::sendRRSessionDigestToNative(const std::string& digest) {
    storeValue(services_.preferences, "RRSessionDigest", digest);
}

void NativeMessageHandler::sendCustomerDetailsToNative(const std::string& json) {
    // Decoding comes before the first write, so a message that cannot be read leaves the stored
    // details untouched. The four values are then saved by a single flush.
    const auto details = decodeCustomerDetails(json);
    if (!details) {
        logLine("Customer Details Not Initialized.");
        return;
    }
    writeValue(services_.preferences, "name", details->name);
    writeValue(services_.preferences, "email", details->email);
    writeValue(services_.preferences, "company", details->company);
    writeValue(services_.preferences, "language", details->language);
    flush(services_.preferences);
}

void NativeMessageHandler::sendRRSessionKeyToNative(const std::string& sessionKey) {
    // Counts characters as the user sees them, not bytes, so text outside ASCII is not measured
    // too long. Nothing is stored or started when the count is neither 9 nor 10.
    if (!isLengthOfSessionKey(platform::userPerceivedCharacterCount(sessionKey))) {
        logLine("Invalid Session Key from Raise a Request Page");
        return;
    }
    // The settings file is written before the update is started, so it is in place when the
    // updater runs.
    setupProxyDetails();
    auto& session = SessionDetails::getInstance();
    session.setSessionKey(sessionKey);
    // Without a stored name the session keeps the one it had.
    if (auto customerName = stringForKey(services_.preferences, "name")) {
        session.setName(std::move(customerName));
    }
    startAgentUpdate(service_, false);
}

void NativeMessageHandler::sendJoinDetailsToNative(const std::string& json) {
    const auto join = decodeJoinSessionMessage(json);
    if (!join) {
        logLine(std::string(kRoutine) + " : Error Unable to decode the join details");
        return;
    }
    // Stored as a number, before the length is checked. A key of 12345678 has 8 digits, so no join
    // follows, yet getActiveSessionKey will still answer with it. stringForKey turns the number
    // back into text for that reply.
    storeValue(services_.preferences, "activeSessionKey", PlistValue(join->sessionKey));
    const std::string sessionKey = std::to_string(join->sessionKey);
    // The key passes through redacted() before it reaches the log, and the email is quoted because
    // it comes from the page.
    logLine("Details Shared for Joining a session - email: " + platform::quotedForLog(join->email) +
            ", sessionid: " + platform::redacted(sessionKey).value_or(std::string()));
    if (!isLengthOfSessionKey(sessionKey.size())) {
        logLine("Invalid Session Key from Join Page");
        return;
    }
    setupProxyDetails();
    auto& session = SessionDetails::getInstance();
    session.setSessionKey(sessionKey);
    session.setName(join->email);
    // With a dc the service is asked for the server name; without one the session takes the names
    // its plist holds, or empty texts if there are none. The else branch overwrites both names, so
    // those of an earlier join do not carry over.
    if (join->dc) {
        service_.findServerNameUsingDC(*join->dc);
    } else {
        session.setDcName(session.plistDcName().value_or(std::string()));
        session.setWebServerName(session.plistWebServerName().value_or(std::string()));
    }
    startAgentUpdate(service_, true);
}

void NativeMessageHandler::repeatJoin() {
    // The key is looked for in SessionDetails, not in the preferences, so a stored
    // activeSessionKey alone does not make a retry possible.
    if (!SessionDetails::getInstance().sessionKey()) {
        return;
    }
    // The last try may have left the agent removed or half in place.
    RuvoAppUpgrader::getInstance().ruvoAppVersionCheck();
    startAgentUpdate(service_, true);
}

// An address that does not parse, has another scheme or lacks a host is dropped without a log
// line. The line below is written only when the opener reports success.
void NativeMessageHandler::sendJoinReportAbuseLinkToNative(const std::string& address) {
    // Only web addresses leave the application: a page must not be able to
    // start whatever handles file:, or a custom scheme, on the user's desktop.
    const auto url = platform::Url::parse(address);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
        return;
    }
    if (services_.urlOpener.openUrl(address)) {
        platform::Log::printLine(std::string(kRoutine) +
                                 " Opened Report Abuse Page in the Default browser");
    }
}

void NativeMessageHandler::pellarLoaded() {
    monitor_.stopNetworkMonitoring();
}

void NativeMessageHandler::sendPellarTitleToNative(const nlohmann::json& body) {
    // A string, even an empty one, is stored and shown. With any other body nothing is stored, and
    // the title goes back to the stored one or the default.
    if (body.is_string()) {
        const auto& title = body.get_ref<const std::string&>();
        WindowTitle::store(services_.preferences, title);
        updateWindowTitle(title);
        return;
    }
    updateWindowTitle(WindowTitle::storedOrDefault(services_.preferences));
}

void NativeMessageHandler::getProxyDetails() {
    std::string error;
    const auto text = objectReplyArgument(
        services_.preferences, {"host", "port", "authRequired", "userName"},
        [this](json& details) {
            // A password held in memory comes first: it is there only because the last attempt to
            // store one failed, so whatever the store returns would be older.
            const auto password = proxyPasswordOfThisRun_
                                      ? proxyPasswordOfThisRun_
                                      : proxyPassword(services_.preferences, services_.credentials);
            details["password"] = password ? json(*password) : json(nullptr);
        },
        error);
    // The failure is logged, but the page is called all the same, with an empty argument.
    if (!text) {
        logLine("Unable to convert dictionary to JSON: " + error);
    }
    reply(javaScriptCall("window.receiveProxyDetails", text.value_or(std::string())));
}

void NativeMessageHandler::sendProxyDetailsToNative(const std::string& json) {
    const auto details = decodeProxyDetails(json);
    if (!details) {
        return;
    }
    writeValue(services_.preferences, "host", details->host);
    writeValue(services_.preferences, "port", PlistValue(details->port));
    writeValue(services_.preferences, "authRequired", PlistValue(details->authRequired));
    writeValue(services_.preferences, "userName", details->userName);
    // Once the store has the password, the copy in memory has to go. Suppose "A" could not be
    // stored and "B" later could: without the reset, getProxyDetails and the settings file would
    // go on using "A".
    if (storeProxyPassword(services_.preferences, services_.credentials, details->password)) {
        proxyPasswordOfThisRun_.reset();
    } else {
        proxyPasswordOfThisRun_ = details->password;
    }
    flush(services_.preferences);
}

void NativeMessageHandler::getActiveSessionKey() {
    const auto sessionKey = stringForKey(services_.preferences, "activeSessionKey");
    // Unlike the digest request, this one sends no reply when nothing is stored, so the page must
    // not wait for an answer. A cleared key is stored as an empty text and is still sent.
    if (!sessionKey) {
        logLine("No Session id is active.");
        return;
    }
    reply(javaScriptCall("window.receiveActiveSessionKey", javaScriptStringLiteral(*sessionKey)));
}

void NativeMessageHandler::openProxy() {
    // The page gets no answer either way, and a desktop without a settings
    // program is no fault of this run, so a failure stays silent.
    static_cast<void>(services_.proxyPane.open());
}

void NativeMessageHandler::getSystemOs() {
    reply("window.receiveSystemOs(\"mac\");");
}

void NativeMessageHandler::consoleHandler(const std::string& text) {
    // The page chooses this text, so it is quoted to set it apart from the application's own words
    // in the log.
    logLine("Console Message from WebView: " + platform::quotedForLog(text));
}
