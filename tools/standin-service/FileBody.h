#pragma once

#include <httplib.h>

#include <string>

namespace standin {

// Answers with a file's content as the body, read in pieces while it is sent,
// so a disk image of any size never sits in memory whole. False, with the
// response untouched, when the file cannot be opened. A positive
// `bytesPerSecond` paces the body to about that rate.
bool answerWithFile(httplib::Response& response, int status, const std::string& path,
                    const std::string& contentType, long bytesPerSecond = 0);

}  // namespace standin
