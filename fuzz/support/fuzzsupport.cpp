/*
 * Gives the targets their process-wide setup and their reading of inputs. The temporary host root
 * is made on the first hostRoot call, which also sets VYN_ROOT and registers the removal at exit;
 * installTool builds on it. Failed checks go through require, which aborts, and Input hands out
 * bytes from the front without reading past the end.
 */
#include "fuzzsupport.h"

#include <QtGlobal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fuzz {

namespace {

void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

// At exit, without Qt: its statics may be gone, and the file names are taken as bytes.
void removeHostRoot()
{
    // With an error code, remove_all reports failure here instead of throwing in an exit handler.
    std::error_code error;
    std::filesystem::remove_all(hostRoot(), error);
}

} // namespace

void require(bool holds, const char *what)
{
    if (holds)
        return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

void quiet()
{
    // Text already buffered is flushed first, or it would end up in /dev/null after the switch. If
    // /dev/null cannot be opened, standard output stays as it was.
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    qInstallMessageHandler(dropMessage);
}

const std::string &hostRoot()
{
    // Never destroyed: the exit handler that removes the directory still needs its name.
    static const std::string *const root = [] {
        // An empty TMPDIR counts as unset, so the directory is then made in /tmp.
        const char *temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/vyn-fuzz-XXXXXX";
        // mkdtemp replaces the X's in pattern itself, so the name is final only after this call.
        require(::mkdtemp(&pattern[0]) != nullptr, "a temporary host root");
        ::setenv("VYN_ROOT", pattern.c_str(), 1);
        std::atexit(removeHostRoot);
        return new std::string(pattern);
    }();
    return *root;
}

bool writeFile(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(data, 1, size, file) == size;
    // fclose comes first in the condition so that the file is closed even after a short write, and
    // an error in flushing the last bytes also counts as failure.
    return std::fclose(file) == 0 && written;
}

void put(const std::string &path, const std::string &text)
{
    require(writeFile(path, reinterpret_cast<const uint8_t *>(text.data()), text.size()), "a file of the run is written");
}

void installTool(const std::string &name, const std::string &script)
{
    const std::string bin = hostRoot() + "/bin";
    ::mkdir(bin.c_str(), 0700);
    put(bin + "/" + name, script);
    require(::chmod((bin + "/" + name).c_str(), 0500) == 0, "a tool of the run can be run");
    const char *path = std::getenv("PATH");
    // The directory is added only when PATH does not already begin with it, so installing several
    // tools does not repeat it. The colon keeps a longer name such as bin2 from matching.
    if (!path || std::string(path).rfind(bin + ":", 0) != 0)
        ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

Tree treeOf(const std::string &dir)
{
    namespace fs = std::filesystem;
    Tree tree;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const fs::path relative = it->path().lexically_relative(dir);
        // Links are tested first because is_directory follows them: a link to a directory would
        // otherwise be recorded as "dir" and a changed target would go unnoticed.
        if (it->is_symlink())
            tree[relative] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[relative] = "dir";
        else {
            std::ifstream file(it->path(), std::ios::binary);
            tree[relative] = std::string(std::istreambuf_iterator<char>(file), {});
        }
    }
    return tree;
}

uint8_t Input::byte()
{
    if (m_size == 0)
        return 0;
    --m_size;
    return *m_data++;
}

std::string Input::piece()
{
    const size_t announced = byte() | size_t(byte()) << 8;
    // An announced length beyond the input is cut to what is left: 300 announced with 10 bytes
    // remaining gives 10.
    const size_t length = std::min(announced, m_size);
    std::string text(reinterpret_cast<const char *>(m_data), length);
    m_data += length;
    m_size -= length;
    return text;
}

std::string Input::rest()
{
    std::string text(reinterpret_cast<const char *>(m_data), m_size);
    // Leaves the input at its end, so a later byte gives 0 and a later piece or rest is empty.
    m_data += m_size;
    m_size = 0;
    return text;
}

} // namespace fuzz
