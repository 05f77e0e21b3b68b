/*
 * Describes large bodies as runs of repeated text and produces their bytes on demand. The member
 * builders split a JSON object at its closing brace and put new runs between the halves; that list
 * feeds the constructor, which fixes the total size. Reading can start at any offset, and gzip is
 * a sequential reader on top of it.
 */
#include "GeneratedBody.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace standin {

GeneratedBody::GeneratedBody(std::vector<Run> runs) : runs_(std::move(runs)) {
    for (const auto& run : runs_) {
        size_ += run.text.size() * run.repeat;
    }
}

namespace {

// The text {"a":1} is split into {"a":1,"x": and }, with the member's runs between them. An empty
// object gets no comma, since the last character before the closing brace is then the opening one.
// Whitespace after the closing brace stays in the tail.
std::vector<GeneratedBody::Run> aroundLastBrace(const std::string& object,
                                                std::vector<GeneratedBody::Run> member) {
    const auto brace = object.find_last_not_of(" \t\r\n");
    if (brace == std::string::npos || object[brace] != '}') {
        return {};
    }
    std::string head = object.substr(0, brace);
    const auto last = head.find_last_not_of(" \t\r\n");
    const bool empty = last != std::string::npos && head[last] == '{';
    head += empty ? "\"x\":" : ",\"x\":";
    std::vector<GeneratedBody::Run> runs{{std::move(head), 1}};
    for (auto& run : member) {
        runs.push_back(std::move(run));
    }
    runs.push_back({object.substr(brace), 1});
    return runs;
}

}  // namespace

std::vector<GeneratedBody::Run> GeneratedBody::withNestedMember(const std::string& object,
                                                                std::size_t depth) {
    return aroundLastBrace(object, {{"[", depth}, {"]", depth}});
}

std::vector<GeneratedBody::Run> GeneratedBody::withPaddingMember(const std::string& object,
                                                                 std::size_t bytes) {
    // Runs of a longer text make fewer, larger copies when the body is read.
    constexpr std::size_t kUnit = 4096;
    // 10000 bytes make two units of 4096 and a remainder of 1808. A multiple of 4096 leaves an
    // empty text, which read skips.
    return aroundLastBrace(object, {{"\"", 1},
                                    {std::string(kUnit, 'a'), bytes / kUnit},
                                    {std::string(bytes % kUnit, 'a'), 1},
                                    {"\"", 1}});
}

std::size_t GeneratedBody::read(std::size_t offset, char* out, std::size_t length) const {
    std::size_t copied = 0;
    std::size_t start = 0;
    for (const auto& run : runs_) {
        const std::size_t runSize = run.text.size() * run.repeat;
        // An empty text must be skipped, since the modulo below would divide by zero.
        if (offset >= start + runSize || run.text.empty()) {
            start += runSize;
            continue;
        }
        while (copied < length && offset < start + runSize) {
            // At 5000 bytes into a run of 4096-byte texts, within is 904 and at most 3192 bytes
            // are copied before the text starts over.
            const std::size_t within = (offset - start) % run.text.size();
            const std::size_t take = std::min(run.text.size() - within, length - copied);
            std::copy_n(run.text.data() + within, take, out + copied);
            copied += take;
            offset += take;
        }
        if (copied == length) {
            break;
        }
        start += runSize;
    }
    return copied;
}

std::string GeneratedBody::gzip() const {
    z_stream stream{};
    // 15 window bits plus 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("zlib cannot start compressing");
    }
    std::string compressed;
    std::string input(1 << 20, '\0');
    std::string output(1 << 16, '\0');
    std::size_t offset = 0;
    int flush = Z_NO_FLUSH;
    do {
        const std::size_t got = read(offset, input.data(), input.size());
        offset += got;
        // Z_FINISH must come with the last input; an empty body reaches it on the first pass.
        flush = offset >= size_ ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(got);
        // A completely filled output buffer may mean more is waiting, so deflate runs again until
        // it leaves room.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(output.data());
            stream.avail_out = static_cast<uInt>(output.size());
            deflate(&stream, flush);
            compressed.append(output.data(), output.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&stream);
    return compressed;
}

}  // namespace standin
