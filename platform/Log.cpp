#include "Log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "FileIo.h"
#include "UrlEncoding.h"

namespace platform {

namespace {

// One lock for every writer of the standard streams and for the log handler's
// tick. Constant-initialised and never destroyed, so threads still logging
// while the process exits find it intact.
constinit std::mutex gStreamsMutex;
thread_local bool tHoldsStreams = false;

// The stream written last. stdout and stderr share one file once the log
// handler has pointed them there but buffer separately; flushing the other
// stream before writing to one keeps the file in call order.
FILE* gLastWritten = nullptr;

// Full buffering: one write per few hundred lines instead of one per line.
// The tick's reopening flushes both every 0.1 s, and exit flushes them too.
constexpr std::size_t kStreamBufferSize = 64 * 1024;
alignas(64) char gStdoutBuffer[kStreamBufferSize];
alignas(64) char gStderrBuffer[kStreamBufferSize];

// The file the streams were last reopened on; guarded by the streams' lock.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;

    bool matches(const struct stat& status) const {
        return known && status.st_dev == device && status.st_ino == inode;
    }
};
FileIdentity gStreamsFile;

class StreamsLock {
public:
    StreamsLock() : owns_(!tHoldsStreams) {
        if (owns_) {
            gStreamsMutex.lock();
            tHoldsStreams = true;
        }
    }
    ~StreamsLock() {
        if (owns_) {
            tHoldsStreams = false;
            gStreamsMutex.unlock();
        }
    }
    StreamsLock(const StreamsLock&) = delete;
    StreamsLock& operator=(const StreamsLock&) = delete;

private:
    bool owns_;
};

// Writes one whole line; the caller holds the streams' lock. A buffer only
// ever goes out holding whole lines, so even writers that bypass this call
// (a library printing to stderr) can land only between two lines.
void emit(FILE* stream, const char* data, std::size_t length) {
    if (gLastWritten != nullptr && gLastWritten != stream) {
        std::fflush(gLastWritten);
    }
    gLastWritten = stream;
    flockfile(stream);
    const std::size_t capacity = __fbufsize(stream);
    if (__fpending(stream) + length > capacity) {
        fflush_unlocked(stream);
    }
    fwrite_unlocked(data, 1, length, stream);
    if (length >= capacity) {
        fflush_unlocked(stream);
    }
    funlockfile(stream);
}

// The process id changes in a forked child, and so does the id of the thread
// that forked; a generation counter tells each thread to look again.
std::atomic<pid_t> gPid{0};
std::atomic<unsigned> gForkGeneration{1};

// A child forked while another thread was writing would inherit the lock
// held and never log; taking it around the fork hands the child a free one.
thread_local bool tLockedForFork = false;

void lockBeforeFork() {
    tLockedForFork = !tHoldsStreams;
    if (tLockedForFork) {
        gStreamsMutex.lock();
    }
}

void unlockInParent() {
    if (tLockedForFork) {
        gStreamsMutex.unlock();
    }
}

void refreshInChild() {
    unlockInParent();
    gPid.store(getpid(), std::memory_order_relaxed);
    gForkGeneration.fetch_add(1, std::memory_order_relaxed);
}

// Registered at start-up, before any thread can fork.
const bool gForkHandlersRegistered = [] {
    gPid.store(getpid(), std::memory_order_relaxed);
    pthread_atfork(&lockBeforeFork, &unlockInParent, &refreshInChild);
    return true;
}();

pid_t processId() {
    pid_t pid = gPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        // Logged from another file's static initialiser, before the one above.
        pid = getpid();
        gPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

struct ThreadLineState {
    unsigned generation = 0;
    pid_t threadId = 0;
    // localtime_r runs once a second per thread; the milliseconds are added
    // to the cached text.
    std::time_t second = -1;
    std::array<char, 32> dateTime{};
    std::size_t dateTimeLength = 0;
    std::string line;
};
thread_local ThreadLineState tLine;

template <class Integer>
void appendNumber(std::string& out, Integer value) {
    std::array<char, 24> digits{};
    auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), result.ptr);
}

