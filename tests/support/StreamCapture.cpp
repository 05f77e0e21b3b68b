/*
 * Redirects one standard stream at descriptor level: the constructor points it at a temporary file
 * and keeps a duplicate of the old descriptor, and the destructor puts that back and deletes the
 * file. Reading goes through the file's path, so capture continues meanwhile.
 */
#include "StreamCapture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "Files.h"

namespace {

int descriptorOf(StreamCapture::Stream stream) {
    return stream == StreamCapture::Stream::Output ? STDOUT_FILENO : STDERR_FILENO;
}

// What stdio still buffers must reach the descriptor the bytes were meant for.
void flush(StreamCapture::Stream stream) {
    std::fflush(stream == StreamCapture::Stream::Output ? stdout : stderr);
}

}  // namespace

StreamCapture::StreamCapture(Stream stream) : stream_(stream) {
    char name[] = "/tmp/ruvo-stream-capture-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        throw std::runtime_error("cannot create a capture file");
    }
    path_ = name;
    // Text buffered earlier goes to the old destination; flushed after dup2, it would land in the
    // capture.
    flush(stream_);
    saved_ = dup(descriptorOf(stream_));
    dup2(fd, descriptorOf(stream_));
    close(fd);
}

StreamCapture::~StreamCapture() {
    flush(stream_);
    dup2(saved_, descriptorOf(stream_));
    close(saved_);
    unlink(path_.c_str());
}

std::string StreamCapture::text() {
    flush(stream_);
    return readWholeFile(path_);
}

std::vector<std::string> StreamCapture::lines() {
    std::vector<std::string> result;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}
