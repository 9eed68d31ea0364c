// Library support of the controller client library: result codes and their texts, memory
// that reports exhaustion by throwing, the byte buffer and the counted text, small text
// operations, once-only and random helpers, and the library's debug log.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace nvsrv {

// Library result codes: 0 or negative.
enum
{
    NVSRV_RC_Success = 0,
    NVSRV_RC_GeneralFailure = -1,
    NVSRV_RC_InvalidParameter = -2,
    NVSRV_RC_InvalidDataFormat = -3,
    NVSRV_RC_NotSupported = -4,
    NVSRV_RC_DriverNotInstalled = -5,
    NVSRV_RC_InvalidServerName = -6,
    NVSRV_RC_CantConnect = -7,
    NVSRV_RC_AccessDenied = -8,
    NVSRV_RC_MustUseCertificate = -9,
    NVSRV_RC_MustUseSmartCard = -10,
    NVSRV_RC_NotConnected = -11,
    NVSRV_RC_HttpErrorStatus = -12,
    NVSRV_RC_IOError = -13,
    NVSRV_RC_MissingParameter = -14,
    NVSRV_RC_ConflictingOptions = -15,
    NVSRV_RC_InvalidData = -16,
    NVSRV_RC_InvalidSize = -17,
    NVSRV_RC_BufferTooSmall = -18,
    NVSRV_RC_InvalidAlgorithm = -19,
    NVSRV_RC_InvalidOperation = -20,
    NVSRV_RC_IncorrectGcmTag = -21,
    NVSRV_RC_IncorrectSignature = -22,
    NVSRV_RC_IncorrectPassword = -23,
    NVSRV_RC_KeyMismatch = -24,
    NVSRV_RC_SelfSignedCertificate = -25,
    NVSRV_RC_DefaultCertificate = -26,
    NVSRV_RC_CertificateChain = -27,
    NVSRV_RC_CertificateExpired = -28,
    NVSRV_RC_CertificateRevoked = -29,
    NVSRV_RC_TimedOut = -30,
    NVSRV_RC_Canceled = -31,
    NVSRV_RC_NoPrivateKey = -32,
    NVSRV_RC_NotFound = -33,
    NVSRV_RC_EndOfFile = -34,
};

const char *GetErrorText(int code);

// Memory: exhaustion throws std::bad_alloc, never returns null.
void *AllocateMemory(size_t size);
void *AllocateZeroed(size_t count, size_t size);
void *ReallocateMemory(void *pointer, size_t size);
void FreeMemory(void *pointer);
char *DuplicateText(const char *text);
void SecureFreeText(char *text);
void SecureZeroMemory(void *pointer, size_t size);

// Growable bytes. Capacity 0 means the data is borrowed and never freed here.
class Buffer
{
public:
    Buffer() { Init(); }
    Buffer(const void *bytes, size_t length);
    Buffer(const Buffer &other);
    Buffer(Buffer &&other) noexcept;
    ~Buffer() { Release(); }
    Buffer &operator=(const Buffer &other);
    Buffer &operator=(Buffer &&other) noexcept;

    void Init();
    void Release();
    void Reserve(size_t size, bool exact = false);
    void SetLength(size_t length);
    void Resize(size_t length, bool exact = false);
    void Clear() { m_length = 0; }
    void Assign(const void *bytes, size_t length);
    void Borrow(const void *bytes, size_t length);
    void Append(const void *bytes, size_t length);
    void MakeOwned();
    void Shrink();
    void InsertGap(size_t position, size_t count);
    void Erase(size_t position, size_t count);

    uint8_t *Data() { return m_data; }
    const uint8_t *Data() const { return m_data; }
    size_t Length() const { return static_cast<size_t>(m_length); }
    size_t Capacity() const { return static_cast<size_t>(m_capacity); }

    // The buffer as an array of elements of one size.
    template <class T> T *Elements() { return reinterpret_cast<T *>(m_data); }
    template <class T> const T *Elements() const { return reinterpret_cast<const T *>(m_data); }
    template <class T> size_t Count() const { return Length() / sizeof(T); }
    template <class T> void Add(const T &element)
    {
        static_assert(std::is_trivially_copyable<T>::value, "a buffer holds its elements as bytes");
        Append(&element, sizeof(T));
    }

private:
    uint8_t *m_data;
    uint64_t m_length;
    uint64_t m_capacity;
};

// Counted text. An owned text has a zero byte after its last character; it may hold zero bytes.
// Capacity 0 means the characters are borrowed (the shared empty text) and copied before a change.
class Text
{
public:
    Text();
    Text(const char *text);
    Text(const char *bytes, size_t length);
    Text(const Text &other);
    Text(const Text &other, size_t start, size_t count);
    Text(Text &&other) noexcept;
    ~Text() { Release(); }
    Text &operator=(const Text &other);
    Text &operator=(Text &&other) noexcept;
    static Text Reserved(size_t capacity);

    void Release();
    void Reserve(size_t size, bool exact = false);
    void SetLength(size_t length);
    void Resize(size_t length);
    void MakeOwned();
    void Assign(const char *bytes, size_t length);
    void Assign(const char *text);
    void Assign(const Text &other) { *this = other; }
    void Append(const char *bytes, size_t length);
    void Append(const char *text);
    void Format(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void VFormat(const char *format, va_list arguments) __attribute__((format(printf, 2, 0)));

    size_t Length() const { return m_length; }
    size_t Capacity() const { return m_capacity; }
    bool IsEmpty() const { return m_length == 0; }
    const char *CStr() const { return m_chars; }
    // Writable characters; makes the text owned first.
    char *Data();

private:
    uint32_t m_length;
    uint32_t m_capacity;
    char *m_chars;
};

// Text operations.
int GuidToString(const void *guid, char *destination, size_t size, bool braces);
Text GuidToText(const void *guid, bool braces);
void UpperCase(char *text);
void LowerCase(char *text);

// Once per process and the C random generator.
int CallOnce(pthread_once_t *control, void (*routine)());
int RandomNumber();

// Debug log. Levels: low 4 bits the level, bits 8 to 13 the category.
enum
{
    NVSRV_DEBUG_E = 2,
    NVSRV_DEBUG_W = 4,
    NVSRV_DEBUG_T = 6,
    NVSRV_DEBUG_I = 8,
    NVSRV_DEBUG_S = 10,
};

void InitDebugLog();
void EnableDebugLog(const char *prefix, const char *path, const char *title);
void CloseDebugLog();
bool IsDebugLevelEnabled(int level);
int SetDebugLevel(int category, int threshold);
void DebugLogPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void DebugLogVPrintf(const char *format, va_list arguments) __attribute__((format(printf, 1, 0)));
void DebugLogHexDump(const void *data, size_t length);

} // namespace nvsrv

// One debug entry when its level is enabled.
#define NVSRV_DEBUG(level, ...)                          \
    do {                                                 \
        if (::nvsrv::IsDebugLevelEnabled(level))         \
            ::nvsrv::DebugLogPrintf(__VA_ARGS__);        \
    } while (0)
