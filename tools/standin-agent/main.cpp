// The stand-in of the remote-support agent for the test world. It reads what
// the application hands an agent (the join-details file, the proxy settings
// file and its launch arguments) and reports it, over HTTPS, to the web
// server that the join details name, so tests can see what an installed and
// launched agent would have found. A second start is forwarded over the
// session bus to the agent that already runs, as the real agent's is.

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Bundle.h"
#include "HttpClient.h"
#include "Log.h"
#include "Paths.h"
#include "PrivateFile.h"
#include "PropertyList.h"

namespace StandinAgent {

// The first line of the join-details file has to equal this in full; it affects only the
// well-formed flag, not whether the parameters are read.
constexpr std::string_view kJoinDetailsHeader = "RUVO_MEETING_IND";
constexpr std::string_view kReportPath = "/api/standin/agent_report";
// How long the agent stays after its last start, so that a later start finds
// it running; RUVO_STANDIN_AGENT_LINGER_MS overrides it for tests.
constexpr guint kDefaultLingerMs = 30000;

// What one read of the join-details file yields. It owns copies of its strings, so it outlives the
// file content it was parsed from.
struct JoinDetails {
    std::string path;
    std::string mode;
    bool wellFormed = false;
    // The parameters of line 2 in their order, as written.
    std::vector<std::pair<std::string, std::string>> parameters;

    // Where a name occurs twice the first one wins, the same choice buildReport makes. A name
    // given without "=" yields an empty string, while an absent name yields nullopt.
    std::optional<std::string> value(std::string_view name) const {
        for (const auto& [key, text] : parameters) {
            if (key == name) {
                return text;
            }
        }
        return std::nullopt;
    }
};

// Permission bits as four octal digits: a file that only its owner may read and write gives
// "0600". A failed stat gives an empty string, so the report still goes out.
std::string modeText(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return "";
    }
    char text[8];
    // The mask drops the file-type bits and keeps set-uid, set-gid and sticky, so the largest
    // result is "7777", which fits the buffer with its terminator.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return text;
}

// "&key=v&webServerName=v&...&": the pairs between the "&"s, split at the
// first "=" of each, since the values are written without any escaping.
std::vector<std::pair<std::string, std::string>> parseParameters(std::string_view line) {
    std::vector<std::pair<std::string, std::string>> parameters;
    std::size_t start = 0;
    // The bound includes size() itself, where substr is still valid and returns an empty field.
    // For "&key=v&a=b=c&" (13 characters) the fields are "", "key=v", "a=b=c" and, at start 13, ""
    // again; start then becomes 14 and the loop ends. The empty fields are dropped, and "a=b=c"
    // becomes name "a" with value "b=c".
    while (start <= line.size()) {
        const auto end = std::min(line.find('&', start), line.size());
        const auto field = line.substr(start, end - start);
        if (!field.empty()) {
            // Without a "=" this is npos, so the first substr takes the whole field as the name
            // and the value stays empty.
            const auto equals = field.find('=');
            parameters.emplace_back(std::string(field.substr(0, equals)),
                                    equals == std::string_view::npos
                                        ? std::string()
                                        : std::string(field.substr(equals + 1)));
        }
        start = end + 1;
    }
    return parameters;
}

std::optional<JoinDetails> readJoinDetails() {
    JoinDetails details;
    details.path = platform::Paths::homeRelative(
        "/Library/Application Support/RuvoMeetingNative/ruvojoindetails.conf");
    const auto content = platform::readRegularFile(details.path);
    if (!content) {
        RUVO_LOG("%s : No join details at %@", details.path);
        return std::nullopt;
    }
    details.mode = modeText(details.path);
    const auto lineFeed = content->find('\n');
    // With no line feed the count is npos and the header is the whole content. Both views point
    // into content, which must stay alive until parseParameters has made its copies.
    const std::string_view header = std::string_view(*content).substr(0, lineFeed);
    const std::string_view line = lineFeed == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(*content).substr(lineFeed + 1);
    // Exactly one line feed is allowed, the one after the header, so a trailing newline makes the
    // file ill-formed. The length check keeps a lone "&" from counting as both the opening and the
    // closing one; "&&" passes and holds no parameters.
    details.wellFormed = header == kJoinDetailsHeader && lineFeed != std::string::npos &&
                         line.find('\n') == std::string_view::npos && line.size() >= 2 &&
                         line.front() == '&' && line.back() == '&';
    // Parsed even when the form is wrong, so that the report can show both the flag and whatever
    // parameters were found.
    details.parameters = parseParameters(line);
    return details;
}

