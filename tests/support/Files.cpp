/*
 * Both functions open their streams in binary mode, so line endings pass through unchanged on any
 * platform.
 */
#include "Files.h"

#include <fstream>
#include <sstream>

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeWholeFile(const std::filesystem::path& path, const std::string& content) {
    // A bare file name has no parent folder to create.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}
