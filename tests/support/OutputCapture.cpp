/*
 * Points standard output at a temporary file for the object's life and puts the saved descriptor
 * back at the end, while text() and lines() read that file by path, from its start on each call.
 */
#include "OutputCapture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "Files.h"

OutputCapture::OutputCapture() {
    char name[] = "/tmp/ruvo-output-capture-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        throw std::runtime_error("cannot create a capture file");
    }
    path_ = name;
    // Text buffered before the switch belongs to the old output, not to the capture.
    std::fflush(stdout);
    savedStdout_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

OutputCapture::~OutputCapture() {
    // Flushed before the switch back, or the last captured text would appear on the real output.
    std::fflush(stdout);
    dup2(savedStdout_, STDOUT_FILENO);
    close(savedStdout_);
    unlink(path_.c_str());
}

std::string OutputCapture::text() {
    std::fflush(stdout);
    return readWholeFile(path_);
}

std::vector<std::string> OutputCapture::lines() {
    std::vector<std::string> result;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}
