// Library support: result texts, memory, buffers, texts, small text helpers and the debug log.
#include "support.h"

#include "hostroot/hostroot.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace nvsrv {

namespace {

// Provides the shared groundwork: result texts, allocation that throws when memory runs out,
// growable bytes and text, small text helpers and a process-wide debug log. Both containers keep
// one rule: capacity 0 marks storage they do not own, so release frees nothing then and Reserve
// makes a private copy. The log state sits in s_log; a writer first initializes it from the
// environment, then takes the mutex, opens the file on demand and writes its entry. Helpers ending
// in Locked expect the mutex to be held. This table is indexed by the negated result code, so its
// order must match the result enum.
const char *const s_errorTexts[] = {
    "No error.",
    "General failure.",
    "Invalid parameter.",
    "Invalid data format.",
    "Request is not supported.",
    "Driver is not installed.",
    "Server name is invalid.",
    "Can't connect to remote server.",
    "Access denied.",
    "Must use certificate credentials.",
    "Must use Smart Card credentials.",
    "Not connected.",
    "HTTP server returned error status.",
    "I/O error.",
    "Missing parameter.",
    "Conflicting options were specified.",
    "Invalid data.",
    "Invalid size.",
    "Buffer too small.",
    "Invalid algorithm.",
    "Invalid operation.",
    "Incorrect GCM tag.",
    "Incorrect signature.",
    "Incorrect password.",
    "Public and private keys doesn't match.",
    "Self-signed certificates can't be validated.",
    "Default certificates can't be validated.",
    "Can't validate certificate CA chain.",
    "Certificate has expired.",
    "Certificate has been revoked.",
    "Operation timed out.",
    "Canceled by user.",
    "Private key isn't available.",
    "Not found.",
    "End of file.",
};

// Smallest power of two strictly above value.
size_t powerOfTwoAbove(size_t value)
{
    // Once the top bit of value is set, no larger power of two fits: the shift would reach 0 and
    // the loop would never end.
    if (value >= (SIZE_MAX >> 1))
        throw std::bad_alloc();
    // An exact power moves on to the next one: 64 gives 128, as 100 does, and 0 gives 1.
    size_t result = 1;
    while (result <= value)
        result <<= 1;
    return result;
}

// The 16/32/48/64 steps shared by buffers and texts.
size_t raiseToSteps(size_t value)
{
    // Rounding small sizes up saves reallocations during short appends: 5 gives 16 and 33 gives
    // 48. From 64 on the value passes unchanged.
    if (value < 16)
        return 16;
    if (value < 32)
        return 32;
    if (value < 48)
        return 48;
    if (value < 64)
        return 64;
    return value;
}

// Stands in for the characters of a text without storage, so CStr() has a valid string to return.
// It is shared, so nothing may write to it.
char s_emptyText[1] = {0};

// Tells whether a source lies in a container's own contents, which a reallocation could move. The
// end is exclusive, and null on either side gives false.
bool pointsInto(const void *pointer, const void *begin, size_t length)
{
    auto p = static_cast<const uint8_t *>(pointer);
    auto b = static_cast<const uint8_t *>(begin);
    return p && b && p >= b && p < b + length;
}

} // namespace

// Code -34 reads entry 34; -35 or a positive code gives "UNKNOWN". The strings are static and must
// not be freed.
const char *GetErrorText(int code)
{
    const int count = static_cast<int>(sizeof(s_errorTexts) / sizeof(s_errorTexts[0]));
    if (code > 0 || -code >= count)
        return "UNKNOWN";
    return s_errorTexts[-code];
}

// ---- memory

