#include "Preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "FileIo.h"
#include "Log.h"
#include "NoDestructor.h"
#include "Paths.h"
#include "PrivateFile.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kUserFileMode = 0600;
constexpr mode_t kUserFolderMode = 0700;
constexpr mode_t kSystemFileMode = 0644;
constexpr mode_t kSystemFolderMode = 0755;

// What a layer's file holds. A file that exists but cannot be read or does
// not hold a dictionary is `Unusable`: its values are ignored and it is kept
// aside before the layer is written again, so nothing in it is lost silently.
struct LayerFile {
    enum class State { Missing, Parsed, Unusable };
    State state = State::Missing;
    PlistDict values;
    std::string problem;
};

LayerFile unusable(std::string problem) {
    LayerFile file;
    file.state = LayerFile::State::Unusable;
    file.problem = std::move(problem);
    return file;
}

LayerFile parseLayerBytes(std::string_view bytes) {
    auto parsed = parsePropertyList(bytes);
    if (!parsed) {
        return unusable("it is not a property list");
    }
    auto* dict = parsed->get<PlistDict>();
    if (!dict) {
        return unusable("its root is not a dictionary");
    }
    LayerFile file;
    file.state = LayerFile::State::Parsed;
    file.values = std::move(*dict);
    return file;
}

// A file that is not there is simply missing; one that is there but cannot
// be opened makes the layer unusable.
LayerFile openFailure(int error, std::string problem) {
    return error == ENOENT ? LayerFile() : unusable(std::move(problem));
}

LayerFile readAndParse(int fd) {
    const auto bytes = readToEnd(fd);
    if (!bytes) {
        return unusable(bytes.error().text());
    }
    return parseLayerBytes(*bytes);
}

LayerFile readLayerFile(const fs::path& path) {
    if (path.empty()) {
        return {};
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        return openFailure(error, errorText(error));
    }
    return readAndParse(fd.get());
}

// Managed values override everything the user sets, so they count only when
// nobody but root can have written them: the file must be a regular file (not
// a link) owned by root and writable by no one else, in a folder of the same
// kind. The file is checked and read through the same descriptor, so it
// cannot be swapped between the check and the read.
LayerFile readManagedFile(const fs::path& path) {
    if (path.empty()) {
        return {};
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        return openFailure(error, error == ELOOP ? "it is a symbolic link" : errorText(error));
    }
    struct stat info {};
    struct stat folderInfo {};
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
    std::string problem;
    if (::fstat(fd.get(), &info) != 0) {
        problem = errorText(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = "it is not a regular file";
    } else if (info.st_uid != 0) {
        problem = "it is not owned by root";
    } else if ((info.st_mode & kWritableByOthers) != 0) {
        problem = "it is writable by group or others";
    } else if (::stat(folder.c_str(), &folderInfo) != 0) {
        problem = "its folder cannot be checked: " + errorText(errno);
    } else if (folderInfo.st_uid != 0) {
        problem = "its folder is not owned by root";
    } else if ((folderInfo.st_mode & kWritableByOthers) != 0) {
        problem = "its folder is writable by group or others";
    }
    if (!problem.empty()) {
        return unusable(std::move(problem));
    }
    return readAndParse(fd.get());
}

// "-DC" and "--verbose" name keys; "-1" and "-.5" are negative numbers, which
// only ever stand as values.
bool isKeyArgument(const std::string& argument) {
    if (argument.size() < 2 || argument.front() != '-') {
        return false;
    }
    const char first = argument[1];
    return !(first >= '0' && first <= '9') && first != '.';
}

PlistDict parseArguments(const std::vector<std::string>& arguments,
                         const std::vector<std::string>& keys) {
    // A value may itself begin with a dash (a token such as "-Xy9tok"); only
    // a key the application reads stops its predecessor from having one.
    const auto startsAPair = [&keys](const std::string& argument) {
        if (keys.empty()) {
            return isKeyArgument(argument);
        }
        return isKeyArgument(argument) &&
               std::find(keys.begin(), keys.end(), argument.substr(1)) != keys.end();
    };
    PlistDict values;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (!isKeyArgument(arguments[i])) {
            continue;
        }
        // A key directly followed by another key has no value; the second
        // key starts a pair of its own.
        if (i + 1 >= arguments.size() || startsAPair(arguments[i + 1])) {
            continue;
        }
        values.set(arguments[i].substr(1), PlistValue(arguments[i + 1]));
        ++i;
    }
    return values;
}

