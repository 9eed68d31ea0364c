// Files, paths and Base64 of the controller client library.
#pragma once

#include "support.h"

#include <cstddef>
#include <cstdint>

namespace nvsrv {

// Largest file the whole-file readers take.
constexpr size_t MaxFileSize = 64u * 1024u * 1024u;

bool PathExists(const char *path);
bool IsRegularFile(const char *path);
bool IsDirectory(const char *path);

// A whole file read for line-by-line parsing.
class LineReader
{
public:
    LineReader() = default;
    ~LineReader() { Release(); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    void Release();
    bool Load(const char *path);
    // The next line (its line end replaced by zero bytes), or null at the end.
    char *NextLine();

private:
    Buffer m_bytes;
    char *m_end = nullptr;
    char *m_cursor = nullptr;
};

// Splits "key <sep> value" in place; white space around key and value is dropped.
bool SplitKeyValue(char *line, char separator, char **key, char **value);

// A whole file in a buffer, followed in storage by two zero bytes not counted in its length.
struct FileBuffer
{
    Buffer buffer;
    const char *mode = "rb";

    bool Load(const char *path);
    bool Append(const char *path);
};

// Paths.
Text DirectoryPart(const char *path);
Text FilePart(const char *path);
Text FileNameWithoutExtension(const char *path);
Text Extension(const char *path);
bool HasExtension(const char *path);
Text ChangeExtension(const char *path, const char *extension);
Text JoinPaths(size_t count, const char *const *parts);
Text JoinWithDot(const char *part);
Text AbsolutePath(const char *path);
Text NormalizedAbsolutePath(const char *path);

// Base64 (RFC 4648, no line breaks). The caller frees the results with FreeMemory.
char *Base64Encode(const void *bytes, size_t length, const char *prefix);
uint8_t *Base64Decode(const char *text, size_t length, size_t *outLength);

} // namespace nvsrv
