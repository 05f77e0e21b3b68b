#include "FileBody.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace standin {

namespace {

constexpr std::size_t kPieceSize = 256 * 1024;
// A paced body goes out in this many pieces a second.
constexpr long kPacedPiecesPerSecond = 20;

}  // namespace

void answerWithReader(httplib::Response& response, int status, std::size_t size,
                      const std::string& contentType, BodyReader reader, long bytesPerSecond) {
    const std::size_t pieceSize =
        bytesPerSecond > 0
            ? std::clamp<std::size_t>(
                  static_cast<std::size_t>(bytesPerSecond / kPacedPiecesPerSecond), 1, kPieceSize)
            : kPieceSize;
    const auto pause = bytesPerSecond > 0
                           ? std::chrono::microseconds(static_cast<long long>(pieceSize) *
                                                       1'000'000 / bytesPerSecond)
                           : std::chrono::microseconds(0);
    auto piece = std::make_shared<std::vector<char>>(pieceSize);
    response.status = status;
    // httplib asks for the body from where it left off, one piece at a time,
    // on the worker thread that serves the request.
    response.set_content_provider(
        size, contentType,
        [reader = std::move(reader), piece, pause](std::size_t offset, std::size_t length,
                                                   httplib::DataSink& sink) {
            const auto got = reader(offset, piece->data(), std::min(length, piece->size()));
            // A body that shrank under the answer cannot fill the length
            // already promised; ending the connection tells the client.
            if (got == 0 || !sink.write(piece->data(), got)) {
                return false;
            }
            std::this_thread::sleep_for(pause);
            return true;
        });
}

bool answerWithFile(httplib::Response& response, int status, const std::string& path,
                    const std::string& contentType, long bytesPerSecond) {
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary | std::ios::ate);
    if (!*file) {
        return false;
    }
    const auto size = static_cast<std::size_t>(file->tellg());
    answerWithReader(
        response, status, size, contentType,
        [file](std::size_t offset, char* out, std::size_t length) {
            file->clear();
            file->seekg(static_cast<std::streamoff>(offset));
            file->read(out, static_cast<std::streamsize>(length));
            return static_cast<std::size_t>(file->gcount());
        },
        bytesPerSecond);
    return true;
}

}  // namespace standin
