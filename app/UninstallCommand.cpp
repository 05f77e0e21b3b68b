/*
 * Finds which installations exist, asks for confirmation, copies the bundled removal script to a
 * private folder and runs that copy once per part. The system-wide part goes first and its outcome
 * is only remembered; the user's part alone decides between success and failure. The web engine is
 * stopped between the two, and restarted only if the user's part fails. The paths, alerts, script
 * runner and engine hooks are all passed in, so the sequence itself holds no state of its own
 * between calls.
 */
#include "UninstallCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <glib.h>

#include "Alert.h"
#include "Bundle.h"
#include "FileIo.h"
#include "Paths.h"
#include "ScriptRunner.h"
#include "UninstallAlerts.h"
#include "Utils.h"

namespace {

namespace fs = std::filesystem;
using platform::AlertPresenter;
using platform::ScriptOutcome;
using UninstallAlerts::KeptBecause;

constexpr const char* kScriptResource = "uninstall_pellar.sh";
constexpr const char* kSkipKill = "--skip-kill";
constexpr const char* kSystemPart = "--system-only";
constexpr const char* kUserPart = "--user-only";

int show(AlertPresenter& alerts, const platform::Alert& alert) {
    return alerts.runModal(alert);
}

bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Compares the files themselves rather than the spelling of the paths, so a symbolic link to a
// place matches it. A lookup that fails counts as a different place and does not throw.
bool samePlace(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error);
}

// The script runs with administrator rights from this copy, so it goes into
// a fresh folder only this user can enter, as a file that did not exist
// before: nobody else can plant or swap it before it runs. The copy's path;
// a failure carries the system's error number.
platform::Result<fs::path> copyScript(const fs::path& resource, const fs::path& temporaryFolder) {
    const auto failed = [] {
        // errno is saved before anything else, since building the error text could change it. For
        // the same reason failed() has to be called directly after the call that failed.
        const int error = errno;
        return platform::Error(platform::errorText(error), error);
    };
    std::string folder = (temporaryFolder / "ruvo_uninstall_XXXXXX").string();
    // mkdtemp() overwrites the six X characters in the string itself, so `folder` must be a
    // modifiable string and holds the real name only from here on.
    if (::mkdtemp(folder.data()) == nullptr) {
        return failed();
    }
    fs::path copy = fs::path(folder) / ("ruvo_uninstall_" + std::to_string(::getpid()) + ".sh");

    struct stat existing {};
    // lstat() and unlink() act on a symbolic link itself, not on the file it points to.
    if (::lstat(copy.c_str(), &existing) == 0 && ::unlink(copy.c_str()) != 0) {
        return failed();
    }
    platform::UniqueFd source(::open(resource.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) {
        return failed();
    }
    const auto script = platform::readToEnd(source.get());
    if (!script) {
        return script.error();
    }
    // O_EXCL makes the open fail if the name already exists, and mode 0600 limits the file to its
    // owner. It gets no execute permission, so it has to be handed to a shell, as in the failure
    // alert's "/bin/bash" line.
    platform::UniqueFd file(
        ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
        return failed();
    }
    if (auto written = platform::writeAll(file.get(), *script); !written) {
        return written.error();
    }
    // Closed here, so a failure to write the last bytes is seen.
    if (::close(file.release()) != 0) {
        return failed();
    }
    return copy;
}

// The copy and the private folder made for it.
void removeCopy(const fs::path& copy) {
    std::error_code ignored;
    // The file goes first because fs::remove() deletes a folder only when it is empty. Errors are
    // ignored: a leftover copy does not change the outcome of the uninstall.
    fs::remove(copy, ignored);
    fs::remove(copy.parent_path(), ignored);
}

// What stays of the system-wide installation after its part ran, if
// anything.
std::optional<UninstallAlerts::SystemWideKept> systemWideKept(const fs::path& location,
                                                              const ScriptOutcome& outcome) {
    UninstallAlerts::SystemWideKept kept;
    kept.location = location;
    // Success gives no value at all; each other result is translated into the reason the alert
    // will state. Only Failed reads the output, because only there did the script run and leave a
    // list.
    switch (outcome.result) {
        case ScriptOutcome::Result::Succeeded:
            return std::nullopt;
        case ScriptOutcome::Result::Cancelled:
            kept.reason = KeptBecause::RightsNotGiven;
            break;
        case ScriptOutcome::Result::Refused:
            kept.reason = KeptBecause::RightsRefused;
            break;
        case ScriptOutcome::Result::AuthorisationUnavailable:
            kept.reason = KeptBecause::RightsUnavailable;
            break;
        case ScriptOutcome::Result::Failed:
            kept.reason = KeptBecause::RemovalFailed;
            kept.detail = UninstallAlerts::stillPresent(outcome.output);
            break;
    }
    return kept;
}

}  // namespace

