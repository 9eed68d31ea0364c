// Files, paths and Base64 of the controller client library.
#include "files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace nvsrv {

namespace {

// Appends the whole file to the buffer; false (buffer as before) when it does not open,
// cannot be read or would take the buffer beyond MaxFileSize.
bool appendWholeFile(const char *path, const char *mode, Buffer &buffer)
{
    if (!path)
        return false;
    FILE *file = std::fopen(path, mode);
    if (!file)
        return false;
    // Marks where the new data starts, so that a failure can cut back to the caller's earlier
    // content.
    const size_t old = buffer.Length();
    bool ok = true;
    struct stat status;
    // The reported size is only an early refusal and a hint for reserving room; the extra 2 bytes
    // are for the zero bytes added at the end. Pipes and devices have no useful size and go
    // straight to the loop.
    if (::fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode)) {
        if (static_cast<unsigned long long>(status.st_size) > MaxFileSize - old)
            ok = false;
        else
            buffer.Reserve(old + static_cast<size_t>(status.st_size) + 2, true);
    }
    uint8_t chunk[65536];
    while (ok) {
        size_t got = std::fread(chunk, 1, sizeof(chunk), file);
        if (got == 0) {
            ok = !std::ferror(file);
            break;
        }
        // Checked again for each chunk, because a file can grow after fstat and a non-regular file
        // was not measured at all.
        if (got > MaxFileSize - buffer.Length()) {
            ok = false;
            break;
        }
        buffer.Append(chunk, got);
    }
    std::fclose(file);
    // The stack copy holds file content too, so it is wiped on success and on failure alike.
    SecureZeroMemory(chunk, sizeof(chunk));
    if (!ok) {
        // What was read may be credential text: wiped before it is dropped.
        SecureZeroMemory(buffer.Data() + old, buffer.Length() - old);
        buffer.SetLength(old);
        return false;
    }
    // Two zero bytes after the data, not counted.
    size_t length = buffer.Length();
    // Resize makes the two bytes part of the buffer and SetLength takes them out of the count
    // again, so text parsers can rely on a terminator just past the data.
    buffer.Resize(length + 2, true);
    buffer.SetLength(length);
    return true;
}

