/*
 * Builds each uninstall alert as a value made of title, text, style and button labels, and shows
 * none of them; the caller presents what it gets back. No state is kept between calls. Two
 * functions read the removal script's output instead: failureDetail() condenses it for failure(),
 * and stillPresent() extracts the leftover entries, which travel in SystemWideKept::detail until
 * keptSentence() prints them. Both depend on exact English phrases in that output, so the script's
 * wording and the searches here have to change together.
 */
#include "UninstallAlerts.h"

#include <string_view>
#include <vector>

#include "Localization.h"

namespace UninstallAlerts {

namespace {

namespace fs = std::filesystem;
using platform::Alert;
using platform::fillPlaceholders;
using platform::localized;

// The name is joined at compile time, so RUVO_APP_NAME has to be a string literal. The text serves
// both notInstalled() and failureDetail().
constexpr const char* kNotInstalledText = RUVO_APP_NAME " is not installed on this computer.";
constexpr const char* kSystemWideLevel = "system-wide (all users)";
constexpr const char* kUserLevel = "current user only";
// Relative, because it is appended to an install location with the path operator; a leading slash
// would replace the location instead of extending it.
constexpr const char* kScriptInBundle = "Contents/Resources/uninstall_pellar.sh";

// The lines are views into `text`, so the string behind it must outlive the result. Empty lines
// are kept: "a\n\nb\n" gives "a", "", "b" and a final "", and an empty text gives one empty line.
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (true) {
        const auto end = text.find('\n');
        // Without a further newline `end` is npos and substr() takes all that is left, so the last
        // line is stored before the return below.
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return lines;
        }
        text.remove_prefix(end + 1);
    }
}

// An empty line counts as blank too, since the search finds nothing in it.
bool isBlank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

std::string installationLines(const fs::path& location, const char* level) {
    return "Install location: " + location.string() + "\nInstall level: " + level;
}

// The alerts' own texts beyond the fixed ones are shown in the customer's
// language; the fixed ones stay as they are written.
std::string reasonText(const SystemWideKept& kept) {
    switch (kept.reason) {
        // TRANSLATORS: completes "The installation for all users in <folder>
        // stays, because …".
        case KeptBecause::RightsNotGiven:
            return localized("administrator rights were not given");
        case KeptBecause::RightsRefused:
            return localized("this account may not use administrator rights for it");
        case KeptBecause::RightsUnavailable:
            return localized(
                "this computer has no service running that could ask for administrator rights");
        case KeptBecause::RemovalFailed:
            break;
    }
    // RemovalFailed leaves the switch to arrive here, so the function also returns a text for a
    // value outside the enumeration.
    return localized("removing it did not finish");
}

// `also`: the sentence follows another failure.
std::string keptSentence(const SystemWideKept& kept, bool also) {
    // The two variants are whole sentences with numbered placeholders, so a translation can put
    // the reason before the folder.
    std::string text = fillPlaceholders(
        also ? localized("The installation for all users in %1$s also stays, because %2$s.")
             : localized("The installation for all users in %1$s stays, because %2$s."),
        {kept.location.string(), reasonText(kept)});
    // The heading appears only when there are entries to put under it; the other reasons mean that
    // the removal never ran, so they have nothing to list.
    if (kept.reason == KeptBecause::RemovalFailed && !kept.detail.empty()) {
        text += "\n\n" + std::string(localized("Still present:")) + "\n" + kept.detail;
    }
    return text;
}

}  // namespace

Alert notInstalled(const fs::path& systemWideInstall, const fs::path& userInstall,
                   const std::optional<fs::path>& runningBundle) {
    const std::string checked =
        "Checked locations:\n• " + systemWideInstall.string() + "\n• " + userInstall.string();
    // Without a bundle path to name, the alert only lists the two places that were checked.
    // Otherwise it also says where this copy runs and that deleting its folder removes it.
    if (!runningBundle) {
        return {"No Installation Found",
                kNotInstalledText + std::string("\n\n") + checked,
                Alert::Style::Informational,
                {"OK"}};
    }
    return {"No Installation Found",
            fillPlaceholders(localized("This copy of %1$s runs from %2$s, which is not one of its "
                                       "install locations, so this command cannot remove it."),
                             {RUVO_APP_NAME, runningBundle->string()}) +
                "\n\n" + checked + "\n\n" + localized("To remove this copy, delete its folder."),
            Alert::Style::Informational,
            {"OK"}};
}

