/*
 * Turns a folder tree into a list of folders, links and hashed files sorted by path, writes that
 * list as text, reads it back and compares two such lists. The walk goes depth first through open
 * descriptors and hands each regular file, with a reference to its list entry, to a pool of
 * hashing threads that fill in the digest. The entries may therefore be moved or read once the
 * pool has finished, not before. Writing, parsing and comparing share one order, ascending by path
 * bytes, and one escaping of names, so a given list has exactly one accepted text. Links are
 * judged separately, on the list alone, without touching the disk.
 */
#include "BundleManifest.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "FileIo.h"

namespace platform::codesign {

namespace {

// manifestText writes these bytes and parseManifest demands them exactly, so changing one makes
// every text written before unreadable. The hash it names is the one crypto_generichash computes
// in hashContent. The closing newline lets the first entry start right at kHeader.size().
constexpr std::string_view kHeader = "ruvo-codesign manifest 1\nhash blake2b-256\n";
// Large reads keep the hash, not the system calls, the cost of a big file.
constexpr std::size_t kReadSize = 1 << 20;
// Descriptors waiting for a hashing thread; bounds how many are open at once.
constexpr std::size_t kMaxQueuedFiles = 64;
// Each thread keeps its own buffer of kReadSize, so eight of them take 8 MiB.
constexpr unsigned kMaxHashThreads = 8;
// Deeper nesting than this is no real bundle, and each level holds a
// descriptor while the walk is below it.
constexpr int kMaxDepth = 128;
// Links followed while resolving one link's target; more means a loop.
constexpr int kMaxLinkExpansions = 40;

// An empty prefix stands for the root, which keeps a leading slash off the paths: "" and "a" give
// "a", then "a" and "b" give "a/b". isValidPath refuses paths that begin with a slash.
std::string joined(const std::string& prefix, std::string_view name) {
    return prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
}

// Hashes the content of an open file in one pass.
Status hashContent(int fd, Digest& digest, std::vector<unsigned char>& buffer) {
    // The hash has no key, and its length comes from the size of `digest`. `buffer` must not be
    // empty: a read of zero bytes returns 0, which the loop takes for the end of the file. The
    // digest is written after the last read, so a failure leaves it as it was. The error has no
    // path; record() adds it.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    for (;;) {
        const ssize_t count = read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error(errorText(errno), errno);
        }
        if (count == 0) {
            break;
        }
        crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(count));
    }
    crypto_generichash_final(&state, digest.data(), digest.size());
    return {};
}

// Hashes files on a few threads while the walk goes on opening the next ones.
// Where no thread can be started, the walking thread hashes each file itself.
class ContentHasher {
public:
    ContentHasher() {
        // hardware_concurrency() may return 0 when the count is unknown, and the clamp turns that
        // into one thread; 16 cores give 8.
        const unsigned threads =
            std::clamp(std::thread::hardware_concurrency(), 1U, kMaxHashThreads);
        try {
            for (unsigned i = 0; i < threads; ++i) {
                workers_.emplace_back([this] { run(); });
            }
        } catch (const std::system_error&) {
            // Fewer threads hash more each; with none the walker hashes inline.
        }
        if (workers_.empty()) {
            inlineBuffer_.resize(kReadSize);
        }
    }

    // Joins the threads on every way out, since destroying a std::thread that is still joinable
    // ends the process. After an explicit finish() this second call finds no workers and does
    // nothing more.
    ~ContentHasher() { finish().ignore(); }
    ContentHasher(const ContentHasher&) = delete;
    ContentHasher& operator=(const ContentHasher&) = delete;

    // `entry` must stay at its address until finish() returns, and the caller must leave it alone
    // meanwhile: a worker writes its digest and may read its path without holding the lock. Path
    // and other fields have to be set before the call.
    void add(UniqueFd file, ManifestEntry& entry) {
        if (workers_.empty()) {
            record(entry, hashContent(file.get(), entry.digest, inlineBuffer_));
            return;
        }
        std::unique_lock lock(mutex_);
        // Blocks the walk while 64 files wait, until a worker takes one. With 8 workers that makes
        // at most 72 files queued or being hashed.
        space_.wait(lock, [this] { return jobs_.size() < kMaxQueuedFiles; });
        jobs_.push_back(Job{std::move(file), &entry});
        ready_.notify_one();
    }

