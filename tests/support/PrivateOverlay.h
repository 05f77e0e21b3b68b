#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "TempFolder.h"

// A copy-on-write view of a system folder (/opt, /usr/share, /etc) in this
// process's mount namespace, which must be private, as the test world's is:
// whatever is written there goes into a tmpfs of the object's own and is
// gone with the object, while the machine's folder stays as it was. Throws
// when the root mount propagates to other namespaces or a mount fails.
class PrivateOverlay {
public:
    explicit PrivateOverlay(const std::filesystem::path& target);
    ~PrivateOverlay();
    PrivateOverlay(const PrivateOverlay&) = delete;
    PrivateOverlay& operator=(const PrivateOverlay&) = delete;

private:
    TempFolder scratch_;
    std::filesystem::path layer_;
    std::filesystem::path target_;
};

// Copy-on-write views of the trees that installing and removing a package
// writes: /opt, /usr/share (the entry, icon, metadata, documents, the
// lintian overrides and the caches the desktop's triggers rebuild) and /var
// (dpkg's and apt's databases, caches and logs). The trees themselves never
// change. Throws without root.
class PrivateSystemTrees {
public:
    PrivateSystemTrees();
    ~PrivateSystemTrees();
    PrivateSystemTrees(const PrivateSystemTrees&) = delete;
    PrivateSystemTrees& operator=(const PrivateSystemTrees&) = delete;

private:
    std::vector<std::unique_ptr<PrivateOverlay>> views_;
};