Alert confirmation(const std::optional<fs::path>& systemWideInstall,
                   const std::optional<fs::path>& userInstall, bool asksForRights) {
    std::string text = "This will completely remove " RUVO_APP_NAME
                       " from this computer, including all preferences and support files.\n\n";
    if (systemWideInstall && userInstall) {
        text += installationLines(*systemWideInstall, kSystemWideLevel) + "\n\n" +
                installationLines(*userInstall, kUserLevel) + "\n\n";
        // The note is added only when both installations are listed, because it contrasts the one
        // that needs rights with the user's own copy.
        if (asksForRights) {
            text += std::string(localized(
                        "Removing the installation for all users asks for administrator rights; "
                        "your own copy and data are removed either way.")) +
                    "\n\n";
        }
    } else if (systemWideInstall) {
        text += installationLines(*systemWideInstall, kSystemWideLevel) + "\n\n";
    } else if (userInstall) {
        text += installationLines(*userInstall, kUserLevel) + "\n\n";
    }
    text += "This action cannot be undone.";
    // "Uninstall" must stay the first button: the command goes ahead only on the first button's
    // answer and treats every other answer as a refusal.
    return {"Uninstall " RUVO_APP_NAME,
            std::move(text),
            Alert::Style::Critical,
            {"Uninstall", "Cancel"}};
}

Alert scriptMissing() {
    return {"Uninstall Error",
            "The uninstall script was not found inside the application bundle. The app may be "
            "corrupted.\n\nPlease reinstall or manually delete the app.",
            Alert::Style::Warning,
            {}};
}

Alert preparationFailed(const std::string& details) {
    return {"Uninstall Error",
            "Failed to prepare the uninstall script.\n\nDetails: " + details,
            Alert::Style::Warning,
            {}};
}

Alert success() {
    return {"Uninstall Complete",
            RUVO_APP_NAME " has been successfully removed from this computer.",
            Alert::Style::Informational,
            {"OK"}};
}

Alert systemWideKept(const SystemWideKept& kept) {
    // Names the script inside the installation that stayed, not the private copy, which the
    // command deletes before it shows this alert. The path is quoted in the text because a folder
    // name may contain spaces.
    const fs::path script = kept.location / kScriptInBundle;
    return {localized("Uninstall Incomplete"),
            fillPlaceholders(localized("%s has been removed from your account, with your "
                                       "preferences and support files."),
                             {RUVO_APP_NAME}) +
                "\n\n" + keptSentence(kept, false) + "\n\n" +
                localized("An administrator can remove it with:") + "\nsudo bash \"" +
                script.string() + "\" --system-only",
            Alert::Style::Warning,
            {}};
}

// The text tells the user to run `copy` again, so the caller must leave that file in place.
// `alsoKept` adds the system-wide installation's sentence when that part was not removed either.
Alert failure(const std::string& output, const fs::path& copy,
              const std::optional<SystemWideKept>& alsoKept) {
    std::string text = failureDetail(output);
    if (alsoKept) {
        text += "\n\n" + keptSentence(*alsoKept, true);
    }
    text += "\n\nYou can run this manually for diagnostics:\n/bin/bash " + copy.string() +
            " --skip-kill";
    return {"Uninstall Failed", std::move(text), Alert::Style::Warning, {}};
}

std::string failureDetail(const std::string& output) {
    // Tested first, so this phrase anywhere in the output replaces everything else the script
    // said.
    if (output.find("No installation found") != std::string::npos) {
        return kNotInstalledText;
    }
    if (output.empty()) {
        return "An unknown error occurred while starting uninstallation.";
    }
    std::string detail;
    for (const std::string_view line : linesOf(output)) {
        if (!isBlank(line) && line.find("=====") == std::string_view::npos) {
            // The newline goes before each kept line except the first, so none trails.
            // "=====\nA\n\n  B\n" becomes "A\n  B": the banner and blank lines go, the indentation
            // stays.
            if (!detail.empty()) {
                detail += '\n';
            }
            detail += line;
        }
    }
    return detail;
}

// Walks the lines with `listing` telling whether the current one belongs to the list.
// "Checking\nStill present:\n  /a\n  /b\nDone" gives "• /a\n• /b": the heading switches the
// listing on, the two indented lines are taken, and the unindented "Done" switches it off.
std::string stillPresent(const std::string& output) {
    std::string entries;
    bool listing = false;
    for (const std::string_view line : linesOf(output)) {
        // Only the end of the line is compared, so the script may put a prefix before the heading.
        // A later heading discards the entries gathered so far, and the last list wins.
        if (line.ends_with("Still present:")) {
            listing = true;
            entries.clear();
            continue;
        }
        if (!listing) {
            continue;
        }
        const auto start = line.find_first_not_of(" \t");
        // An entry must be indented. Text in the first column, a blank line or a banner ends the
        // list, while the entries already gathered are kept.
        if (start == 0 || start == std::string_view::npos ||
            line.find("=====") != std::string_view::npos) {
            listing = false;
            continue;
        }
        entries += (entries.empty() ? "• " : "\n• ") + std::string(line.substr(start));
    }
    return entries;
}

}  // namespace UninstallAlerts