    // Waits for every file added so far; the first read failure, if any.
    Status finish() {
        {
            // The flag changes under the lock so that a worker cannot test it, miss the
            // notification that follows and then sleep forever, which would leave join() hanging.
            // No file may be added from here on: with workers_ cleared, add() would hash inline
            // with a buffer that was never sized.
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        ready_.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        workers_.clear();
        // The joins above also make the workers' digests visible to this thread. The failure stays
        // stored, so a repeated call reports it again.
        std::lock_guard lock(mutex_);
        if (failure_) {
            return *failure_;
        }
        return {};
    }

private:
    struct Job {
        UniqueFd file;
        ManifestEntry* entry;
    };

    // Body of each worker. It leaves when closing_ is set and the queue is empty, so files queued
    // before finish() are still hashed.
    void run() {
        std::vector<unsigned char> buffer(kReadSize);
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
                // Jobs left means work to do even while closing; an empty queue here can mean
                // nothing but closing_, because the wait lets no other case through.
                if (jobs_.empty()) {
                    return;
                }
                // The job is taken under the lock and hashed without it, so reads of different
                // files overlap.
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            space_.notify_one();
            record(*job.entry, hashContent(job.file.get(), job.entry->digest, buffer));
        }
    }

    // Takes the lock itself, so it must be called without mutex_ held. add() calls it before
    // locking and run() after releasing.
    void record(const ManifestEntry& entry, const Status& hashed) {
        if (hashed) {
            return;
        }
        std::lock_guard lock(mutex_);
        // Keeps the failure that came first in time. With several threads and several unreadable
        // files, which one is reported can differ from run to run.
        if (!failure_) {
            failure_ = hashed.error().within(entry.path + ": cannot be read");
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable space_;
    std::deque<Job> jobs_;
    bool closing_ = false;
    std::optional<Error> failure_;
    // Being empty doubles as the sign that add() hashes on the calling thread.
    std::vector<std::thread> workers_;
    std::vector<unsigned char> inlineBuffer_;
};

const char* kindOfSpecialFile(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "is a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "is a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "is a device";
    }
    return "is of an unknown kind";
}

// Every step opens relative to the folder's own descriptor with O_NOFOLLOW,
// so a link is recorded as a link and never entered, even one swapped in for a
// folder or file while the walk runs.
class BundleWalker {
public:
    // `entries` outlives `hasher`, whose threads write digests into it.
    BundleWalker(std::deque<ManifestEntry>& entries, ContentHasher& hasher, bool skipSignature)
        : entries_(entries), hasher_(hasher), skipSignature_(skipSignature) {}

    // `prefix` is the folder's path from the root, empty for the root itself, which gets no entry.
    // `depth` starts at 0, so level 128 is still listed and level 129 fails. The first failure
    // ends the whole walk.
    Status walk(int folderFd, const std::string& prefix, int depth) {
        if (depth > kMaxDepth) {
            return Error(prefix + ": folders nest too deeply");
        }
        const auto names = folderEntries(folderFd);
        if (!names) {
            return describeFailure(prefix, names.error().errorNumber());
        }
        for (const std::string& name : *names) {
            const std::string path = joined(prefix, name);
            // Compares the whole path from the root, so an item with the same last name elsewhere
            // is still recorded. isValidPath refuses the same path, which keeps scanned and parsed
            // lists in agreement.
            if (skipSignature_ && path == kSignatureFolder) {
                continue;
            }
            if (auto visited = visit(folderFd, name, path, depth); !visited) {
                return visited;
            }
        }
        return {};
    }

private:
    static Error describeFailure(const std::string& path, int error) {
        return Error::fromErrno((path.empty() ? std::string(".") : path) + ": cannot be read",
                                error);
    }

