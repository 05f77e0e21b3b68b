#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "Result.h"

namespace platform {

// Where the HTTP client streams downloads while they run:
// <cache>/<app-id>/downloads, private to the user.
std::filesystem::path downloadsFolderPath();

// The start of a running download's file name, "download-<process
// identity>-" (ProcessIdentity.h), so that what a killed process left can
// be told from a download under way.
std::string downloadFilePrefix();

// Removes the downloads that processes which no longer run left in the
// downloads folder (a download killed halfway); those of a running process
// stay. Returns how many went.
Result<std::size_t> sweepAbandonedDownloads();

}  // namespace platform
