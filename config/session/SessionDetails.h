/*
 * Holds the session's text values, flags and file manager pointer in one store that components on
 * different threads can read and write. Text lives in AtomicText cells guarded by a mutex, flags
 * and the pointer in std::atomic members. Two macros generate the accessors by pasting names, so
 * each use needs a private member of the same name with a trailing underscore.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace platform {
class FileManager;
// Declared because the friend declaration below names this template.
template <class T>
class NoDestructor;
}  // namespace platform

// A text value that may be absent, read and written whole from any thread.
class AtomicText {
public:
    // Hands out a copy, so the caller's text stays valid and unchanged when another thread calls
    // set.
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::optional<std::string> value) {
        // The caller's copy was made before the lock is taken, so only a move happens under it.
        // Passing nullopt clears the value.
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    // Mutable because get is const and still has to lock.
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

// The process-wide store through which the components hand configuration and
// session values to each other. Each field is read and written atomically on
// its own; nothing locks across fields, so a reader of two fields may see
// values from different writers.
class SessionDetails {
public:
    using Text = std::optional<std::string>;

    // The one store, created on first use; never destroyed or reset.
    static SessionDetails& getInstance();

    // Callers must bind getInstance() to a reference; a plain `auto` would ask for a copy and not
    // compile.
    SessionDetails(const SessionDetails&) = delete;
    SessionDetails& operator=(const SessionDetails&) = delete;

// (dcName, DcName) expands to dcName() and setDcName(), both working on dcName_.
#define RUVO_SESSION_TEXT(field, Field) \
    Text field() const {                \
        return field##_.get();          \
    }                                   \
    void set##Field(Text value) {       \
        field##_.set(std::move(value)); \
    }
#define RUVO_SESSION_FLAG(field, Field) \
    bool field() const {                \
        return field##_.load();         \
    }                                   \
    void set##Field(bool value) {       \
        field##_.store(value);          \
    }

    RUVO_SESSION_TEXT(sessionKey, SessionKey)
    RUVO_SESSION_TEXT(name, Name)
    RUVO_SESSION_TEXT(webServerName, WebServerName)
    RUVO_SESSION_TEXT(dcName, DcName)
    RUVO_SESSION_TEXT(plistDcName, PlistDcName)
    RUVO_SESSION_TEXT(plistWebServerName, PlistWebServerName)
    RUVO_SESSION_TEXT(localRuvoAppVersion, LocalRuvoAppVersion)
    RUVO_SESSION_TEXT(localRuvoPellarAppVersion, LocalRuvoPellarAppVersion)
    RUVO_SESSION_TEXT(pellarAppPath, PellarAppPath)
    RUVO_SESSION_TEXT(customDomainEnabled, CustomDomainEnabled)
    RUVO_SESSION_TEXT(staticWebServerName, StaticWebServerName)
    RUVO_SESSION_TEXT(sessionDigest, SessionDigest)
    RUVO_SESSION_TEXT(pellarToken, PellarToken)
    RUVO_SESSION_TEXT(pathForPellar, PathForPellar)

    platform::FileManager* defaultRuvoDirectoryManager() const {
        return defaultRuvoDirectoryManager_.load();
    }
    // Only the pointer is stored, not ownership. getInstance sets the default manager first, and
    // parseCommandLineArgs replaces it with that of its services.
    void setDefaultRuvoDirectoryManager(platform::FileManager* manager) {
        defaultRuvoDirectoryManager_.store(manager);
    }

    RUVO_SESSION_TEXT(ruvoPellarNativeFolder, RuvoPellarNativeFolder)
    RUVO_SESSION_TEXT(pellarDownloadUrl, PellarDownloadUrl)
    RUVO_SESSION_FLAG(pellarUpdateNeeded, PellarUpdateNeeded)
    RUVO_SESSION_FLAG(isAppReplaceFlag, IsAppReplaceFlag)
    RUVO_SESSION_FLAG(isUpdateNeeded, IsUpdateNeeded)
    RUVO_SESSION_TEXT(cdnUrl, CdnUrl)
    RUVO_SESSION_FLAG(isCdnAvailable, IsCdnAvailable)

#undef RUVO_SESSION_TEXT
#undef RUVO_SESSION_FLAG

private:
    // Private, so only members and the befriended NoDestructor, which getInstance uses, can build
    // a store.
    SessionDetails() = default;
    template <class T>
    friend class platform::NoDestructor;

    AtomicText sessionKey_;
    AtomicText name_;
    AtomicText webServerName_;
    AtomicText dcName_;
    AtomicText plistDcName_;
    AtomicText plistWebServerName_;
    AtomicText localRuvoAppVersion_;
    AtomicText localRuvoPellarAppVersion_;
    AtomicText pellarAppPath_;
    AtomicText customDomainEnabled_;
    AtomicText staticWebServerName_;
    AtomicText sessionDigest_;
    AtomicText pellarToken_;
    AtomicText pathForPellar_;
    std::atomic<platform::FileManager*> defaultRuvoDirectoryManager_{nullptr};
    AtomicText ruvoPellarNativeFolder_;
    AtomicText pellarDownloadUrl_;
    std::atomic<bool> pellarUpdateNeeded_{false};
    // Starts false, so updatePellarIfNeeded replaces nothing unless the flag was set during this
    // run.
    std::atomic<bool> isAppReplaceFlag_{false};
    std::atomic<bool> isUpdateNeeded_{false};
    AtomicText cdnUrl_;
    std::atomic<bool> isCdnAvailable_{false};
};
