/*
 * Plays mount and umount on plain files: the mount table is a text file, and a mounted device
 * shows as symbolic links in the mount point. answerMount sorts the call by tool and argument
 * count and hands it to list, mount or umount. Nothing stays in memory between calls, so the table
 * on disk is what ties a mount to its later umount. Mounting writes the table line before the
 * links, and unmounting removes the links before the line.
 */
#include "mountfake.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// A missing file reads as an empty table, so the first mount can start without one.
std::vector<std::string> readLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool writeLines(const std::string &path, const std::vector<std::string> &lines)
{
    std::ofstream out(path, std::ios::trunc);
    for (const std::string &line : lines)
        out << line << "\n";
    return bool(out);
}

// The fields of a table line split at single blanks, as the host prints them.
std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, ' '))
        parts.push_back(part);
    return parts;
}

std::string mountPointOf(const std::string &line)
{
    const std::vector<std::string> parts = fields(line);
    return parts.size() >= 3 ? parts[2] : std::string();
}

// The index of the last line mounted at dir, -1 when none.
int lineOf(const std::vector<std::string> &lines, const std::string &dir)
{
    // Searched from the end, so of several lines for one directory the latest counts.
    for (int at = int(lines.size()) - 1; at >= 0; --at) {
        if (mountPointOf(lines[size_t(at)]) == dir)
            return at;
    }
    return -1;
}

// The n-th listing of this table, counted beside it.
int nextListing(const std::string &table)
{
    const std::string counter = table + ".listings";
    int seen = 0;
    // A counter file that does not exist yet leaves seen at 0, which makes the first listing
    // number 1.
    std::ifstream(counter) >> seen;
    std::ofstream(counter, std::ios::trunc) << seen + 1;
    return seen + 1;
}

int list(const Json::Value &model)
{
    const std::string table = model["table"].asString();
    // With failListings 2, listings 1 and 2 fail and the third prints the table; failed ones count
    // too.
    if (nextListing(table) <= model.get("failListings", 0).asInt()) {
        std::cerr << "mount: " << table << ": cannot read the mount table\n";
        return 1;
    }
    for (const std::string &line : readLines(table))
        std::cout << line << "\n";
    return 0;
}

// Runs f over the top entries of the image a device holds, and their names in dir.
template <typename F>
void forImageEntries(const Json::Value &model, const std::string &device, const std::string &dir, F f)
{
    const std::string image = model["images"].get(device, "").asString();
    std::error_code error;
    // A device without an image directory yields no entries; mounting it still succeeds and shows
    // only in the table.
    if (image.empty() || !fs::is_directory(image, error))
        return;
    for (const fs::directory_entry &entry : fs::directory_iterator(image, error))
        f(entry.path(), fs::path(dir) / entry.path().filename());
}

int mount(const Json::Value &model, const std::string &device, const std::string &dir)
{
    // Tested before the table is read, so a scripted failure leaves table and directory as they
    // were.
    if (const int status = model.get("mountExit", 0).asInt()) {
        std::cerr << "mount: " << dir << ": wrong fs type, bad option, bad superblock on " << device << ".\n";
        return status;
    }
    const std::string table = model["table"].asString();
    std::vector<std::string> lines = readLines(table);
    std::error_code error;
    if (!fs::is_directory(dir, error)) {
        std::cerr << "mount: " << dir << ": mount point does not exist.\n";
        return 32;
    }
    if (lineOf(lines, dir) >= 0) {
        std::cerr << "mount: " << dir << ": " << device << " already mounted or mount point busy.\n";
        return 32;
    }
    lines.push_back(device + " on " + dir + " type iso9660 (ro,relatime)");
    if (!writeLines(table, lines))
        return 1;
    // Link errors are dropped, so a name already present in dir stays as it is and the mount still
    // succeeds.
    forImageEntries(model, device, dir, [](const fs::path &from, const fs::path &to) {
        std::error_code linkError;
        fs::create_symlink(from, to, linkError);
    });
    return 0;
}

int umount(const Json::Value &model, const std::string &dir)
{
    if (const int status = model.get("umountExit", 0).asInt()) {
        std::cerr << "umount: " << dir << ": target is busy.\n";
        return status;
    }
    const std::string table = model["table"].asString();
    std::vector<std::string> lines = readLines(table);
    const int at = lineOf(lines, dir);
    if (at < 0) {
        std::cerr << "umount: " << dir << ": not mounted.\n";
        return 32;
    }
    const std::string device = fields(lines[size_t(at)])[0];
    // Only symbolic links are removed, so a regular file with the name of an image entry survives.
    forImageEntries(model, device, dir, [](const fs::path &, const fs::path &linked) {
        std::error_code error;
        if (fs::is_symlink(linked, error))
            fs::remove(linked, error);
    });
    lines.erase(lines.begin() + at);
    return writeLines(table, lines) ? 0 : 1;
}

} // namespace

bool answerMount(const Json::Value &scenario, const std::string &tool, const Args &args, int &status)
{
    if (!scenario.isObject() || !scenario["mounttable"].isObject())
        return false;
    const Json::Value &model = scenario["mounttable"];
    // Device and directory are the last two arguments with and without -o, so both forms share one
    // call to mount.
    const bool options = args.size() == 4 && args[0] == "-o";
    if (tool == "mount" && args.empty())
        status = list(model);
    else if (tool == "mount" && (args.size() == 2 || options))
        status = mount(model, args[args.size() - 2], args.back());
    else if (tool == "umount" && args.size() == 1)
        status = umount(model, args[0]);
    else
        return false;
    std::cout << std::flush;
    return true;
}
