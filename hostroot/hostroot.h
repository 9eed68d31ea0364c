// The host root: every fixed absolute path of the host is resolved here.
// With VYN_ROOT set, the path is taken below that directory; unset, it stands as given.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace vyn {

inline std::string hostRoot()
{
    const char *root = std::getenv("VYN_ROOT");
    return root ? std::string(root) : std::string();
}

// The name below the root that stands for a path leaving it: longer than any file name may be,
// so that it can be neither opened, made nor removed, and every caller fails on it.
inline const std::string &outsideRootName()
{
    static const std::string name(300, '-');
    return name;
}

// Resolves "." and ".." lexically; false when ".." climbs above "/". A path without
// such segments is kept byte for byte.
inline bool normalisedAbsolutePath(const std::string &path, std::string &normalised)
{
    std::vector<std::string> segments;
    bool dotted = false;
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(start, end - start);
        start = end + 1;
        if (segment == "." || segment == "..")
            dotted = true;
        if (segment == ".")
            continue;
        if (segment == "..") {
            if (segments.empty())
                return false;
            segments.pop_back();
            continue;
        }
        if (!segment.empty())
            segments.push_back(segment);
    }
    if (!dotted) {
        normalised = path;
        return true;
    }
    normalised.clear();
    for (const std::string &segment : segments)
        normalised += "/" + segment;
    if (normalised.empty() || path.back() == '/')
        normalised += "/";
    return true;
}

inline std::string hostPath(const std::string &path)
{
    std::string root = hostRoot();
    if (root.empty() || path.empty() || path[0] != '/')
        return path;
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    std::string normalised;
    if (!normalisedAbsolutePath(path, normalised))
        return root + "/" + outsideRootName();
    return root + normalised;
}

} // namespace vyn
