// ruvo-codesign keygen --secret FILE --public FILE
// ruvo-codesign sign --key SECRETFILE BUNDLE
// ruvo-codesign verify --public FILE BUNDLE
// ruvo-codesign sign-volume --key SECRETFILE --volume-name NAME FOLDER
// ruvo-codesign verify-volume --public FILE MOUNTPOINT
//
// sign-volume writes the signed manifest of the folder's top-level items
// (VolumeManifest.h) into the folder, to be made into an image of that
// volume name; the bundles in it are signed first.

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BundleSignature.h"
#include "FileIo.h"
#include "VolumeManifest.h"
#include "VolumeName.h"

namespace {

using namespace platform::codesign;
using platform::errorText;
using platform::writeAll;

// Exit status for a command that was well formed but did not succeed, kept apart from kUsage so
// that a calling script can tell a failed signature check from a mistyped command line.
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// Upper bound on what readKeyFile takes in, so that naming a huge file by mistake cannot fill
// memory.
constexpr std::size_t kMaxKeyFileSize = 4096;

// Returns the exit status as well as printing, so that a caller can end with "return usage();".
int usage() {
    std::cerr << "usage: ruvo-codesign keygen --secret FILE --public FILE\n"
                 "       ruvo-codesign sign --key SECRETFILE BUNDLE\n"
                 "       ruvo-codesign verify --public FILE BUNDLE\n"
                 "       ruvo-codesign sign-volume --key SECRETFILE --volume-name NAME FOLDER\n"
                 "       ruvo-codesign verify-volume --public FILE MOUNTPOINT\n";
    return kUsage;
}

// The options named in `names` (each taking a value) and the positional
// arguments, or absent on an unknown or incomplete option.
struct Arguments {
    // Keyed by the option as typed, dashes included, such as "--key"; the commands look it up in
    // that form.
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
};

// Starts at index 2 because argv[1] is the command. For "sign --key k.txt App" with names
// {"--key"}, the result holds options {"--key": "k.txt"} and positional {"App"}. The number of
// positional arguments is left for each command to check.
std::optional<Arguments> parseArguments(int argc, char** argv,
                                        const std::vector<std::string_view>& names) {
    Arguments arguments;
    for (int i = 2; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Only a double dash marks an option, so a path that itself begins with "--" has to be
        // given as "./--name".
        if (!argument.starts_with("--")) {
            arguments.positional.emplace_back(argument);
            continue;
        }
        bool known = false;
        for (const std::string_view name : names) {
            known = known || argument == name;
        }
        // The bounds check must come before the ++i below, which steps onto the value; an option
        // in last place has none.
        if (!known || i + 1 >= argc) {
            return std::nullopt;
        }
        // The next argument is taken as the value whatever it looks like, and a repeated option
        // keeps its last value.
        arguments.options[std::string(argument)] = argv[++i];
    }
    // Every named option is required. The commands rely on this when they call options.at(), which
    // would throw for a missing key.
    for (const std::string_view name : names) {
        if (!arguments.options.contains(std::string(name))) {
            return std::nullopt;
        }
    }
    return arguments;
}

// Prints its own message on failure, so callers return without adding one. An empty file is no
// failure here: it yields an empty text, and judging that is left to the parser.
std::optional<std::string> readKeyFile(const std::string& path) {
    platform::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        std::cerr << "ruvo-codesign: " << path << ": " << errorText(errno) << "\n";
        return std::nullopt;
    }
    std::string text(kMaxKeyFileSize, '\0');
    const ssize_t count = read(file.get(), text.data(), text.size());
    if (count < 0) {
        std::cerr << "ruvo-codesign: " << path << ": " << errorText(errno) << "\n";
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(count));
    return text;
}

// Writes a new file; the secret one is made readable by its owner alone and
// never replaces an existing key.
bool writeNewFile(const std::string& path, const std::string& content, mode_t mode, bool replace) {
    // With O_EXCL the open fails if anything exists at the path, even a dangling link; with
    // O_TRUNC an existing file is emptied first. O_NOFOLLOW refuses a link as the last path
    // component in either case.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
    platform::UniqueFd file(open(path.c_str(), flags, mode));
    // The mode given to open is reduced by the umask and ignored for a file that already exists,
    // so it is set again here. Under umask 077, for example, 0644 would otherwise become 0600.
    if (!file.valid() || fchmod(file.get(), mode) != 0) {
        std::cerr << "ruvo-codesign: " << path << ": " << errorText(errno) << "\n";
        return false;
    }
    if (auto written = writeAll(file.get(), content); !written) {
        std::cerr << "ruvo-codesign: " << path << ": " << written.error().text() << "\n";
        return false;
    }
    // A disk error may surface only when the data is flushed, after the writes themselves have
    // succeeded.
    if (fsync(file.get()) != 0) {
        std::cerr << "ruvo-codesign: " << path << ": " << errorText(errno) << "\n";
        return false;
    }
    return true;
}

int keygen(const Arguments& arguments) {
    if (!arguments.positional.empty()) {
        return usage();
    }
    const std::optional<KeyPair> pair = generateKeyPair();
    if (!pair) {
        std::cerr << "ruvo-codesign: the signature library cannot start\n";
        return kFailed;
    }
    std::string secretText = secretKeyFileText(pair->secretKey);
    // The secret file goes first and && stops at its failure. If a secret key already exists at
    // that path, the public file is therefore not touched and still matches the old key.
    const bool written = writeNewFile(arguments.options.at("--secret"), secretText, 0600, false) &&
                         writeNewFile(arguments.options.at("--public"),
                                      publicKeyFileText(pair->publicKey), 0644, true);
    // Wiped before the result is looked at, so both outcomes pass through it. Unlike a plain
    // memset, sodium_memzero is not optimised away.
    sodium_memzero(secretText.data(), secretText.size());
    if (!written) {
        return kFailed;
    }
    // The public key alone goes to standard output, while errors go to standard error, so a script
    // can capture it directly.
    std::cout << hexText(pair->publicKey.data(), pair->publicKey.size()) << "\n";
    return 0;
}

