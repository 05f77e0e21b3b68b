#include "LogCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "Files.h"

LogCapture::LogCapture() {
    char name[] = "/tmp/ruvo-log-capture-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        throw std::runtime_error("cannot create a capture file");
    }
    path_ = name;
    std::fflush(stderr);
    savedStderr_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

LogCapture::~LogCapture() {
    std::fflush(stderr);
    dup2(savedStderr_, STDERR_FILENO);
    close(savedStderr_);
    unlink(path_.c_str());
}

std::string LogCapture::text() {
    std::fflush(stderr);
    return readWholeFile(path_);
}

std::vector<std::string> LogCapture::messages() {
    std::vector<std::string> lines;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
        // "2026-12-18 11:04:52.123 name[pid:tid] message": the message
        // starts after the first "] ".
        const auto end = line.find("] ");
        lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return lines;
}

bool LogCapture::contains(const std::string& fragment) {
    return text().find(fragment) != std::string::npos;
}
