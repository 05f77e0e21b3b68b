#pragma once

#include <filesystem>
#include <string>

// A file's whole content as bytes; empty when it is missing or unreadable.
std::string readWholeFile(const std::filesystem::path& path);

// Replaces a file's content with `content` as bytes, creating any missing
// parent folders first.
void writeWholeFile(const std::filesystem::path& path, const std::string& content);