std::optional<SecretKey> readSecretKey(const std::string& keyPath) {
    std::optional<std::string> keyText = readKeyFile(keyPath);
    if (!keyText) {
        return std::nullopt;
    }
    std::optional<SecretKey> key = parseSecretKeyFile(*keyText);
    // The file's text is cleared whether or not it parsed; from here on only the parsed key is
    // used.
    sodium_memzero(keyText->data(), keyText->size());
    if (!key) {
        std::cerr << "ruvo-codesign: " << keyPath << ": not a secret-key file\n";
    }
    return key;
}

std::optional<PublicKey> readPublicKey(const std::string& keyPath) {
    const std::optional<std::string> keyText = readKeyFile(keyPath);
    if (!keyText) {
        return std::nullopt;
    }
    std::optional<PublicKey> key = parsePublicKeyFile(*keyText);
    if (!key) {
        std::cerr << "ruvo-codesign: " << keyPath << ": not a public-key file\n";
    }
    return key;
}

int sign(const Arguments& arguments) {
    if (arguments.positional.size() != 1) {
        return usage();
    }
    const std::optional<SecretKey> key = readSecretKey(arguments.options.at("--key"));
    if (!key) {
        return kFailed;
    }
    const std::string& bundle = arguments.positional.front();
    if (const auto signedBundle = signBundle(bundle, *key); !signedBundle) {
        std::cerr << "ruvo-codesign: " << bundle << ": " << signedBundle.error().text() << "\n";
        return kFailed;
    }
    return 0;
}

// Checks the volume name before reading the secret key, so a bad name fails without the key being
// loaded. signVolumeFolder hands back the manifest and signature as texts, and this function
// writes them.
int signVolume(const Arguments& arguments) {
    if (arguments.positional.size() != 1) {
        return usage();
    }
    const std::string& volumeName = arguments.options.at("--volume-name");
    if (const auto named = platform::checkVolumeName(volumeName); !named) {
        std::cerr << "ruvo-codesign: " << named.error().text() << "\n";
        return kFailed;
    }
    const std::optional<SecretKey> key = readSecretKey(arguments.options.at("--key"));
    if (!key) {
        return kFailed;
    }
    const std::string& folder = arguments.positional.front();
    const auto files = signVolumeFolder(folder, volumeName, *key);
    if (!files) {
        std::cerr << "ruvo-codesign: " << folder << ": " << files.error().text() << "\n";
        return kFailed;
    }
    const std::string base = folder + "/";
    // Replacing is allowed here, unlike for a secret key, so that a folder can be signed again
    // after its content changes.
    if (!writeNewFile(base + std::string(kVolumeManifestFileName), files->manifest, 0644, true) ||
        !writeNewFile(base + std::string(kVolumeSignatureFileName), files->signature, 0644, true)) {
        return kFailed;
    }
    return 0;
}

int verifyVolume(const Arguments& arguments) {
    if (arguments.positional.size() != 1) {
        return usage();
    }
    const std::optional<PublicKey> key = readPublicKey(arguments.options.at("--public"));
    if (!key) {
        return kFailed;
    }
    const std::string& volume = arguments.positional.front();
    // A failed check and an unreadable key both end with status 1; only the line on standard error
    // tells them apart.
    const auto check = checkVolumeSignature(volume, *key);
    if (!check) {
        std::cerr << "ruvo-codesign: " << volume << ": " << check.error().text() << "\n";
        return kFailed;
    }
    std::cout << volume << ": valid\n";
    return 0;
}

int verify(const Arguments& arguments) {
    if (arguments.positional.size() != 1) {
        return usage();
    }
    const std::optional<PublicKey> key = readPublicKey(arguments.options.at("--public"));
    if (!key) {
        return kFailed;
    }
    const std::string& bundle = arguments.positional.front();
    const auto check = checkBundleSignature(bundle, *key);
    if (!check) {
        std::cerr << "ruvo-codesign: " << bundle << ": " << check.error().text() << "\n";
        return kFailed;
    }
    std::cout << bundle << ": valid\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string_view command = argv[1];
    std::optional<Arguments> arguments;
    // The assignment sits behind &&, so arguments are parsed only for the command that matched,
    // against that command's own options. If parsing fails, no later command name matches and
    // control falls through to usage() at the end.
    if (command == "keygen" && (arguments = parseArguments(argc, argv, {"--secret", "--public"}))) {
        return keygen(*arguments);
    }
    if (command == "sign" && (arguments = parseArguments(argc, argv, {"--key"}))) {
        return sign(*arguments);
    }
    if (command == "verify" && (arguments = parseArguments(argc, argv, {"--public"}))) {
        return verify(*arguments);
    }
    if (command == "sign-volume" &&
        (arguments = parseArguments(argc, argv, {"--key", "--volume-name"}))) {
        return signVolume(*arguments);
    }
    if (command == "verify-volume" && (arguments = parseArguments(argc, argv, {"--public"}))) {
        return verifyVolume(*arguments);
    }
    return usage();
}