bool statPath(const char *path, struct stat &status)
{
    // stat follows symbolic links, so a link is judged by its target and a dangling link counts as
    // absent.
    return path && ::stat(path, &status) == 0;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isSpace(char c)
{
    // The cast matters: passing a negative char, such as a byte of UTF-8 text, to std::isspace is
    // undefined.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

const char *lastOf(const char *path, const char *set)
{
    const char *found = nullptr;
    for (const char *p = path; *p; ++p) {
        if (std::strchr(set, *p))
            found = p;
    }
    return found;
}

const char *filePartOf(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

bool PathExists(const char *path)
{
    struct stat status;
    return statPath(path, status);
}

bool IsRegularFile(const char *path)
{
    struct stat status;
    return statPath(path, status) && S_ISREG(status.st_mode);
}

bool IsDirectory(const char *path)
{
    struct stat status;
    return statPath(path, status) && S_ISDIR(status.st_mode);
}

// ---- line reader

void LineReader::Release()
{
    // Credential files pass through here: the bytes are wiped before they are freed.
    SecureZeroMemory(m_bytes.Data(), m_bytes.Length());
    // Lines handed out by NextLine point into these bytes, so they become invalid here and on the
    // next Load.
    m_bytes.Release();
    m_end = nullptr;
    m_cursor = nullptr;
}

bool LineReader::Load(const char *path)
{
    Release();
    if (!appendWholeFile(path, "rb", m_bytes)) {
        Release();
        return false;
    }
    // appendWholeFile leaves zero bytes after the data.
    m_cursor = reinterpret_cast<char *>(m_bytes.Data());
    m_end = m_cursor + m_bytes.Length();
    return true;
}

char *LineReader::NextLine()
{
    // An empty file ends here at once, as does a reader that never loaded.
    if (!m_cursor || m_cursor >= m_end)
        return nullptr;
    char *line = m_cursor;
    char *p = m_cursor;
    // Lines are cut in place without copying: "ab\r\n\r\ncd" yields "ab", "" and "cd". The last
    // line needs no newline, because the zero byte after the data ends it, and a final newline
    // does not produce an extra empty line.
    while (p < m_end && *p != '\n') {
        if (*p == '\r')
            *p = 0;
        ++p;
    }
    if (p < m_end) {
        *p = 0;
        ++p;
    }
    m_cursor = p;
    return line;
}

// Splits in place at the first separator, so " name = a=b " gives "name" and "a=b". Both results
// point into line and live only as long as it does. "name=" succeeds with an empty value. On
// false, neither the line nor the outputs have been changed.
bool SplitKeyValue(char *line, char separator, char **key, char **value)
{
    if (!line)
        return false;
    while (isSpace(*line))
        ++line;
    char *sep = std::strchr(line, separator);
    if (!*line || !sep)
        return false;
    char *keyEnd = sep;
    while (keyEnd > line && isSpace(keyEnd[-1]))
        --keyEnd;
    *keyEnd = 0;
    // Taken from sep rather than keyEnd, which may have moved left past blanks.
    char *val = sep + 1;
    while (isSpace(*val))
        ++val;
    char *valEnd = val + std::strlen(val);
    while (valEnd > val && isSpace(valEnd[-1]))
        --valEnd;
    *valEnd = 0;
    *key = line;
    *value = val;
    return true;
}

// ---- file buffer

bool FileBuffer::Load(const char *path)
{
    buffer.Clear();
    return Append(path);
}

bool FileBuffer::Append(const char *path)
{
    // A failed append keeps the earlier content, whereas a failed Load leaves the buffer empty
    // because it clears first.
    return appendWholeFile(path, mode ? mode : "rb", buffer);
}

// ---- paths

Text DirectoryPart(const char *path)
{
    if (!path)
        return Text();
    const char *slash = std::strrchr(path, '/');
    // The slash is kept: "/etc/a.conf" gives "/etc/", and a bare "a.conf" gives an empty text.
    return slash ? Text(path, slash + 1 - path) : Text();
}

Text FilePart(const char *path)
{
    return path ? Text(filePartOf(path)) : Text();
}

Text FileNameWithoutExtension(const char *path)
{
    if (!path)
        return Text();
    const char *name = filePartOf(path);
    // Searched in the file part only, so a dot in a directory name does not count. Just the last
    // extension goes: "/a/b.tar.gz" gives "b.tar".
    const char *dot = std::strrchr(name, '.');
    return dot ? Text(name, dot - name) : Text(name);
}

Text Extension(const char *path)
{
    if (!path)
        return Text();
    const char *dot = std::strrchr(filePartOf(path), '.');
    return dot ? Text(dot + 1) : Text();
}

bool HasExtension(const char *path)
{
    // The last of these characters must be the dot, so "dir.d/file" has no extension, while
    // "name." has one.
    const char *last = path ? lastOf(path, ".:/\\") : nullptr;
    return last && *last == '.';
}

Text ChangeExtension(const char *path, const char *extension)
{
    if (!path)
        return Text();
    // Uses the same character set as HasExtension, so the position found is that of the dot.
    // "a.txt" with "log" or ".log" gives "a.log", and with a null or empty extension gives "a".
    Text result = HasExtension(path) ? Text(path, lastOf(path, ".:/\\") - path) : Text(path);
    if (extension && *extension == '.')
        ++extension;
    if (extension && *extension) {
        result.Append(".");
        result.Append(extension);
    }
    return result;
}

Text JoinPaths(size_t count, const char *const *parts)
{
    // The last part that starts with a slash discards everything before it: "/a", "b", "/c", "d"
    // gives "/c/d". Null and empty parts are skipped.
    size_t first = 0;
    for (size_t i = 0; i < count; ++i) {
        if (parts[i] && parts[i][0] == '/')
            first = i;
    }
    Text result;
    for (size_t i = first; i < count; ++i) {
        if (!parts[i] || !*parts[i])
            continue;
        if (!result.IsEmpty() && !std::strchr("/:\\", result.CStr()[result.Length() - 1]))
            result.Append("/");
        result.Append(parts[i]);
    }
    return result;
}

Text JoinWithDot(const char *part)
{
    // "x" becomes "./x", an absolute part is returned alone, and null gives ".".
    const char *parts[] = {".", part};
    return JoinPaths(2, parts);
}

Text AbsolutePath(const char *path)
{
    if (!path)
        return Text();
    if (path[0] == '/')
        return Text(path);
    char cwd[4096];
    // When the current directory cannot be read, or does not fit, the path comes back as it was
    // given, still relative.
    if (!::getcwd(cwd, sizeof(cwd)))
        return Text(path);
    const char *parts[] = {cwd, path};
    return JoinPaths(2, parts);
}

// Works on the text alone and does not consult the file system, so symbolic links are not
// resolved. "/a/./b//../c" becomes "/a/c".
Text NormalizedAbsolutePath(const char *path)
{
    Text absolute = AbsolutePath(path);
    Text result("/");
    const char *p = absolute.CStr();
    while (*p) {
        while (*p == '/')
            ++p;
        const char *end = std::strchr(p, '/');
        size_t length = end ? size_t(end - p) : std::strlen(p);
        if (length == 0)
            break;
        if (length == 1 && p[0] == '.') {
            // nothing
        } else if (length == 2 && p[0] == '.' && p[1] == '.') {
            const char *text = result.CStr();
            const char *slash = std::strrchr(text, '/');
            // Removes the last component but never the root: "/a/b" keeps 2 characters, "/a",
            // while "/a" and "/" keep 1, so ".." at the root has no effect.
            size_t keep = slash && slash != text ? size_t(slash - text) : 1;
            result = Text(result, 0, keep);
        } else {
            if (result.Length() > 1)
                result.Append("/");
            result.Append(p, length);
        }
        p += length;
    }
    return result;
}

// ---- Base64

namespace {

const char s_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextetOf(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Length of the line end at i (CR LF or LF), 0 when there is none.
size_t lineEndAt(const char *text, size_t length, size_t i)
{
    // Reads text[i] unchecked, so i must be below length. A carriage return without a line feed is
    // not a line end.
    if (text[i] == '\n')
        return 1;
    if (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n')
        return 2;
    return 0;
}

// Writes up to 3 bytes of a group of `count` sextets (2 to 4).
size_t emitGroup(const int *sextets, int count, uint8_t *out)
{
    // Missing sextets count as zero, and count sextets give count - 1 bytes. "TQ" is 19 and 16,
    // which gives bits 0x4D0000 and the single byte 0x4D.
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k)
        bits = (bits << 6) | static_cast<uint32_t>(k < count ? sextets[k] : 0);
    const size_t bytes = static_cast<size_t>(count - 1);
    if (out) {
        for (size_t b = 0; b < bytes; ++b)
            out[b] = static_cast<uint8_t>(bits >> (16 - 8 * b));
    }
    return bytes;
}

// Decodes into out (or only counts with out null); -1 for an invalid text.
long decodeBase64(const char *text, size_t length, uint8_t *out)
{
    int sextets[4];
    int inGroup = 0;
    int padding = 0;
    size_t produced = 0;
    size_t i = 0;
    while (i < length) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Line ends are skipped anywhere, even inside a group, so wrapped text needs no fixed line
        // length.
        if (size_t end = lineEndAt(text, length, i)) {
            i += end;
            continue;
        }
        if (isBlank(c)) {
            // Blanks are accepted only at the end of a line or of the text: "TWFu " passes, "TW
            // Fu" is refused.
            size_t j = i;
            while (j < length && isBlank(text[j]))
                ++j;
            if (j < length && !lineEndAt(text, length, j))
                return -1;
            i = j;
            continue;
        }
        ++i;
        if (c == '=') {
            if (++padding > 2)
                return -1;
            continue;
        }
        int value = sextetOf(c);
        // Once padding has begun, only more padding, line ends and trailing blanks may follow.
        if (value < 0 || padding > 0)
            return -1;
        sextets[inGroup++] = value;
        if (inGroup == 4) {
            produced += emitGroup(sextets, 4, out ? out + produced : nullptr);
            inGroup = 0;
        }
    }
    // A final group: two or three characters, padded to four or not padded at all.
    if (inGroup == 1 || (padding > 0 && inGroup + padding != 4))
        return -1;
    if (inGroup > 1)
        produced += emitGroup(sextets, inGroup, out ? out + produced : nullptr);
    return static_cast<long>(produced);
}

} // namespace

char *Base64Encode(const void *bytes, size_t length, const char *prefix)
{
    if (length == 0 || !bytes)
        return nullptr;
    const auto *in = static_cast<const uint8_t *>(bytes);
    const size_t prefixLength = prefix ? std::strlen(prefix) : 0;
    // Rounds up to whole groups: 1 byte needs one group of 4 characters, 4 bytes need two. The
    // allocation adds the prefix and a terminator.
    const size_t groups = (length + 2) / 3;
    auto *text = static_cast<char *>(AllocateMemory(prefixLength + groups * 4 + 1));
    // The empty string stands in for a null prefix, because memcpy must not be given a null
    // pointer even for zero bytes.
    std::memcpy(text, prefix ? prefix : "", prefixLength);
    char *out = text + prefixLength;
    for (size_t i = 0; i < length; i += 3) {
        // One remaining byte gives two characters and "==", two give three and "=": 0x4D alone
        // becomes "TQ==", while 0x4D 0x61 0x6E becomes "TWFu".
        const size_t left = length - i;
        uint32_t bits = uint32_t(in[i]) << 16;
        if (left > 1)
            bits |= uint32_t(in[i + 1]) << 8;
        if (left > 2)
            bits |= in[i + 2];
        *out++ = s_alphabet[(bits >> 18) & 0x3F];
        *out++ = s_alphabet[(bits >> 12) & 0x3F];
        *out++ = left > 1 ? s_alphabet[(bits >> 6) & 0x3F] : '=';
        *out++ = left > 2 ? s_alphabet[bits & 0x3F] : '=';
    }
    *out = 0;
    return text;
}

uint8_t *Base64Decode(const char *text, size_t length, size_t *outLength)
{
    if (outLength)
        *outLength = 0;
    if (!text)
        return nullptr;
    // The first pass validates and counts, so memory is allocated only for valid text and at the
    // exact size. The second pass reads the same input and cannot fail. Invalid text and text that
    // decodes to nothing both give null with a length of 0.
    long count = decodeBase64(text, length, nullptr);
    if (count <= 0)
        return nullptr;
    auto *bytes = static_cast<uint8_t *>(AllocateMemory(static_cast<size_t>(count)));
    decodeBase64(text, length, bytes);
    if (outLength)
        *outLength = static_cast<size_t>(count);
    return bytes;
}

} // namespace nvsrv