void appendPrefix(ThreadLineState& state) {
    const pid_t pid = processId();
    const unsigned generation = gForkGeneration.load(std::memory_order_relaxed);
    if (state.generation != generation) {
        state.generation = generation;
        state.threadId = gettid();
    }

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != state.second) {
        std::tm local{};
        localtime_r(&now.tv_sec, &local);
        state.dateTimeLength = std::strftime(state.dateTime.data(), state.dateTime.size(),
                                             "%Y-%m-%d %H:%M:%S", &local);
        state.second = now.tv_sec;
    }
    const long millis = now.tv_nsec / 1000000;

    std::string& line = state.line;
    line.append(state.dateTime.data(), state.dateTimeLength);
    const char fraction[] = {'.', static_cast<char>('0' + millis / 100),
                             static_cast<char>('0' + millis / 10 % 10),
                             static_cast<char>('0' + millis % 10), ' '};
    line.append(fraction, sizeof fraction);
    line.append(program_invocation_short_name);
    line.push_back('[');
    appendNumber(line, pid);
    line.push_back(':');
    appendNumber(line, state.threadId);
    line.append("] ");
}

bool startsWordAt(std::string_view text, std::size_t index, std::string_view word) {
    if (text.substr(index, word.size()) != word) {
        return false;
    }
    if (index == 0) {
        return true;
    }
    const char before = text[index - 1];
    return before == ':' || before == ' ' || before == '*' || before == '&';
}

bool isOperatorSymbol(char c) {
    return std::string_view("<>=!+-*/%^&|~[],").find(c) != std::string_view::npos;
}

std::string lowerCaseEscapes(std::string text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] == '%') {
            for (std::size_t k = i + 1; k <= i + 2; ++k) {
                if (text[k] >= 'A' && text[k] <= 'F') {
                    text[k] = static_cast<char>(text[k] - 'A' + 'a');
                }
            }
            i += 2;
        }
    }
    return text;
}