// Tries each type in turn, since get returns null for a type the value does not hold. Arrays and
// dictionaries recurse; a value of any remaining type is passed on as its text.
nlohmann::json toJson(const platform::PlistValue& value) {
    if (const auto* flag = value.get<bool>()) {
        return *flag;
    }
    if (const auto* integer = value.get<std::int64_t>()) {
        return *integer;
    }
    if (const auto* real = value.get<double>()) {
        return *real;
    }
    if (const auto* text = value.get<std::string>()) {
        return *text;
    }
    if (const auto* array = value.get<platform::PlistArray>()) {
        auto json = nlohmann::json::array();
        for (const auto& item : *array) {
            json.push_back(toJson(item));
        }
        return json;
    }
    if (const auto* dict = value.get<platform::PlistDict>()) {
        auto json = nlohmann::json::object();
        for (std::size_t i = 0; i < dict->size(); ++i) {
            json[dict->keys()[i]] = toJson(dict->valueAt(i));
        }
        return json;
    }
    return value.toText();
}

// ConnectionSettings.plist as JSON, or null when there is none or it holds
// no dictionary.
nlohmann::json readProxySettings() {
    const auto path =
        (platform::Paths::libraryFolder() / "Logs/RuvoTessro/ConnectionSettings.plist").string();
    const auto content = platform::readRegularFile(path);
    if (!content) {
        RUVO_LOG("%s : No proxy settings at %@", path);
        return nullptr;
    }
    const auto parsed = platform::parsePropertyList(*content);
    if (!parsed || parsed->get<platform::PlistDict>() == nullptr) {
        RUVO_LOG("%s : The proxy settings at %@ are not a dictionary", path);
        return nullptr;
    }
    const auto& dict = *parsed->get<platform::PlistDict>();
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto* found = dict.find(key);
        return found != nullptr ? std::optional<std::string>(found->toText()) : std::nullopt;
    };
    RUVO_LOG("%s : Proxy %@ port %@ user %@ password %@", text("ProxyIpAddress"),
             text("ProxyServerPort"), text("UserName"), platform::redacted(text("Password")));
    // The whole dictionary is returned, not just the four entries logged above.
    return toJson(*parsed);
}

// Gathers what this start found. For a forwarded start the pid and the bundle are those of the
// agent already running, since the report is built there; the arguments are those of the new
// start.
nlohmann::json buildReport(const JoinDetails& details, const std::vector<std::string>& arguments,
                           bool forwarded) {
    auto parameters = nlohmann::json::object();
    for (const auto& [key, value] : details.parameters) {
        // Keeps the first of repeated names, so the report agrees with JoinDetails::value, which
        // picks the server.
        if (!parameters.contains(key)) {
            parameters[key] = value;
        }
    }
    const auto bundle = platform::Bundle::main();
    return {
        {"start", forwarded ? "forwarded" : "first"},
        {"pid", static_cast<long>(getpid())},
        {"bundle_path", bundle ? nlohmann::json(bundle->path().string()) : nullptr},
        {"bundle_version",
         bundle && bundle->shortVersion() ? nlohmann::json(*bundle->shortVersion()) : nullptr},
        {"arguments", arguments},
        {"join_details", parameters},
        {"join_file_mode", details.mode},
        {"join_file_well_formed", details.wellFormed},
        {"proxy_settings", readProxySettings()},
    };
}

// Blocks until the server has answered or the request has failed. Only status 200 counts as
// delivered; another 2xx status gives false as well.
bool sendReport(const std::string& webServerName, const nlohmann::json& report) {
    platform::HttpRequest request;
    request.url = "https://" + webServerName + std::string(kReportPath);
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    // Arguments and file values may hold bytes that are not UTF-8. By default dump throws on
    // those; with replace they become the replacement character and the report is still sent.
    request.body = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.timeout = std::chrono::seconds(20);
    const auto response = platform::makeCurlHttpClient()->send(request);
    if (response.error) {
        RUVO_LOG("%s : Report to %@ failed : %@", request.url, response.error->description());
        return false;
    }
    RUVO_LOG("%s : Reported to %@ : status %ld", request.url, response.status);
    return response.status == 200;
}

// One start of the agent, the first or a forwarded one; its exit status goes
// back to the start that asked.
int handleStart(const std::vector<std::string>& arguments, bool forwarded) {
    RUVO_LOG("%s : %@ start with %lu arguments", forwarded ? "Forwarded" : "First",
             static_cast<unsigned long>(arguments.size()));
    const auto details = readJoinDetails();
    if (!details) {
        return 1;
    }
    RUVO_LOG("%s : Join details (mode %@) : key=%@ webServerName=%@ DC=%@ pellar_token=%@",
             details->mode, platform::redacted(details->value("key")),
             details->value("webServerName"), details->value("DC"),
             platform::redacted(details->value("pellar_token")));
    const auto webServerName = details->value("webServerName");
    if (!webServerName || webServerName->empty()) {
        RUVO_LOG("%s : The join details name no web server; nothing to report to");
        return 1;
    }
    return sendReport(*webServerName, buildReport(*details, arguments, forwarded)) ? 0 : 1;
}

