#include "FileBody.h"

#include <fstream>
#include <memory>
#include <vector>

namespace standin {

namespace {

constexpr std::size_t kPieceSize = 256 * 1024;

}  // namespace

bool answerWithFile(httplib::Response& response, int status, const std::string& path,
                    const std::string& contentType) {
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary | std::ios::ate);
    if (!*file) {
        return false;
    }
    const auto size = static_cast<std::size_t>(file->tellg());
    auto piece = std::make_shared<std::vector<char>>(kPieceSize);
    response.status = status;
    // httplib asks for the body from where it left off, one piece at a time,
    // on the worker thread that serves the request.
    response.set_content_provider(
        size, contentType,
        [file, piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            file->clear();
            file->seekg(static_cast<std::streamoff>(offset));
            const auto wanted = std::min(length, piece->size());
            file->read(piece->data(), static_cast<std::streamsize>(wanted));
            const auto got = static_cast<std::size_t>(file->gcount());
            // A file that shrank under the answer cannot fill the length
            // already promised; ending the connection tells the client.
            return got > 0 && sink.write(piece->data(), got);
        });
    return true;
}

}  // namespace standin
