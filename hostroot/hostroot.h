// The host root: every fixed absolute path of the host is resolved here.
// With VYN_ROOT set, the path is taken below that directory; unset, it stands as given.
#pragma once

#include <cstdlib>
#include <string>

namespace vyn {

inline std::string hostRoot()
{
    const char *root = std::getenv("VYN_ROOT");
    return root ? std::string(root) : std::string();
}

inline std::string hostPath(const std::string &path)
{
    std::string root = hostRoot();
    if (root.empty() || path.empty() || path[0] != '/')
        return path;
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root + path;
}

} // namespace vyn
