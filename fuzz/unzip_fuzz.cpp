// Zip extraction of any archive into a destination that already holds files, on a file system
// with little room: nothing is written outside the destination, and a failed extraction leaves
// the destination as it was.
#include "fuzzsupport.h"

#include "global/global.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

// The entries of the work directory outside the destination ("out").
fuzz::Tree besideDestination(fuzz::Tree tree)
{
    for (auto it = tree.begin(); it != tree.end();)
        it = it->first == "out" || it->first.rfind("out/", 0) == 0 ? tree.erase(it) : std::next(it);
    return tree;
}

void put(const fs::path &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The destination's files before each input, and one file beside it.
void prepare(const fs::path &work, const fs::path &destination)
{
    fs::remove_all(work);
    fs::create_directories(destination / "sub");
    put(destination / "keep.txt", "kept");
    put(destination / "sub" / "old.txt", "old");
    put(work / "beside.txt", "beside");
}

// The destination's file system has 64 MiB free, whatever the machine has: a df of our own
// comes first in PATH, so that no input extracts more than that.
void limitFreeSpace()
{
    fuzz::installTool("df", "#!/bin/sh\necho 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                            "echo 'fuzzfs 65536 0 65536 0% /'\n");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    limitFreeSpace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fs::path work = fs::path(fuzz::hostRoot()) / "work";
    static const fs::path destination = work / "out";
    static const fs::path archive = fs::path(fuzz::hostRoot()) / "in.zip";
    prepare(work, destination);
    fuzz::require(fuzz::writeFile(archive, data, size), "the archive is written");
    const fuzz::Tree before = fuzz::treeOf(work);
    const int rc = CGlobal::unzipFile(QString::fromStdString(archive), QString::fromStdString(destination));
    const fuzz::Tree after = fuzz::treeOf(work);
    if (rc != 0)
        fuzz::require(after == before, "a failed extraction leaves the destination as it was");
    else
        fuzz::require(besideDestination(after) == besideDestination(before),
                      "nothing is written outside the destination");
    return 0;
}