    Status visit(int folderFd, const std::string& name, const std::string& path, int depth) {
        struct stat info {};
        // Looks at the item itself, not at what a link points to. The result picks the branch; the
        // opens below guard against the item changing after this call.
        if (fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return describeFailure(path, errno);
        }
        if (S_ISLNK(info.st_mode)) {
            return visitLink(folderFd, name, path, info);
        }
        if (S_ISDIR(info.st_mode)) {
            UniqueFd folder(
                openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder.valid()) {
                return describeFailure(path, errno);
            }
            // The entry is added before going down, and `folder` stays open during the recursion
            // because the items below are opened relative to it.
            entries_.push_back(ManifestEntry{path, EntryKind::folder, false, {}, {}});
            return walk(folder.get(), path, depth + 1);
        }
        if (S_ISREG(info.st_mode)) {
            return visitFile(folderFd, name, path);
        }
        return Error(path + ": " + kindOfSpecialFile(info.st_mode));
    }

    Status visitLink(int folderFd, const std::string& name, const std::string& path,
                     const struct stat& info) {
        // Links report their target's length as their size; one byte more
        // tells a target that grew since from one that fits.
        std::string target(static_cast<std::size_t>(std::max<off_t>(info.st_size, 255)) + 1, '\0');
        // readlinkat adds no terminating zero and cuts a long target without an error, so a
        // completely filled buffer is the sign of a possible cut. A reported size of 10 gives a
        // buffer of 256 bytes, and a target of up to 255 fits.
        const ssize_t length = readlinkat(folderFd, name.c_str(), target.data(), target.size());
        if (length < 0) {
            return describeFailure(path, errno);
        }
        if (static_cast<std::size_t>(length) == target.size()) {
            return Error(path + ": changed while being read");
        }
        target.resize(static_cast<std::size_t>(length));
        entries_.push_back(ManifestEntry{path, EntryKind::link, false, {}, std::move(target)});
        return {};
    }

    Status visitFile(int folderFd, const std::string& name, const std::string& path) {
        // O_NONBLOCK: a FIFO swapped in after fstatat must not stall the open.
        UniqueFd file(openat(folderFd, name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file.valid()) {
            // With O_NOFOLLOW, ELOOP means that the name is now a link, though fstatat had just
            // seen a regular file.
            return errno == ELOOP ? Error(path + ": changed while being read")
                                  : describeFailure(path, errno);
        }
        struct stat info {};
        // Asks the descriptor, not the name, so the kind and mode checked belong to the very file
        // that gets hashed.
        if (fstat(file.get(), &info) != 0) {
            return describeFailure(path, errno);
        }
        if (!S_ISREG(info.st_mode)) {
            return Error(path + ": " + kindOfSpecialFile(info.st_mode));
        }
        // Only files: a setgid folder merely passes its group on, and many
        // parent folders hand that bit to every folder made below them.
        if ((info.st_mode & (S_ISUID | S_ISGID)) != 0) {
            return Error(path + ": has the setuid or setgid bit");
        }
        // The deque grows at its end without moving earlier entries, so the reference handed to
        // the hasher stays good while the walk adds more.
        ManifestEntry& entry = entries_.emplace_back();
        entry.path = path;
        entry.kind = EntryKind::file;
        // One execute bit of owner, group or others is enough: 0744 and 0755 both count as
        // executable. The remaining permission bits are not recorded, so a change from 0644 to
        // 0600 goes unnoticed in a comparison.
        entry.executable = (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
        hasher_.add(std::move(file), entry);
        return {};
    }

    std::deque<ManifestEntry>& entries_;
    ContentHasher& hasher_;
    bool skipSignature_;
};

// Covers the space and newline that separate fields and lines, the percent sign that starts an
// escape, and bytes outside printable ASCII. An escaped field thus cannot break the line format
// whatever bytes a name holds.
bool needsEscape(unsigned char byte) {
    return byte <= 0x20 || byte >= 0x7f || byte == '%';
}

}  // namespace

// "My App" becomes "My%20App" and "50%" becomes "50%25". The digits are upper case, and
// parseManifest depends on that single spelling when it compares texts.
std::string escapedField(std::string_view raw) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(raw.size());
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (needsEscape(byte)) {
            text += '%';
            text += kHexDigits[byte >> 4];
            text += kHexDigits[byte & 0xf];
        } else {
            text += c;
        }
    }
    return text;
}