UninstallPaths UninstallPaths::standard() {
    UninstallPaths paths;
    paths.systemWideInstall = Utils::kDefaultPellarAppPath;
    paths.userInstall = platform::Paths::home() / "Applications" / RUVO_APP_NAME ".app";
    // Without a bundle both `script` and `runningBundle` stay absent, and run() then ends with the
    // script-missing alert if an installation is found and confirmed.
    if (const auto bundle = platform::Bundle::main()) {
        paths.script = bundle->resourcesPath() / kScriptResource;
        paths.runningBundle = bundle->path();
    }
    paths.temporaryFolder = g_get_tmp_dir();
    return paths;
}

bool UninstallCommand::run(const platform::Services& services, const UninstallPaths& paths,
                           const UninstallWebEngine& webEngine) {
    const bool systemWide = pathExists(paths.systemWideInstall);
    const bool user = pathExists(paths.userInstall);
    if (!systemWide && !user) {
        std::optional<fs::path> elsewhere = paths.runningBundle;
        if (elsewhere && (samePlace(*elsewhere, paths.systemWideInstall) ||
                          samePlace(*elsewhere, paths.userInstall))) {
            elsewhere.reset();
        }
        show(services.alerts,
             UninstallAlerts::notInstalled(paths.systemWideInstall, paths.userInstall, elsewhere));
        return false;
    }

    platform::ScriptRunner& runner = services.scripts;
    // The runner is asked only when there is a system-wide installation to remove.
    const bool asksForRights = systemWide && runner.asksForAdministratorRights();
    const int answer =
        show(services.alerts,
             UninstallAlerts::confirmation(
                 systemWide ? std::optional(paths.systemWideInstall) : std::nullopt,
                 user ? std::optional(paths.userInstall) : std::nullopt, asksForRights));
    // Nothing has been written or removed up to this point, so any answer but the first button
    // leaves the computer as it was.
    if (answer != AlertPresenter::kFirstButtonReturn) {
        return false;
    }

    std::error_code ignored;
    if (!paths.script || !fs::is_regular_file(*paths.script, ignored)) {
        show(services.alerts, UninstallAlerts::scriptMissing());
        return false;
    }
    const auto copied = copyScript(*paths.script, paths.temporaryFolder);
    if (!copied) {
        show(services.alerts,
             UninstallAlerts::preparationFailed(g_strerror(copied.error().errorNumber())));
        return false;
    }
    const fs::path& copy = *copied;

    // Stays empty both when there is no system-wide installation and when its part succeeded, so a
    // value always means that something was kept.
    std::optional<UninstallAlerts::SystemWideKept> kept;
    if (systemWide) {
        // Whatever the outcome, the flow continues: refused rights must not prevent the removal of
        // the user's own data.
        kept = systemWideKept(paths.systemWideInstall,
                              runner.runScript(copy, {kSkipKill, kSystemPart}, true));
    }

    // Stopped only now, so that the page stays up during the system-wide part. Either hook may be
    // unset, and calling an empty std::function would throw.
    if (webEngine.stop) {
        webEngine.stop();
    }
    // Runs even when `user` is false, because the user's data has to go as well when only the
    // system-wide installation exists.
    const ScriptOutcome userPart = runner.runScript(copy, {kSkipKill, kUserPart}, false);
    if (userPart.result != ScriptOutcome::Result::Succeeded) {
        // The application goes on running after a failure, so its page is brought back before the
        // alert blocks. The copy is not removed on this path, as the alert gives its path for
        // another run.
        if (webEngine.restart) {
            webEngine.restart();
        }
        show(services.alerts, UninstallAlerts::failure(userPart.output, copy, kept));
        return false;
    }

    removeCopy(copy);
    show(services.alerts,
         kept ? UninstallAlerts::systemWideKept(*kept) : UninstallAlerts::success());
    // Also returned when the system-wide installation was kept, since the user's part is gone and
    // the application should quit.
    return true;
}
