#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace standin {

// A body the stand-in makes rather than reads: texts, each repeated some
// number of times, one after the other. A long run costs its text once, so a
// body of hundreds of megabytes (or one nested fifty thousand levels deep)
// is never held whole.
class GeneratedBody {
public:
    struct Run {
        std::string text;
        std::size_t repeat = 1;
    };

    explicit GeneratedBody(std::vector<Run> runs);

    // A JSON object's text with one member "x" added before its closing
    // brace: `depth` arrays inside each other, or a text of `bytes` bytes.
    // Empty when `object` does not end in "}".
    static std::vector<Run> withNestedMember(const std::string& object, std::size_t depth);
    static std::vector<Run> withPaddingMember(const std::string& object, std::size_t bytes);

    std::size_t size() const { return size_; }

    // Copies up to `length` bytes from `offset` to `out`; the count copied.
    std::size_t read(std::size_t offset, char* out, std::size_t length) const;

    // The whole body gzip-compressed, made a piece at a time: a run of a
    // few hundred megabytes becomes a few hundred kilobytes.
    std::string gzip() const;

private:
    std::vector<Run> runs_;
    std::size_t size_ = 0;
};

}  // namespace standin