// Returns nothing for a percent sign without two hex digits after it. It also takes lower-case
// digits and needless escapes such as "%41" for "A"; parseManifest refuses those later by writing
// the text again.
std::optional<std::string> unescapedField(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            raw += text[i];
            continue;
        }
        unsigned char byte = 0;
        std::size_t used = 0;
        // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%41"
        // has size 3 and passes.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        if (sodium_hex2bin(&byte, 1, text.data() + i + 1, 2, nullptr, &used, nullptr) != 0 ||
            used != 1) {
            return std::nullopt;
        }
        raw += static_cast<char>(byte);
        i += 2;
    }
    return raw;
}

namespace {

// Accepts relative paths whose components are plain names. "/a", "a//b" and "a/" fail on an empty
// component, "a/../b" on the dot-dot. A zero byte is refused because system calls would end the
// name there.
bool isValidPath(std::string_view path) {
    if (path.empty()) {
        return false;
    }
    if (path == kSignatureFolder || path.starts_with(std::string(kSignatureFolder) + "/")) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == ".." ||
            component.find('\0') != std::string_view::npos) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

// Empty fields are kept, so a doubled or trailing space raises the count and parseLine refuses the
// line. The last field works because substr() cuts an overlong count at the end of the line.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(' ', start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string_view::npos) {
            return fields;
        }
        start = end + 1;
    }
}

// The first field names the kind, and each kind demands its exact number of fields: 2 for a
// folder, 3 for a link, 4 for a file. Anything else gives nothing, with no hint of the reason.
std::optional<ManifestEntry> parseLine(std::string_view line) {
    const std::vector<std::string_view> fields = fieldsOf(line);
    ManifestEntry entry;
    if (fields.size() < 2) {
        return std::nullopt;
    }
    std::optional<std::string> path = unescapedField(fields[1]);
    if (!path || !isValidPath(*path)) {
        return std::nullopt;
    }
    entry.path = std::move(*path);
    if (fields[0] == "folder" && fields.size() == 2) {
        entry.kind = EntryKind::folder;
        return entry;
    }
    if (fields[0] == "link" && fields.size() == 3) {
        std::optional<std::string> target = unescapedField(fields[2]);
        if (!target || target->empty() || target->find('\0') != std::string::npos) {
            return std::nullopt;
        }
        entry.kind = EntryKind::link;
        entry.target = std::move(*target);
        return entry;
    }
    if (fields[0] == "file" && fields.size() == 4 && (fields[2] == "x" || fields[2] == "-")) {
        std::size_t used = 0;
        // The length is checked first, so a short digest cannot leave part of the array unset and
        // a long one is not cut. sodium_hex2bin also fails on a character that is not a hex digit.
        if (fields[3].size() != entry.digest.size() * 2 ||
            sodium_hex2bin(entry.digest.data(), entry.digest.size(), fields[3].data(),
                           fields[3].size(), nullptr, &used, nullptr) != 0 ||
            used != entry.digest.size()) {
            return std::nullopt;
        }
        entry.kind = EntryKind::file;
        entry.executable = fields[2] == "x";
        return entry;
    }
    return std::nullopt;
}

const char* kindName(EntryKind kind) {
    switch (kind) {
        case EntryKind::file:
            return "file";
        case EntryKind::folder:
            return "folder";
        case EntryKind::link:
            return "symbolic link";
    }
    return "entry";
}

// Empty components vanish, as they do for the kernel: "a//b/" gives "a" and "b", and an empty path
// gives none.
std::vector<std::string> componentsOf(std::string_view path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) {
            components.emplace_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return components;
}

std::string pathOf(const std::vector<std::string>& components) {
    std::string path;
    for (const std::string& component : components) {
        path = joined(path, component);
    }
    return path;
}

