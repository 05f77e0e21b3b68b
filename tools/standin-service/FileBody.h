#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <string>

namespace standin {

// Fills `out` with up to `length` bytes of a body from `offset`; the count
// filled, 0 when the body cannot give more.
using BodyReader = std::function<std::size_t(std::size_t offset, char* out, std::size_t length)>;

// Answers with a body of `size` bytes that `reader` gives a piece at a time
// while it is sent, so a large body never sits in memory whole. A positive
// `bytesPerSecond` paces the body to about that rate, down to one byte a
// second.
void answerWithReader(httplib::Response& response, int status, std::size_t size,
                      const std::string& contentType, BodyReader reader, long bytesPerSecond = 0);

// Answers with a file's content as the body, read in pieces while it is sent.
// False, with the response untouched, when the file cannot be opened.
bool answerWithFile(httplib::Response& response, int status, const std::string& path,
                    const std::string& contentType, long bytesPerSecond = 0);

}  // namespace standin