// State shared by the GLib callbacks, which get it as their data pointer. The application is
// borrowed from main, and lingerSource is 0 whenever no timer is pending.
struct Agent {
    GApplication* application = nullptr;
    guint lingerMs = kDefaultLingerMs;
    guint lingerSource = 0;
};

gboolean onLingerOver(gpointer data) {
    auto& agent = *static_cast<Agent*>(data);
    // Returning G_SOURCE_REMOVE destroys this timer, so its id is cleared first; otherwise main
    // would try to remove a source that no longer exists.
    agent.lingerSource = 0;
    RUVO_LOG("%s : No start for a while; leaving");
    g_application_release(agent.application);
    return G_SOURCE_REMOVE;
}

gboolean onStopSignal(gpointer data) {
    RUVO_LOG("%s : Stopped by a signal");
    g_application_quit(static_cast<Agent*>(data)->application);
    // The source stays installed because main removes it by id after the run loop ends.
    return G_SOURCE_CONTINUE;
}

// Runs in the agent that already runs, for its own start and for each forwarded one. The returned
// status becomes the exit status of the process that was started.
int onCommandLine(GApplication*, GApplicationCommandLine* commandLine, gpointer data) {
    auto& agent = *static_cast<Agent*>(data);
    int argc = 0;
    std::unique_ptr<gchar*, decltype(&g_strfreev)> argv(
        g_application_command_line_get_arguments(commandLine, &argc), &g_strfreev);
    std::vector<std::string> arguments;
    // Index 0 is the program name, which is not reported.
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv.get()[i]);
    }
    const int status =
        handleStart(arguments, g_application_command_line_get_is_remote(commandLine));
    // Each start replaces the pending timer instead of adding another. It is armed after
    // handleStart, so the time spent on the report does not shorten the linger.
    if (agent.lingerSource != 0) {
        g_source_remove(agent.lingerSource);
    }
    agent.lingerSource = g_timeout_add(agent.lingerMs, onLingerOver, &agent);
    return status;
}

// Emitted only in the process that becomes the primary instance. With no window to keep it alive,
// the application would end after its first command line without this hold. There is one hold for
// all starts, matched by the one release in onLingerOver.
void onStartup(GApplication* application, gpointer) {
    // Released when the agent has lingered long enough after its last start.
    g_application_hold(application);
}

guint lingerFromEnvironment() {
    const char* text = std::getenv("RUVO_STANDIN_AGENT_LINGER_MS");
    if (text == nullptr || *text == '\0') {
        return kDefaultLingerMs;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // The whole text must be a number from 1 to 3599999 milliseconds: "500" is taken, while "0",
    // "5s" and "3600000" fall back to the default.
    return *end == '\0' && value > 0 && value < 3600000 ? static_cast<guint>(value)
                                                        : kDefaultLingerMs;
}

// For the launch benchmark: the steady clock's reading as this process
// begins, appended as one line to the file RUVO_STANDIN_AGENT_MARK names.
void writeStartMark() {
    const char* path = std::getenv("RUVO_STANDIN_AGENT_MARK");
    if (path == nullptr || *path == '\0') {
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[32];
    // Seconds and nanoseconds join into one nanosecond count: 12 s and 5 ns give 12000000005.
    const int length =
        std::snprintf(line, sizeof line, "%lld\n",
                      static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    // Appending lets several starts leave their lines in one file. A file that can't be opened or
    // written is ignored, so the mark never stops a start.
    const int file = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (file >= 0) {
        [[maybe_unused]] const ssize_t written =
            ::write(file, line, static_cast<std::size_t>(length));
        ::close(file);
    }
}

}  // namespace StandinAgent

int main(int argc, char** argv) {
    using namespace StandinAgent;
    // Comes before any other work so that the reading is close to the process start. A start that
    // ends up forwarded writes its line too.
    writeStartMark();
    Agent agent;
    agent.lingerMs = lingerFromEnvironment();
    std::unique_ptr<GApplication, decltype(&g_object_unref)> application(
        g_application_new(RUVO_STANDIN_AGENT_ID, G_APPLICATION_HANDLES_COMMAND_LINE),
        &g_object_unref);
    agent.application = application.get();
    g_signal_connect(application.get(), "startup", G_CALLBACK(onStartup), &agent);
    g_signal_connect(application.get(), "command-line", G_CALLBACK(onCommandLine), &agent);
    const guint termSource = g_unix_signal_add(SIGTERM, onStopSignal, &agent);
    const guint intSource = g_unix_signal_add(SIGINT, onStopSignal, &agent);
    // In a second process this hands the command line to the running agent and returns the status
    // that comes back.
    const int status = g_application_run(application.get(), argc, argv);
    g_source_remove(termSource);
    g_source_remove(intSource);
    // After a stop signal the linger timer may still be pending, and it holds a pointer to the
    // local agent.
    if (agent.lingerSource != 0) {
        g_source_remove(agent.lingerSource);
    }
    return status;
}