// Resolves a link's target the way the kernel would, but against the links
// of the manifest: a ".." after a link steps out of the link's target, not
// out of the link's name.
std::string linkProblem(const ManifestEntry& link,
                        const std::map<std::string, std::string>& links) {
    if (link.target.starts_with('/')) {
        return "link target is absolute";
    }
    // Resolution starts in the folder holding the link, so the link's own name is dropped. The
    // link's path must have at least one component for that.
    std::vector<std::string> resolved = componentsOf(link.path);
    resolved.pop_back();
    std::vector<std::string> pending = componentsOf(link.target);
    // Reversed so that the back is the next component, which makes `pending` a stack: a link met
    // on the way puts its target on top of what is left. Take "x" with target "d/..", where "d"
    // links to "p/q": "d" is replaced by "p" and "q", then ".." leads to "p", not to the root.
    std::reverse(pending.begin(), pending.end());
    int expansions = 0;
    while (!pending.empty()) {
        const std::string component = std::move(pending.back());
        pending.pop_back();
        if (component == ".") {
            continue;
        }
        if (component == "..") {
            // Fails at the moment of leaving the root, even if later components would lead back
            // in: "../App/x" from a link at the root is refused whatever the root folder is
            // called.
            if (resolved.empty()) {
                return "link target leads outside the bundle";
            }
            resolved.pop_back();
            continue;
        }
        resolved.push_back(component);
        const auto next = links.find(pathOf(resolved));
        // Not a link, so the component stands. Whether anything exists at that path is not
        // checked, and a dangling link inside the root passes.
        if (next == links.end()) {
            continue;
        }
        // A link "a" with target "a" would expand forever; it fails at the 41st expansion.
        if (++expansions > kMaxLinkExpansions) {
            return "link target loops";
        }
        if (next->second.starts_with('/')) {
            return "link target leads outside the bundle";
        }
        // The link's name gives way to its target, which is relative to the folder holding that
        // link, now the end of `resolved`.
        resolved.pop_back();
        std::vector<std::string> further = componentsOf(next->second);
        pending.insert(pending.end(), further.rbegin(), further.rend());
    }
    return {};
}

}  // namespace

// The extra byte is for the terminating zero that sodium_bin2hex writes; it is then dropped.
// Digits come out in lower case.
std::string hexText(const unsigned char* bytes, std::size_t size) {
    std::string text(size * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes, size);
    text.pop_back();
    return text;
}