// Every byte outside RFC 3986's unreserved set as %XX: the form a value takes
// inside a query parameter or a form body.
std::string percentEncodeStrictly(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace

void Log::write(std::string_view message) {
    ThreadLineState& state = tLine;
    state.line.clear();
    appendPrefix(state);
    state.line.append(message);
    // As the original logging call does, a message that already ends its
    // line gets no second line break.
    if (message.empty() || message.back() != '\n') {
        state.line.push_back('\n');
    }
    StreamsLock lock;
    emit(stderr, state.line.data(), state.line.size());
}

void Log::printLine(std::string_view text) {
    ThreadLineState& state = tLine;
    state.line.assign(text);
    state.line.push_back('\n');
    StreamsLock lock;
    emit(stdout, state.line.data(), state.line.size());
}

void Log::withStreamsLocked(const std::function<void()>& body) {
    StreamsLock lock;
    body();
}

bool Log::reopenStandardStreams(const std::filesystem::path& path) {
    // freopen closes the stream before it opens the path, so a path that
    // cannot be opened would leave the descriptors closed and free for any
    // other file the process opens next. Trying the path first keeps the
    // streams working where they were. It also creates a missing file, for
    // its user alone: the log holds customers' e-mail addresses and session
    // history, and its archives are copies that keep its mode.
    const int probe = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (probe < 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        return false;
    }
    ::close(probe);

    bool reopened = std::freopen(path.c_str(), "a+", stdin) != nullptr;
    if (std::freopen(path.c_str(), "a+", stdout) != nullptr) {
        std::setvbuf(stdout, gStdoutBuffer, _IOFBF, sizeof gStdoutBuffer);
    } else {
        reopened = false;
    }
    if (std::freopen(path.c_str(), "a+", stderr) != nullptr) {
        std::setvbuf(stderr, gStderrBuffer, _IOFBF, sizeof gStderrBuffer);
    } else {
        reopened = false;
    }
    gLastWritten = nullptr;
    struct stat status {};
    gStreamsFile.known = reopened && ::fstat(fileno(stderr), &status) == 0;
    gStreamsFile.device = status.st_dev;
    gStreamsFile.inode = status.st_ino;
    return reopened;
}

bool Log::followStandardStreams(const std::filesystem::path& path) {
    struct stat atPath {};
    bool attached = gStreamsFile.known && ::stat(path.c_str(), &atPath) == 0 &&
                    gStreamsFile.matches(atPath) && !std::ferror(stdout) && !std::ferror(stderr);
    for (FILE* stream : {stdin, stdout, stderr}) {
        struct stat status {};
        attached =
            attached && ::fstat(fileno(stream), &status) == 0 && gStreamsFile.matches(status);
    }
    if (!attached) {
        return reopenStandardStreams(path);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    gLastWritten = nullptr;
    return true;
}

namespace {

// Copies from `offset` in `source` to its end, appending to `target`, and
// advances `offset`; false when a read or write fails.
bool copyToEnd(int source, int target, off_t& offset) {
    bool inKernel = true;
    std::array<char, 64 * 1024> buffer{};
    while (true) {
        ssize_t copied = -1;
        if (inKernel) {
            copied = ::copy_file_range(source, &offset, target, nullptr, 1 << 30, 0);
            if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                               errno == EOPNOTSUPP || errno == EPERM)) {
                inKernel = false;
                continue;
            }
        } else {
            copied = ::pread(source, buffer.data(), buffer.size(), offset);
            if (copied > 0) {
                if (!writeAll(target,
                              std::string_view(buffer.data(), static_cast<std::size_t>(copied)))) {
                    return false;
                }
                offset += copied;
            }
        }
        if (copied < 0 && errno == EINTR) {
            continue;
        }
        if (copied <= 0) {
            return copied == 0;
        }
    }
}

}  // namespace

void Log::archiveLogFile(const std::filesystem::path& path,
                         const std::filesystem::path& destination) {
    const UniqueFd source(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!source.valid()) {
        return;
    }
    struct stat status {};
    UniqueFd target;
    if (::fstat(source.get(), &status) == 0) {
        target = UniqueFd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                 status.st_mode & 07777));
        // The mask could have narrowed it; an archive keeps the mode exactly.
        if (target.valid()) {
            [[maybe_unused]] const int changed = ::fchmod(target.get(), status.st_mode & 07777);
        }
    }
    off_t copied = 0;
    bool copying = target.valid() && copyToEnd(source.get(), target.get(), copied);
    {
        StreamsLock lock;
        std::fflush(stdout);
        std::fflush(stderr);
        copying = copying && copyToEnd(source.get(), target.get(), copied);
        [[maybe_unused]] const int truncated = ::ftruncate(source.get(), 0);
    }
    if (target.valid() && !copying) {
        ::unlink(destination.c_str());
    }
}

std::string Log::routineName(std::string_view prettyFunction) {
    std::string_view text = prettyFunction;
    if (auto with = text.find(" [with "); with != std::string_view::npos) {
        text = text.substr(0, with);
    }

    // The name ends where its parameter list opens: the first "(" outside
    // template arguments that belongs neither to an operator's name nor to an
    // anonymous scope. Whatever stands before the last blank in front of it is
    // the return type and the specifiers.
    int depth = 0;
    std::size_t nameStart = 0;
    std::size_t nameEnd = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (startsWordAt(text, i, "operator")) {
            i += std::string_view("operator").size();
            if (text.substr(i, 2) == "()") {
                i += 1;
                continue;
            }
            if (i < text.size() && text[i] == ' ') {
                while (i + 1 < text.size() && text[i + 1] != '(') {
                    ++i;
                }
                continue;
            }
            while (i < text.size() && isOperatorSymbol(text[i])) {
                ++i;
            }
            --i;
            continue;
        }
        const char c = text[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (depth == 0 && c == '(') {
            if (text.substr(i, 10) == "(anonymous") {
                const std::size_t close = text.find(')', i);
                if (close == std::string_view::npos) {
                    break;
                }
                i = close;
                continue;
            }
            nameEnd = i;
            break;
        } else if (depth == 0 && c == ' ') {
            nameStart = i + 1;
        }
    }
    if (nameStart > nameEnd) {
        nameStart = 0;
    }
    return std::string(text.substr(nameStart, nameEnd - nameStart));
}

