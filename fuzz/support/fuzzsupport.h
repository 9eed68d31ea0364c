// What the fuzz targets share: quiet diagnostics, a host root for the run, files from bytes,
// and the check that turns a broken property into a crash that libFuzzer reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace fuzz {

// Aborts (libFuzzer keeps the input) when a property the input must keep does not hold.
void require(bool holds, const char *what);

// Standard output and Qt's messages go nowhere: printing the code's diagnostics would be most
// of the time spent. libFuzzer reports on standard error.
void quiet();

// A temporary directory (in TMPDIR) named by VYN_ROOT for the whole run, removed at exit; a run
// that libFuzzer ends without exit handlers leaves it to whoever owns TMPDIR (scripts/fuzz).
const std::string &hostRoot();

// The bytes written as the whole file; false when it cannot be written.
bool writeFile(const std::string &path, const uint8_t *data, size_t size);
// The text written as the whole file; a file that cannot be written breaks the run.
void put(const std::string &path, const std::string &text);

// A tool of the run's own in place of the host's: the script as <host root>/bin/<name>, a
// directory that comes first in PATH.
void installTool(const std::string &name, const std::string &script);

// Every entry below dir by its relative path: a file's content, "dir", or "link " and a link's target.
using Tree = std::map<std::string, std::string>;
Tree treeOf(const std::string &dir);

// Takes the input apart from the front: a byte (0 at the end), a length-prefixed piece, the rest.
class Input
{
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_size == 0; }
    uint8_t byte();
    // A piece of up to 2^16 - 1 bytes, its length in the two bytes before it (little-endian).
    std::string piece();
    std::string rest();

private:
    const uint8_t *m_data;
    size_t m_size;
};

} // namespace fuzz
