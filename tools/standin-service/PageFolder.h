#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace standin {

// The pages the service hosts: "/<name>" is "<folder>/<name>.html". Names
// may reach into subfolders ("_test/links") but never out of the folder,
// neither by ".." nor through a link that points elsewhere. Files are looked
// up at each request, so an edited page is served at once.
class PageFolder {
public:
    explicit PageFolder(std::filesystem::path folder);

    // The page file for a decoded request path; absent when there is none or
    // the path is not a plain page name.
    std::optional<std::filesystem::path> page(std::string_view path) const;

    const std::filesystem::path& path() const { return folder_; }

private:
    std::filesystem::path folder_;
};

}  // namespace standin