void *AllocateMemory(size_t size)
{
    // malloc(0) may return null without a shortage, so one byte is requested and null keeps its
    // single meaning.
    void *p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void *AllocateZeroed(size_t count, size_t size)
{
    void *p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

// Size 0 becomes 1 because realloc with 0 may free the block and return null. After a throw the
// old block is still valid and still the caller's.
void *ReallocateMemory(void *pointer, size_t size)
{
    void *p = std::realloc(pointer, size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void FreeMemory(void *pointer)
{
    if (pointer)
        std::free(pointer);
}

// Null is copied as an empty string. The caller owns the copy and must free it.
char *DuplicateText(const char *text)
{
    if (!text)
        text = "";
    size_t length = std::strlen(text);
    auto copy = static_cast<char *>(AllocateMemory(length + 1));
    std::memcpy(copy, text, length + 1);
    return copy;
}

// Overwrites the characters up to the first zero byte, so the text must be terminated and come
// from the allocators above.
void SecureFreeText(char *text)
{
    if (!text)
        return;
    std::memset(text, 0xFF, std::strlen(text));
    // The fill above must not be dropped as a dead store before free.
    __asm__ __volatile__("" : : "r"(text) : "memory");
    std::free(text);
}

void SecureZeroMemory(void *pointer, size_t size)
{
    // Unlike a plain memset, explicit_bzero is not optimized away when the memory is not read
    // again.
    if (pointer && size)
        explicit_bzero(pointer, size);
}

// ---- Buffer

Buffer::Buffer(const void *bytes, size_t length)
{
    // Assign reads the fields, so they need defined values before it runs.
    Init();
    Assign(bytes, length);
}

Buffer::Buffer(const Buffer &other)
{
    Init();
    Assign(other.m_data, other.Length());
}

Buffer::Buffer(Buffer &&other) noexcept
    : m_data(other.m_data), m_length(other.m_length), m_capacity(other.m_capacity)
{
    // The source must forget the storage, or both destructors would free the same block. A
    // borrowed buffer moves as a borrowed one.
    other.Init();
}

Buffer &Buffer::operator=(const Buffer &other)
{
    if (this != &other)
        Assign(other.m_data, other.Length());
    return *this;
}

Buffer &Buffer::operator=(Buffer &&other) noexcept
{
    if (this != &other) {
        Release();
        m_data = other.m_data;
        m_length = other.m_length;
        m_capacity = other.m_capacity;
        other.Init();
    }
    return *this;
}

// Resets the fields without freeing, so owned storage must have been freed or handed on before.
void Buffer::Init()
{
    m_data = nullptr;
    m_length = 0;
    m_capacity = 0;
}

void Buffer::Release()
{
    if (m_capacity != 0)
        std::free(m_data);
    Init();
}

// Only ever grows. By default a size of 100 gives 128 and 128 gives 256; with exact, 100 stays
// 100, but 20 still becomes 32 by the steps.
void Buffer::Reserve(size_t size, bool exact)
{
    if (size <= m_capacity)
        return;
    size_t capacity = raiseToSteps(exact ? size : powerOfTwoAbove(size));
    if (m_capacity != 0) {
        m_data = static_cast<uint8_t *>(ReallocateMemory(m_data, capacity));
    } else {
        auto data = static_cast<uint8_t *>(AllocateMemory(capacity));
        // The first allocation takes over borrowed bytes as far as they fit: with 100 borrowed
        // bytes, an exact request for 10 allocates 16 and cuts the length to 16.
        size_t keep = m_length < capacity ? Length() : capacity;
        if (keep)
            std::memcpy(data, m_data, keep);
        if (keep < capacity)
            data[keep] = 0;
        m_data = data;
        m_length = keep;
    }
    m_capacity = capacity;
}

// Added bytes keep whatever the storage holds; Resize is the variant that clears them.
void Buffer::SetLength(size_t length)
{
    if (length > m_capacity)
        Reserve(length, true);
    m_length = length;
}

void Buffer::Resize(size_t length, bool exact)
{
    size_t old = Length();
    Reserve(length, exact);
    if (length > old)
        std::memset(m_data + old, 0, length - old);
    m_length = length;
}

void Buffer::Assign(const void *bytes, size_t length)
{
    if (length == 0 || !bytes) {
        m_length = 0;
        return;
    }
    // A source inside the contents overlaps the target, hence memmove and no Reserve: 4 bytes at
    // offset 6 simply move to offset 0.
    if (pointsInto(bytes, m_data, Length())) {
        std::memmove(m_data, bytes, length);
        m_length = length;
        return;
    }
    // With length 0, a buffer without its own storage carries no old bytes over into the new
    // block.
    m_length = 0;
    Reserve(length, true);
    std::memcpy(m_data, bytes, length);
    m_length = length;
}

// Refers to the caller's memory without copying, so that memory must outlive the use. The capacity
// stays 0 from Release, which marks the loan.
void Buffer::Borrow(const void *bytes, size_t length)
{
    Release();
    m_data = static_cast<uint8_t *>(const_cast<void *>(bytes));
    m_length = length;
}

void Buffer::Append(const void *bytes, size_t length)
{
    if (length == 0 || !bytes)
        return;
    size_t old = Length();
    if (pointsInto(bytes, m_data, old)) {
        // Reserve may move the storage, so a source inside it is remembered by offset and located
        // again in the new block.
        size_t offset = static_cast<const uint8_t *>(bytes) - m_data;
        Reserve(old + length);
        bytes = m_data + offset;
    } else {
        Reserve(old + length);
    }
    std::memmove(m_data + old, bytes, length);
    m_length = old + length;
}

void Buffer::MakeOwned()
{
    if (m_capacity == 0 && m_length != 0)
        Reserve(Length(), true);
    else if (m_capacity == 0)
        Init();
}

void Buffer::Shrink()
{
    if (m_capacity == 0 || m_capacity == m_length)
        return;
    // An empty buffer is released instead of shrunk, since storing capacity 0 beside a live block
    // would mark it as borrowed and leak it.
    if (m_length == 0) {
        Release();
        return;
    }
    m_data = static_cast<uint8_t *>(ReallocateMemory(m_data, Length()));
    m_capacity = m_length;
}

// Opens room without clearing it; the caller fills the gap. With 10 bytes, a gap of 4 at 6 moves
// bytes 6 to 9 to 10 to 13. A position past the end means the end.
void Buffer::InsertGap(size_t position, size_t count)
{
    size_t old = Length();
    if (position > old)
        position = old;
    Reserve(old + count);
    std::memmove(m_data + position + count, m_data + position, old - position);
    m_length = old + count;
}

void Buffer::Erase(size_t position, size_t count)
{
    size_t old = Length();
    if (position >= old)
        return;
    // Subtracting avoids an overflow of position + count. With 10 bytes, position 7 and count 9,
    // the count becomes 3.
    if (count > old - position)
        count = old - position;
    // The shift below writes to the storage, so borrowed bytes are copied first.
    MakeOwned();
    std::memmove(m_data + position, m_data + position + count, old - position - count);
    m_length = old - count;
}

// ---- Text

Text::Text() : m_length(0), m_capacity(0), m_chars(s_emptyText) {}

Text::Text(const char *text) : Text()
{
    Assign(text);
}

Text::Text(const char *bytes, size_t length) : Text()
{
    Assign(bytes, length);
}

Text::Text(const Text &other) : Text()
{
    // A source with capacity 0 is the shared empty text, which the delegated constructor has
    // already set up.
    if (other.m_capacity != 0)
        Assign(other.m_chars, other.m_length);
}

// Start and count are cut to the source: "hello" from 3 with count 10 gives "lo".
Text::Text(const Text &other, size_t start, size_t count) : Text()
{
    if (start > other.m_length)
        start = other.m_length;
    if (count > other.m_length - start)
        count = other.m_length - start;
    Assign(other.m_chars + start, count);
}

Text::Text(Text &&other) noexcept
    : m_length(other.m_length), m_capacity(other.m_capacity), m_chars(other.m_chars)
{
    other.m_length = 0;
    other.m_capacity = 0;
    other.m_chars = s_emptyText;
}

Text &Text::operator=(const Text &other)
{
    if (this != &other)
        Assign(other.m_chars, other.m_length);
    return *this;
}

Text &Text::operator=(Text &&other) noexcept
{
    if (this != &other) {
        Release();
        m_length = other.m_length;
        m_capacity = other.m_capacity;
        m_chars = other.m_chars;
        other.m_length = 0;
        other.m_capacity = 0;
        other.m_chars = s_emptyText;
    }
    return *this;
}

// The capacity survives because the text is moved or built in place; a copy would reserve only for
// its length.
Text Text::Reserved(size_t capacity)
{
    Text text;
    text.Reserve(capacity);
    return text;
}

void Text::Release()
{
    if (m_capacity != 0)
        std::free(m_chars);
    m_length = 0;
    m_capacity = 0;
    m_chars = s_emptyText;
}

// The size counts characters without the closing zero, for which one byte is added: 20 allocates
// 32 and gives capacity 31, 100 allocates 128, or 101 with exact.
void Text::Reserve(size_t size, bool exact)
{
    // Unlike in Buffer, size 0 still allocates for a text without storage; MakeOwned relies on
    // this to leave the shared empty text.
    if (m_capacity != 0 && size <= m_capacity)
        return;
    // Lengths are kept in 32 bits. The largest size let through rounds up to 2^32 bytes, and the
    // capacity of one less still fits.
    if (size >= UINT32_MAX - 1)
        throw std::bad_alloc();
    size_t allocation = raiseToSteps(size + 1);
    if (allocation > 64 && !exact)
        allocation = powerOfTwoAbove(size + 1);
    if (allocation - 1 > UINT32_MAX)
        throw std::bad_alloc();
    if (m_capacity != 0) {
        m_chars = static_cast<char *>(ReallocateMemory(m_chars, allocation));
    } else {
        auto chars = static_cast<char *>(AllocateMemory(allocation));
        size_t keep = m_length < allocation - 1 ? m_length : allocation - 1;
        std::memcpy(chars, m_chars, keep);
        chars[keep] = 0;
        m_chars = chars;
        m_length = static_cast<uint32_t>(keep);
    }
    m_capacity = static_cast<uint32_t>(allocation - 1);
    m_chars[m_capacity] = 0;
}

// Added characters are not cleared, so a caller can fill them through Data() first and set the
// length afterwards.
void Text::SetLength(size_t length)
{
    if (length == 0 && m_capacity == 0) {
        Release();
        return;
    }
    Reserve(length);
    m_length = static_cast<uint32_t>(length);
    m_chars[m_length] = 0;
}

void Text::Resize(size_t length)
{
    size_t old = m_length;
    SetLength(length);
    if (length > old)
        std::memset(m_chars + old, 0, length - old);
}

void Text::MakeOwned()
{
    if (m_capacity == 0)
        Reserve(m_length);
}

void Text::Assign(const char *bytes, size_t length)
{
    if (!bytes || length == 0) {
        if (m_capacity == 0)
            Release();
        else
            SetLength(0);
        return;
    }
    if (m_capacity != 0 && pointsInto(bytes, m_chars, m_length)) {
        std::memmove(m_chars, bytes, length);
    } else {
        // Release puts the text back to empty, so Reserve has no old characters to carry over.
        if (m_capacity == 0)
            Release();
        Reserve(length);
        std::memcpy(m_chars, bytes, length);
    }
    m_length = static_cast<uint32_t>(length);
    m_chars[m_length] = 0;
}

void Text::Assign(const char *text)
{
    Assign(text, text ? std::strlen(text) : 0);
}

void Text::Append(const char *bytes, size_t length)
{
    if (!bytes || length == 0)
        return;
    size_t old = m_length;
    if (m_capacity != 0 && pointsInto(bytes, m_chars, old)) {
        size_t offset = bytes - m_chars;
        Reserve(old + length);
        bytes = m_chars + offset;
    } else {
        Reserve(old + length);
    }
    std::memmove(m_chars + old, bytes, length);
    m_length = static_cast<uint32_t>(old + length);
    m_chars[m_length] = 0;
}

void Text::Append(const char *text)
{
    Append(text, text ? std::strlen(text) : 0);
}

void Text::Format(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    VFormat(format, arguments);
    va_end(arguments);
}

void Text::VFormat(const char *format, va_list arguments)
{
    // Formatted into a fresh text, so that arguments may point into this one.
    Text result = Reserved(64);
    for (;;) {
        va_list copy;
        // Each vsnprintf call uses up its argument list, and a result that does not fit needs
        // another pass, so each pass gets a copy.
        va_copy(copy, arguments);
        int written = std::vsnprintf(result.m_chars, size_t(result.m_capacity) + 1, format, copy);
        va_end(copy);
        if (written < 0) {
            result.SetLength(0);
            break;
        }
        // The return value is the full length needed. The first pass holds 127 characters; a
        // result of 200 reserves 255 and fits on the second.
        if (static_cast<size_t>(written) <= result.m_capacity) {
            result.m_length = static_cast<uint32_t>(written);
            break;
        }
        result.Reserve(static_cast<size_t>(written));
    }
    *this = std::move(result);
}

char *Text::Data()
{
    MakeOwned();
    return m_chars;
}

// ---- text operations

int GuidToString(const void *guid, char *destination, size_t size, bool braces)
{
    const auto *g = static_cast<const uint8_t *>(guid);
    uint32_t d1;
    uint16_t d2, d3;
    // The first three fields are numbers in host byte order, copied out because the source may be
    // unaligned. On a little-endian host bytes 33 22 11 00 print as 00112233; the last eight print
    // in stored order.
    std::memcpy(&d1, g, 4);
    std::memcpy(&d2, g + 4, 2);
    std::memcpy(&d3, g + 6, 2);
    const uint8_t *d4 = g + 8;
    int written = std::snprintf(destination, size, "%s%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%s",
                                braces ? "{" : "", d1, d2, d3, d4[0], d4[1], d4[2], d4[3], d4[4], d4[5],
                                d4[6], d4[7], braces ? "}" : "");
    // A length equal to size means the closing zero cut the text. The form takes 36 characters, or
    // 38 with braces, so 37 or 39 bytes are needed.
    if (written < 0 || static_cast<size_t>(written) >= size)
        return NVSRV_RC_BufferTooSmall;
    return NVSRV_RC_Success;
}

Text GuidToText(const void *guid, bool braces)
{
    char text[40];
    GuidToString(guid, text, sizeof(text), braces);
    return Text(text);
}

void UpperCase(char *text)
{
    // toupper is undefined for negative values, so the character is widened as unsigned.
    for (; text && *text; ++text)
        *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

void LowerCase(char *text)
{
    for (; text && *text; ++text)
        *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
}

int CallOnce(pthread_once_t *control, void (*routine)())
{
    return pthread_once(control, routine);
}

int RandomNumber()
{
    int value;
    // Draws again while the low byte is 0: 0x1200 is rejected, 0x1201 returned. The result is
    // therefore never 0.
    do {
        value = std::rand();
    } while ((value & 0xFF) == 0);
    return value;
}

// ---- debug log

namespace {

const char s_defaultPrefix[] = "NVL";
const char s_defaultTitle[] = "Debug Log";
const char s_defaultPath[] = "/opt/vyn/tmp/server.debug.log";

// The atomic fields are also read without the mutex, by the quick checks before logging; the
// others are touched only while it is held.
struct DebugLogState
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> needsInit{true};
    std::atomic<bool> enabled{false};
    char prefix[64] = "NVL";
    char path[4096] = "";   // empty with usesDefaultPath: the default path
    bool usesDefaultPath = true;
    char title[256] = "Debug Log";
    std::atomic<uint8_t> thresholds[64];
    FILE *file = nullptr;
};

DebugLogState s_log;

void copyText(char *destination, size_t size, const char *source)
{
    std::snprintf(destination, size, "%s", source);
}

// The first character decides: "7" gives 7, "20" keeps its low four bits and gives 4, "warning"
// gives 4. A missing, empty or unknown value gives 15, which lets every level pass.
int thresholdFromText(const char *value)
{
    if (!value || !*value)
        return 15;
    if (std::isdigit(static_cast<unsigned char>(*value)))
        return static_cast<int>(std::strtol(value, nullptr, 10) & 0xF);
    switch (std::toupper(static_cast<unsigned char>(*value))) {
    case 'E': return 2;
    case 'W': return 4;
    case 'T': return 6;
    case 'I': return 8;
    case 'S': return 10;
    default: return 15;
    }
}

bool isNullDevice(const char *value)
{
    return !strcasecmp(value, "none") || !strcasecmp(value, "nul") || !strcasecmp(value, "null")
        || !strcasecmp(value, "/dev/null");
}

// Runs under the mutex.
void initLocked()
{
    // Tested again under the mutex, as another thread may have finished the work while the caller
    // waited for it.
    if (!s_log.needsInit)
        return;
    // Only an enabled log reads the environment. With prefix NVL the names are NVLDEBUGLOG and
    // NVLDEBUGLEVEL, and a path found there replaces the one given to EnableDebugLog.
    if (s_log.enabled) {
        char name[128];
        std::snprintf(name, sizeof(name), "%sDEBUGLOG", s_log.prefix);
        if (const char *value = std::getenv(name)) {
            if (isNullDevice(value)) {
                s_log.enabled = false;
                s_log.path[0] = 0;
                s_log.usesDefaultPath = false;
            } else {
                copyText(s_log.path, sizeof(s_log.path), value);
                s_log.usesDefaultPath = false;
            }
        }
        std::snprintf(name, sizeof(name), "%sDEBUGLEVEL", s_log.prefix);
        int threshold = thresholdFromText(std::getenv(name));
        for (auto &t : s_log.thresholds)
            t = static_cast<uint8_t>(threshold);
    }
    // Cleared last: once InitDebugLog sees false it skips the mutex, so the settings must be
    // complete.
    s_log.needsInit = false;
}

// Besides closing the file, this restores the defaults and turns logging off, so a later lazy
// initialization stays off until EnableDebugLog. The thresholds are kept.
void closeLocked()
{
    if (s_log.file) {
        std::fputc('\n', s_log.file);
        std::fclose(s_log.file);
        s_log.file = nullptr;
    }
    s_log.needsInit = true;
    s_log.enabled = false;
    copyText(s_log.prefix, sizeof(s_log.prefix), s_defaultPrefix);
    copyText(s_log.title, sizeof(s_log.title), s_defaultTitle);
    s_log.path[0] = 0;
    s_log.usesDefaultPath = true;
}

void writeBanner(FILE *file)
{
    char dashes[80];
    std::memset(dashes, '-', 79);
    dashes[79] = 0;
    time_t now = std::time(nullptr);
    char when[64];
    if (!ctime_r(&now, when))
        copyText(when, sizeof(when), "\n");
    std::fprintf(file, "%s\n\n\t\t%s\n\n\t\t%s\n%s\n\n", dashes, s_log.title, when, dashes);
}

// Opens the log file when none is open; false when there is nowhere to write.
bool openLocked()
{
    if (s_log.file)
        return true;
    std::string path = s_log.usesDefaultPath ? vyn::hostPath(s_defaultPath) : std::string(s_log.path);
    if (path.empty())
        return false;
    // Appends to an existing file, refuses a symbolic link as the last path component, and gives a
    // new file to its owner only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (!file) {
        if (fd >= 0)
            ::close(fd);
        std::fprintf(stderr, "Failed to open log file: %s\n", path.c_str());
        // Forgetting the path stops further attempts: later entries find it empty and give up
        // silently until the log is enabled again.
        s_log.path[0] = 0;
        s_log.usesDefaultPath = false;
        return false;
    }
    s_log.file = file;
    writeBanner(file);
    return true;
}

// The mutex is not recursive, so code holding this guard must not call a function that takes it.
class LogLock
{
public:
    LogLock() { pthread_mutex_lock(&s_log.mutex); }
    ~LogLock() { pthread_mutex_unlock(&s_log.mutex); }
};

// One hex-dump line: label, 16 bytes in hex (a "-" before the ninth), two blanks, the characters.
void formatHexLine(char *line, size_t size, const uint8_t *bytes, size_t count, unsigned offset)
{
    int used = std::snprintf(line, size, "%04X: ", offset);
    // A short last line gets three blanks for each missing byte, which keeps the character column
    // aligned.
    for (size_t i = 0; i < 16; ++i) {
        if (i < count)
            used += std::snprintf(line + used, size - used, "%c%02X", i == 8 ? '-' : ' ', bytes[i]);
        else
            used += std::snprintf(line + used, size - used, "   ");
    }
    used += std::snprintf(line + used, size - used, "  ");
    for (size_t i = 0; i < 16; ++i) {
        char c = ' ';
        if (i < count)
            c = std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
        line[used++] = c;
    }
    line[used] = 0;
}

} // namespace

void InitDebugLog()
{
    if (!s_log.needsInit)
        return;
    LogLock lock;
    initLocked();
}

void EnableDebugLog(const char *prefix, const char *path, const char *title)
{
    LogLock lock;
    closeLocked();
    // Must come after closeLocked, which clears the flag, and before initLocked, which reads the
    // environment only when it is set.
    s_log.enabled = true;
    if (prefix)
        copyText(s_log.prefix, sizeof(s_log.prefix), prefix);
    if (path) {
        copyText(s_log.path, sizeof(s_log.path), path);
        s_log.usesDefaultPath = false;
    }
    if (title)
        copyText(s_log.title, sizeof(s_log.title), title);
    initLocked();
}

void CloseDebugLog()
{
    LogLock lock;
    if (!s_log.needsInit)
        closeLocked();
}

// A lower level is more important: 0x304 is level 4 of category 3 and passes when that category's
// threshold is 4 or more.
bool IsDebugLevelEnabled(int level)
{
    InitDebugLog();
    if (!s_log.enabled)
        return false;
    return (level & 0xF) <= s_log.thresholds[(level >> 8) & 0x3F];
}

// Returns the category's previous threshold; category -1 sets all 64 and returns 0. Enabling the
// log later overwrites these values.
int SetDebugLevel(int category, int threshold)
{
    if (category == -1) {
        for (auto &t : s_log.thresholds)
            t = static_cast<uint8_t>(threshold & 0xF);
        return 0;
    }
    auto &slot = s_log.thresholds[category & 0x3F];
    return slot.exchange(static_cast<uint8_t>(threshold & 0xF));
}

void DebugLogPrintf(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    DebugLogVPrintf(format, arguments);
    va_end(arguments);
}

void DebugLogVPrintf(const char *format, va_list arguments)
{
    InitDebugLog();
    if (!s_log.enabled)
        return;
    LogLock lock;
    if (!openLocked())
        return;
    char entry[1024];
    int used = 0;
    // Only the default file marks entries with a prefix, and only when it differs from the default
    // one.
    if (s_log.usesDefaultPath && std::strcmp(s_log.prefix, s_defaultPrefix) != 0)
        used = std::snprintf(entry, sizeof(entry), "<%s> ", s_log.prefix);
    std::vsnprintf(entry + used, sizeof(entry) - used, format, arguments);

    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    std::fprintf(s_log.file, "%04d/%02d/%02d %02d:%02d:%02d.%03d %s", utc.tm_year + 1900, utc.tm_mon + 1,
                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(now.tv_usec / 1000), entry);
    // Flushing each entry keeps it in the file even if the process ends abruptly.
    std::fflush(s_log.file);
}

// Sends each line as an entry of its own, so entries of other threads may fall between them. A
// dump of 20 bytes makes lines of 16 and 4.
void DebugLogHexDump(const void *data, size_t length)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (size_t offset = 0; offset < length; offset += 16) {
        char line[128];
        size_t count = length - offset < 16 ? length - offset : 16;
        formatHexLine(line, sizeof(line), bytes + offset, count, static_cast<unsigned>(offset));
        DebugLogPrintf("%s\n", line);
    }
}

} // namespace nvsrv