std::string Log::exceptionBanner(std::string_view routine,
                                 const std::optional<std::string>& description,
                                 const std::optional<std::string>& callStack) {
    return format(
        "%s : ************************ EXCEPTION ************************ \n Description :  %@ "
        "// Call Stack Symbol : %@",
        {routine, description, callStack});
}

std::string Log::plainExceptionBanner(std::string_view routine,
                                      const std::optional<std::string>& description,
                                      const std::optional<std::string>& callStack) {
    return format("************ EXCEPTION ************ %s : %@ : %@",
                  {routine, description, callStack});
}

namespace {

using BannerFormat = std::string (*)(std::string_view, const std::optional<std::string>&,
                                     const std::optional<std::string>&);

void writeBanner(BannerFormat banner, std::string_view routine,
                 const std::optional<std::string>& description) {
    Log::write(banner(routine, description, Log::callStackSymbols()));
    StreamsLock lock;
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

void Log::flush() {
    StreamsLock lock;
    std::fflush(stdout);
    std::fflush(stderr);
}

std::optional<std::string> Log::currentExceptionDescription() {
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& caught) {
        return std::string(caught.what());
    } catch (...) {
        return std::string("unknown exception");
    }
}

void Log::writeException(std::string_view routine, const std::exception& exception) {
    writeBanner(&Log::exceptionBanner, routine, std::string(exception.what()));
}

void Log::writeException(std::string_view routine) {
    writeBanner(&Log::exceptionBanner, routine, currentExceptionDescription());
}

void Log::writePlainException(std::string_view routine, const std::exception& exception) {
    writeBanner(&Log::plainExceptionBanner, routine, std::string(exception.what()));
}

void Log::writePlainException(std::string_view routine) {
    writeBanner(&Log::plainExceptionBanner, routine, currentExceptionDescription());
}

std::optional<std::string> Log::callStackSymbols() {
    std::array<void*, 64> frames{};
    const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
    if (count <= 1) {
        return std::nullopt;
    }
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames.data(), count),
                                                         &std::free);
    if (!symbols) {
        return std::nullopt;
    }
    std::string text;
    // Frame 0 is this function.
    for (int i = 1; i < count; ++i) {
        if (!text.empty()) {
            text.push_back('\n');
        }
        text.append(symbols.get()[i]);
    }
    return text;
}

std::optional<std::string> redacted(const std::optional<std::string>& secret) {
    if (!secret) {
        return std::nullopt;
    }
    if (secret->empty()) {
        return std::string();
    }
    return std::string(kRedactionMask);
}

std::string redactedWithin(std::string_view text, const std::optional<std::string>& secret) {
    if (!secret || secret->empty()) {
        return std::string(text);
    }
    const std::string queryForm = percentEncodeQuery(*secret);
    const std::string strictForm = percentEncodeStrictly(*secret);
    std::vector<std::string> forms = {*secret, queryForm, lowerCaseEscapes(queryForm), strictForm,
                                      lowerCaseEscapes(strictForm)};
    // Longest first, so a form that contains another is masked whole.
    std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());

    // One pass from left to right, so a mask already written is never matched
    // again by a short secret.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto match = std::find_if(forms.begin(), forms.end(), [&](const std::string& form) {
            return text.substr(i, form.size()) == form;
        });
        if (match != forms.end()) {
            out.append(kRedactionMask);
            i += match->size();
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

}  // namespace platform