namespace {

Result<std::vector<ManifestEntry>> scanTree(int folderFd, bool skipSignature) {
    // A deque keeps each entry in place while the hashers fill in digests.
    std::deque<ManifestEntry> found;
    // Declared after `found` so that it is destroyed first: should an exception pass through, its
    // threads are joined before the entries they write to disappear.
    ContentHasher hasher;
    BundleWalker walker(found, hasher, skipSignature);
    const Status walked = walker.walk(folderFd, {}, 0);
    // Runs even after a failed walk, because queued jobs still point into `found`. The walk's
    // error is reported ahead of a read error.
    const Status hashed = hasher.finish();
    if (!walked) {
        return walked.error();
    }
    if (!hashed) {
        return hashed.error();
    }
    std::vector<ManifestEntry> entries(std::make_move_iterator(found.begin()),
                                       std::make_move_iterator(found.end()));
    // Orders by bytes of the whole path, so "a-b" comes between "a" and "a/b", because "-" is less
    // than "/". parseManifest and compareEntries need this order.
    std::sort(entries.begin(), entries.end(),
              [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
    return entries;
}

}  // namespace

Result<std::vector<ManifestEntry>> scanBundle(int bundleFd) {
    return scanTree(bundleFd, true);
}

// Keeps an item at kSignatureFolder as ordinary content, unlike scanBundle.
Result<std::vector<ManifestEntry>> scanFolder(int folderFd) {
    return scanTree(folderFd, false);
}

// The links are collected in full before the first is resolved, since a target may pass through a
// link that sorts later. Reports the first bad link in list order.
Status checkLinks(const std::vector<ManifestEntry>& entries) {
    std::map<std::string, std::string> links;
    for (const ManifestEntry& entry : entries) {
        if (entry.kind == EntryKind::link) {
            links.emplace(entry.path, entry.target);
        }
    }
    for (const ManifestEntry& entry : entries) {
        if (entry.kind != EntryKind::link) {
            continue;
        }
        if (std::string problem = linkProblem(entry, links); !problem.empty()) {
            return Error(entry.path + ": " + problem);
        }
    }
    return {};
}

// Writes the entries in the order given and does not sort; parseManifest refuses the result unless
// their paths ascend. A file line reads "file bin/tool x " and the digest in hex, with "-" in
// place of "x" when not executable.
std::string manifestText(const std::vector<ManifestEntry>& entries) {
    std::string text(kHeader);
    for (const ManifestEntry& entry : entries) {
        switch (entry.kind) {
            case EntryKind::folder:
                text += "folder " + escapedField(entry.path);
                break;
            case EntryKind::link:
                text += "link " + escapedField(entry.path) + " " + escapedField(entry.target);
                break;
            case EntryKind::file:
                text += "file " + escapedField(entry.path) + (entry.executable ? " x " : " - ") +
                        hexText(entry.digest.data(), entry.digest.size());
                break;
        }
        text += '\n';
    }
    return text;
}

// Returns nothing if a single line is wrong, never a partial list. The header alone is a valid
// manifest with no entries. Link targets are not resolved here; checkLinks does that.
std::optional<std::vector<ManifestEntry>> parseManifest(std::string_view text) {
    if (!text.starts_with(kHeader) || !text.ends_with('\n')) {
        return std::nullopt;
    }
    std::vector<ManifestEntry> entries;
    std::size_t start = kHeader.size();
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::optional<ManifestEntry> entry = parseLine(text.substr(start, end - start));
        // Strictly ascending paths rule out duplicates as well as disorder, and compareEntries can
        // walk the list without sorting it.
        if (!entry || (!entries.empty() && !(entries.back().path < entry->path))) {
            return std::nullopt;
        }
        entries.push_back(std::move(*entry));
        start = end + 1;
    }
    // Writing the entries again must give the same bytes. This catches spellings the parser
    // tolerates, such as "%2f" for a lower-case escape or a digest in upper case, so two different
    // texts cannot stand for the same list.
    if (manifestText(entries) != text) {
        return std::nullopt;
    }
    return entries;
}

// Walks both lists in step, like a merge, so both must be sorted by path without duplicates.
// Returns the first difference in path order and success when there is none, two empty lists
// included.
Status compareEntries(const std::vector<ManifestEntry>& signedEntries,
                      const std::vector<ManifestEntry>& diskEntries) {
    auto expected = signedEntries.begin();
    auto found = diskEntries.begin();
    while (expected != signedEntries.end() || found != diskEntries.end()) {
        // The smaller path is the one the other list lacks. With "a", "c" signed and "a", "b", "c"
        // on disk, the second step compares "c" with "b" and reports "b" as not in the manifest.
        // The end tests come first so that neither iterator is read past its list.
        if (found == diskEntries.end() ||
            (expected != signedEntries.end() && expected->path < found->path)) {
            return Error(expected->path + ": missing from the bundle");
        }
        if (expected == signedEntries.end() || found->path < expected->path) {
            return Error(found->path + ": not in the signed manifest");
        }
        // The kind comes first because digest and executable bit have meaning for files, and the
        // target for links.
        if (expected->kind != found->kind) {
            return Error(found->path + ": is a " + kindName(found->kind) + ", signed as a " +
                         kindName(expected->kind));
        }
        if (found->kind == EntryKind::file) {
            if (expected->executable != found->executable) {
                return Error(found->path + ": executable bit differs from the signed manifest");
            }
            if (expected->digest != found->digest) {
                return Error(found->path + ": content differs from the signed manifest");
            }
        }
        if (found->kind == EntryKind::link && expected->target != found->target) {
            return Error(found->path + ": link target differs from the signed manifest");
        }
        ++expected;
        ++found;
    }
    return {};
}

}  // namespace platform::codesign
