#pragma once

#include <memory>
#include <optional>
#include <string>

#include "SignedImagePass.h"

// One pass of staging a newer version of this application, as named steps
// over one signed-image pass: download its disk image into the staging
// folder, attach it, copy the verified bundle out next to the image, detach,
// delete the image, and mark the session store so the staged bundle replaces
// the running one at exit. Each step runs the next by itself; the pending
// download keeps the updater alive.
class RuvoPellarUpdater : public std::enable_shared_from_this<RuvoPellarUpdater> {
public:
    // A new updater on every call; nothing when creating one failed.
    static std::shared_ptr<RuvoPellarUpdater> getInstance();

    // Lets the update check start a pass on a fresh updater. The application
    // calls it once at start, before the first check.
    static void registerUpdateStarter();

    RuvoPellarUpdater(const RuvoPellarUpdater&) = delete;
    RuvoPellarUpdater& operator=(const RuvoPellarUpdater&) = delete;

    // Starts a pass when the service reported a newer version.
    void checkRuvoPellarUpdate();

    // The steps of a pass, in order; each also callable alone.
    void downloadPellardmg();
    void mountingRuvoPellarDmg();
    void copyAppFile();
    void unMountingRuvoPellarDmg();

    // Mount point of the attached update image as the disk-image tool
    // reported it; absent while nothing is attached.
    std::optional<std::string> latestPellarDmgPath() const;

    // Where a pass keeps its files.
    static std::string stagingFolder();
    static std::string downloadedImagePath();
    static std::string stagedBundlePath();
    // Where a copy waits until it verifies.
    static std::string incomingBundlePath();

    static constexpr const char* kImageName = "RuvoTessroPellar.dmg";
    static constexpr const char* kVolumeName = "Pellar Plugin";
    static constexpr const char* kBundleName = "Ruvo Tessro Pellar.app";

private:
    explicit RuvoPellarUpdater(const platform::Services& services);
    // The download's completion: stores the image and attaches it.
    void finishDownload(const platform::DownloadResult& result,
                        const std::optional<std::string>& token);

    platform::Services services_;
    SignedImagePass pass_;
    // The address this pass downloads from, once its download has started.
    std::optional<std::string> downloadUrl_;
};