// Moves an unusable layer file out of the way under a name no earlier
// casualty holds, so repeated failures never overwrite a kept copy.
std::optional<fs::path> keepAside(const fs::path& path) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fs::path aside = path;
        aside += attempt == 0 ? ".corrupt" : ".corrupt." + std::to_string(attempt);
        // link() fails when the name is taken, which a plain rename would
        // silently replace.
        if (::link(path.c_str(), aside.c_str()) == 0) {
            if (::unlink(path.c_str()) != 0) {
                ::unlink(aside.c_str());
                return std::nullopt;
            }
            return aside;
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

PreferenceLayers PreferenceLayers::forDomain(const std::string& domain,
                                             std::vector<std::string> arguments) {
    PreferenceLayers layers;
    layers.managed = fs::path("/etc") / domain / "managed.plist";
    layers.arguments = std::move(arguments);
    layers.user = Paths::configHome() / (domain + ".plist");
    layers.system = fs::path("/etc/xdg") / (domain + ".plist");
    return layers;
}

Preferences::Preferences(PreferenceLayers layers) : layers_(std::move(layers)) {
    load();
}

std::unique_ptr<Preferences> Preferences::create(PreferenceLayers layers) {
    return std::unique_ptr<Preferences>(new Preferences(std::move(layers)));
}

void Preferences::load() {
    std::lock_guard lock(mutex_);
    LayerFile managed = readManagedFile(layers_.managed);
    if (managed.state == LayerFile::State::Unusable) {
        RUVO_LOG("%s : Ignoring the managed preferences %@: %@", layers_.managed.string(),
                 managed.problem);
    }
    managed_ = std::move(managed.values);
    arguments_ = parseArguments(layers_.arguments, layers_.argumentKeys);
    for (Level level : {Level::User, Level::System}) {
        LayerFile file = readLayerFile(pathFor(level));
        if (file.state == LayerFile::State::Unusable) {
            RUVO_LOG(
                "%s : Skipping the preferences %@: %@; it will be kept aside with the suffix "
                "\".corrupt\" before this layer is written again",
                pathFor(level).string(), file.problem);
        }
        layerFor(level).values = std::move(file.values);
    }
}

Preferences::Layer& Preferences::layerFor(Level level) {
    return level == Level::User ? user_ : system_;
}

const fs::path& Preferences::pathFor(Level level) const {
    return level == Level::User ? layers_.user : layers_.system;
}

std::optional<PlistValue> Preferences::objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    for (const PlistDict* layer : {&managed_, &arguments_, &user_.values, &system_.values}) {
        if (const PlistValue* value = layer->find(key)) {
            return *value;
        }
    }
    return std::nullopt;
}

std::optional<PlistValue> Preferences::objectForKey(const std::string& key, Level level) const {
    std::lock_guard lock(mutex_);
    const Layer& layer = level == Level::User ? user_ : system_;
    if (const PlistValue* value = layer.values.find(key)) {
        return *value;
    }
    return std::nullopt;
}

void Preferences::setValue(const std::string& key, std::optional<PlistValue> value, Level level) {
    std::lock_guard lock(mutex_);
    Layer& layer = layerFor(level);
    if (value) {
        layer.values.set(key, *value);
    } else {
        layer.values.erase(key);
    }
    for (auto& change : layer.pending) {
        if (change.first == key) {
            change.second = std::move(value);
            return;
        }
    }
    layer.pending.emplace_back(key, std::move(value));
}

bool Preferences::synchronize(Level level) {
    std::lock_guard lock(mutex_);
    Layer& layer = layerFor(level);
    const fs::path& path = pathFor(level);
    if (layer.pending.empty()) {
        return true;
    }
    if (path.empty()) {
        return false;
    }
    LayerFile current = readLayerFile(path);
    if (current.state == LayerFile::State::Unusable) {
        const auto aside = keepAside(path);
        if (!aside) {
            return false;
        }
        RUVO_LOG("%s : Kept the unreadable preferences %@ aside as %@", path.string(),
                 aside->string());
    }
    const std::string currentBytes = current.state == LayerFile::State::Parsed
                                         ? serializePropertyListXml(PlistValue(current.values))
                                         : std::string();
    PlistDict merged = std::move(current.values);
    for (const auto& [key, value] : layer.pending) {
        if (value) {
            merged.set(key, *value);
        } else {
            merged.erase(key);
        }
    }
    const std::string bytes = serializePropertyListXml(PlistValue(merged));
    if (bytes.empty()) {
        return false;
    }
    const bool user = level == Level::User;
    // Every launch writes the same configuration again. A file that already
    // holds exactly these values, with the mode its level gives it, stays as
    // it is: replacing it would only wait for the disk twice.
    struct stat info {};
    if (!currentBytes.empty() && currentBytes == bytes && ::stat(path.c_str(), &info) == 0 &&
        S_ISREG(info.st_mode) &&
        (info.st_mode & 07777) == (user ? kUserFileMode : kSystemFileMode)) {
        layer.values = std::move(merged);
        layer.pending.clear();
        return true;
    }
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (!createFoldersWithMode(folder, user ? kUserFolderMode : kSystemFolderMode) ||
        !replaceFileAtomically(path, bytes, user ? kUserFileMode : kSystemFileMode)) {
        return false;
    }
    layer.values = std::move(merged);
    layer.pending.clear();
    return true;
}

}  // namespace platform
