// HTTP of the client library: header lists, the request and answer records and the HTTP/1.1
// client over the library's TLS socket.
#include "http.h"

#include "crypto.h"
#include "files.h"
#include "tlssocket.h"

#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace nvsrv {

namespace {

// Builds HTTP/1.1 requests, sends them over one socket and reads each answer back into an
// HttpResponse. SetURL must succeed before SendRequest, and ReceiveResponse must follow a sent
// request before the next one is accepted. The headers of a request are layered in a fixed order
// in which later layers replace earlier ones. The connection stays open for the next request only
// when the answer asks for it; a failed write or a failed receive closes it. Received sizes are
// held to limits before memory grows for them.
const char kUserAgent[] = "zizuzizu/2.1.0.0 (VMware)";
// The longest body a text holds.
constexpr uint64_t kMaxBodyLength = UINT32_MAX - 2;
// The smallest read step whose pages are mapped ahead of the reads.
constexpr size_t kPrefaultLength = 1 << 20;
// What a peer's header block may make the client hold.
constexpr size_t kMaxHeaderLines = 256;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// The first read of a body; later reads double what arrived so far.
constexpr size_t kFirstBodyRead = 64 * 1024;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

const char *skipSpace(const char *text)
{
    while (*text && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    return text;
}

// Lengths are compared first, so a prefix does not match: "http" is not equal to "https".
bool equalsNoCase(const Text &text, const char *other)
{
    const size_t length = std::strlen(other);
    return text.Length() == length && strncasecmp(text.CStr(), other, length) == 0;
}

#ifdef MADV_POPULATE_WRITE
// Known at compile time, so that no helper thread is started where prefault would do nothing.
constexpr bool kMapsAhead = true;
#else
constexpr bool kMapsAhead = false;
#endif

// Maps the pages of a body's range in one call instead of one page fault each. Only a hint:
// where the system does not take it, the reads fault the pages in.
void prefault(char *data, size_t length)
{
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Start is rounded up and end down, which keeps the call to whole pages inside the range. With
    // 4096-byte pages, data at 0x1010 and length 0x3000 give 0x2000 to 0x4000, two pages.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + length) & ~(page - 1);
    // A range without a whole page gives end <= start, and end - start would then wrap. Populating
    // for write leaves the contents as they are, so it may run while the socket writes into the
    // same pages.
    if (end > start)
        ::madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)length;
#endif
}

// Maps a large read step's fresh pages on a helper thread while the reads fill the step from
// its front, so that mapping and receiving run side by side instead of one after the other.
// The thread ends before the body may move again.
class CPrefault
{
public:
    CPrefault(char *data, size_t length)
    {
        // Steps grow with the body, so the first 1 MiB step can come once 1 MiB has arrived;
        // smaller steps are left to ordinary page faults.
        if (!kMapsAhead || length < kPrefaultLength)
            return;
        try {
            m_thread = std::thread(prefault, data, length);
        } catch (const std::system_error &) {
            // No thread to spare: the reads fault the pages in.
        }
    }
    ~CPrefault()
    {
        // Destroying a thread that is still joinable ends the program. It is not joinable when the
        // step was small or no thread could be started.
        if (m_thread.joinable())
            m_thread.join();
    }
    CPrefault(const CPrefault &) = delete;
    CPrefault &operator=(const CPrefault &) = delete;

private:
    std::thread m_thread;
};

// Overwrites the text's bytes in place and keeps its length, so a wiped text is full of 0xFF until
// it is released or assigned again.
void wipe(Text &text)
{
    if (text.Capacity() != 0)
        std::memset(text.Data(), 0xFF, text.Length());
}

// Value of the leading digits in the base (saturating above the longest body); `digits`
// counts them, at most maxDigits are read.
uint64_t leadingNumber(const char *text, size_t maxDigits, int base, size_t *digits)
{
    uint64_t value = 0;
    size_t n = 0;
    for (; n < maxDigits && text[n]; ++n) {
        const char c = text[n];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        // Stops at the first character that is no digit in the base: "1a;x" in base 16 gives 26
        // with two digits. No digit at all gives 0 with a count of 0, which is how callers tell a
        // missing number from a zero.
        if (digit < 0)
            break;
        // Once above the longest body the value stays put while the digits are still counted. The
        // test comes before the multiplication, so the product stays far below the 64-bit range.
        value = value > kMaxBodyLength ? value : value * base + digit;
    }
    *digits = n;
    return value;
}

} // namespace

// ---- HttpHeaders

HttpHeaders::HttpHeaders(const HttpHeaders &other)
{
    *this = other;
}

HttpHeaders &HttpHeaders::operator=(const HttpHeaders &other)
{
    // Clear below would destroy the entries that are about to be copied.
    if (this == &other)
        return *this;
    Clear();
    for (size_t i = 0; i < other.Count(); ++i) {
        Entry &entry = append();
        entry.name = other.At(i).name;
        entry.value = other.At(i).value;
    }
    return *this;
}

// A new empty entry at the end; on growth the entries move into new storage.
HttpHeaders::Entry &HttpHeaders::append()
{
    const size_t count = Count();
    const size_t needed = (count + 1) * sizeof(Entry);
    // The buffer holds raw bytes in which entries are built by hand; its length is the number of
    // entries times sizeof(Entry).
    if (needed > m_entries.Capacity()) {
        Buffer bigger;
        bigger.Reserve(needed);
        auto *moved = reinterpret_cast<Entry *>(bigger.Data());
        for (size_t i = 0; i < count; ++i) {
            // Entries are moved one by one because the buffer knows nothing of constructors. Each
            // old entry is destroyed at once, so the old storage holds no live object when it is
            // replaced.
            new (moved + i) Entry(std::move(entries()[i]));
            entries()[i].~Entry();
        }
        bigger.SetLength(count * sizeof(Entry));
        m_entries = std::move(bigger);
    }
    m_entries.SetLength(needed);
    // `count` was taken before the length changed, so it is the index of the new slot. The
    // returned reference holds only until the next append, which may move the entries.
    return *new (entries() + count) Entry();
}

// Does not look for an existing entry, so repeated names stay separate; received headers are
// stored this way. A null name or value is taken as empty.
void HttpHeaders::Add(const char *name, const char *value)
{
    Entry &entry = append();
    entry.name.Assign(skipSpace(name ? name : ""));
    entry.value.Assign(skipSpace(value ? value : ""));
}

// Adds the header when the name is absent. When it is present, `replace` false leaves it alone;
// true overwrites the first match, or adds a further entry for a multi-value name. So a second
// Host replaces the first, while a second Cookie stands beside it.
void HttpHeaders::Set(const char *name, const char *value, bool replace)
{
    const char *v = value ? value : "";
    // Done here because the overwriting branch below does not pass through Add, which drops
    // leading white space itself.
    while (isBlank(*v))
        ++v;
    const size_t at = Find(name);
    if (at == Count()) {
        Add(name, v);
        return;
    }
    if (!replace)
        return;
    if (IsMultiValueHeader(name))
        Add(name, v);
    else
        entries()[at].value.Assign(v);
}

bool HttpHeaders::IsMultiValueHeader(const char *name)
{
    for (const char *multi : {"Cookie", "Set-Cookie", "Connection", "Server-Timing", "Via"}) {
        if (name && !strcasecmp(name, multi))
            return true;
    }
    return false;
}

// Entries of the other list win over single-value names already here and are added to multi-value
// ones.
void HttpHeaders::Merge(const HttpHeaders &other)
{
    // Without the copy, a multi-value entry would be added to the very list being walked, and the
    // loop would chase its own growing end.
    if (&other == this) {
        const HttpHeaders copy(other);
        Merge(copy);
        return;
    }
    for (size_t i = 0; i < other.Count(); ++i)
        Set(other.At(i).name.CStr(), other.At(i).value.CStr(), true);
}

// Returns the index of the first match. Count() stands for "not found", and a null name gives it
// too, since the loop does not run.
size_t HttpHeaders::Find(const char *name) const
{
    const size_t count = Count();
    for (size_t i = 0; name && i < count; ++i) {
        if (equalsNoCase(At(i).name, name))
            return i;
    }
    return count;
}

// An absent header and one with an empty value both give an empty text; Find tells them apart.
Text HttpHeaders::Get(const char *name) const
{
    const size_t at = Find(name);
    return at == Count() ? Text() : Text(At(at).value);
}

size_t HttpHeaders::TotalSize() const
{
    size_t size = 0;
    // The 4 stands for ": " and the line end: "Host" with "a.b" takes 4 + 3 + 4 = 11 bytes. The
    // blank line that closes the block is not included.
    for (size_t i = 0; i < Count(); ++i)
        size += At(i).name.Length() + At(i).value.Length() + 4;
    return size;
}

void HttpHeaders::Clear()
{
    // The buffer frees bytes only, so each entry must be destroyed here before the storage goes.
    for (size_t i = 0; i < Count(); ++i)
        entries()[i].~Entry();
    m_entries.Release();
}

// Overwrites the values before they are released; the names are not overwritten.
void HttpHeaders::Wipe()
{
    for (size_t i = 0; i < Count(); ++i)
        wipe(entries()[i].value);
    Clear();
}

void HttpResponse::Init()
{
    statusCode = 0;
    statusText.Release();
    headers.Clear();
    body.Release();
    result = 0;
}

// ---- HttpClient

namespace {

// What does not depend on the socket: the target, the credential and the default headers.
class HttpClientImplCommon : public HttpClient::ImplBase
{
public:
    // A failed crypto start does not fail construction. It is remembered, and SetURL, SendRequest
    // and ReceiveResponse then return NVSRV_RC_NotSupported.
    HttpClientImplCommon() : m_ready(crypto::Initialize() == NVSRV_RC_Success)
    {
        // UseCredentials and the destructor hand this record to FreeCredentials even if no
        // credential was ever given, so it must not hold stray pointers.
        std::memset(&m_credential, 0, sizeof(m_credential));
    }
    ~HttpClientImplCommon() override { FreeCredentials(&m_credential); }

    int UseCredentials(const CredentialRecord *record) override
    {
        // The old credential goes first, so it is no longer in use even when the new one is
        // refused.
        FreeCredentials(&m_credential);
        return ProcessCredentials(record, &m_credential);
    }

    // Host, port and the TLS flag change only once the scheme is accepted, so a refused URL leaves
    // the earlier target in place. A user in the URL replaces the held credential before that
    // check.
    int SetURL(const URL &url) override
    {
        if (!m_ready)
            return NVSRV_RC_NotSupported;
        if (url.host.IsEmpty())
            return NVSRV_RC_InvalidServerName;
        if (!url.user.IsEmpty()) {
            // This record only borrows the URL's strings for the call and is not freed here.
            CredentialRecord record;
            std::memset(&record, 0, sizeof(record));
            record.type = QUIB_CredentialType_UserAndPassword;
            record.fields.user = const_cast<char *>(url.user.CStr());
            record.fields.password = const_cast<char *>(url.password.CStr());
            const int rc = UseCredentials(&record);
            if (rc != NVSRV_RC_Success)
                return rc;
        }
        if (url.scheme.IsEmpty() || equalsNoCase(url.scheme, "https"))
            m_useTls = true;
        else if (equalsNoCase(url.scheme, "http"))
            m_useTls = false;
        else
            return NVSRV_RC_InvalidDataFormat;
        // An explicit port wins; otherwise https or an empty scheme gives 443 and http gives 80.
        m_port = url.port != 0 ? static_cast<uint32_t>(url.port) : (m_useTls ? 443 : 80);
        m_host = url.host;
        return NVSRV_RC_Success;
    }

    void SetRequestHeader(const char *name, const char *value) override { m_defaultHeaders.Set(name, value, true); }

protected:
    bool usesTls() const { return NetSocket::UsesTls(m_port, m_useTls); }

    // True when the request would carry a password or a session token over plain http.
    bool exposesSecret(const HttpRequest &request) const
    {
        if (usesTls())
            return false;
        if (m_credential.type == QUIB_CredentialType_ObscuredUserAndPassword
            || m_credential.type == QUIB_CredentialType_SessionToken)
            return true;
        // Headers set by hand count as secrets too, in the default list as well as in the request,
        // even when their value is empty.
        for (const HttpHeaders *list : {&m_defaultHeaders, &request.headers}) {
            if (list->Find("Authorization") != list->Count() || list->Find("X-Auth-Token") != list->Count())
                return true;
        }
        return false;
    }

    // The header list of a request: the fixed headers, the authorisation of the held
    // credential, the default headers, then the request's own.
    int buildHeaders(const HttpRequest &request, HttpHeaders &headers) const
    {
        headers.Set("Host", m_host.CStr(), true);
        headers.Set("Accept", "*/*", true);
        // receiveBody stores the bytes as they arrive and undoes no compression, so none is
        // invited.
        headers.Set("Accept-Encoding", "identity", true);
        headers.Set("Connection", "Keep-Alive", true);
        headers.Set("User-Agent", kUserAgent, true);
        if (!request.body.IsEmpty()) {
            char length[32];
            std::snprintf(length, sizeof(length), "%lu", static_cast<unsigned long>(request.body.Length()));
            headers.Set("Content-Type", "application/octet-string", true);
            headers.Set("Content-Length", length, true);
        }
        const int rc = addAuthorization(headers);
        if (rc != NVSRV_RC_Success)
            return rc;
        // Merged after the authorisation, so a default Authorization header replaces the one made
        // from the credential, and the request's own replaces both.
        headers.Merge(m_defaultHeaders);
        headers.Merge(request.headers);
        return NVSRV_RC_Success;
    }

    bool m_ready;
    bool m_useTls = false;
    uint32_t m_port = 0;
    Text m_host;
    CredentialRecord m_credential;
    HttpHeaders m_defaultHeaders;

private:
    int addAuthorization(HttpHeaders &headers) const
    {
        if (m_credential.type == QUIB_CredentialType_SessionToken) {
            const Text token(m_credential.token, m_credential.tokenLength);
            headers.Set("X-Auth-Token", token.CStr(), true);
            return NVSRV_RC_Success;
        }
        // Other credential types add no header; a public key is handed to the socket in connect
        // instead.
        if (m_credential.type != QUIB_CredentialType_ObscuredUserAndPassword)
            return NVSRV_RC_Success;
        char *user = DecodeCredentialText(m_credential.fields.user);
        char *password = DecodeCredentialText(m_credential.fields.password);
        // This result stands unless both the user and the password can be decoded.
        int rc = NVSRV_RC_AccessDenied;
        if (user && password) {
            // Reserved whole, so that no partial copy of the secret is left behind by a growth.
            Text pair = Text::Reserved(std::strlen(user) + 1 + std::strlen(password));
            // User "ab" and password "c" make "ab:c", which is sent as "Basic YWI6Yw==".
            pair.Append(user);
            pair.Append(":");
            pair.Append(password);
            char *value = Base64Encode(pair.CStr(), pair.Length(), "Basic ");
            headers.Set("Authorization", value, true);
            wipe(pair);
            SecureFreeText(value);
            rc = NVSRV_RC_Success;
        }
        SecureFreeText(user);
        SecureFreeText(password);
        return rc;
    }
};

class HttpClientImpl : public HttpClientImplCommon
{
public:
    // Runs before the base class frees the credential, whose address may have been given to the
    // socket.
    ~HttpClientImpl() override { Close(); }

    int SetURL(const URL &url) override
    {
        const int rc = HttpClientImplCommon::SetURL(url);
        if (rc == NVSRV_RC_Success)
            m_urlSet = true;
        return rc;
    }

    // Leaves m_requestPending as it is: after closing with an answer outstanding, ReceiveResponse
    // must be called once, returning NVSRV_RC_NotConnected, before a new request is accepted.
    void Close() override
    {
        if (!m_socket.IsConnected())
            return;
        m_socket.Disconnect();
        NVSRV_DEBUG(NVSRV_DEBUG_I, "HttpClient::Close: Connection closed\n");
    }

    int SendRequest(const HttpRequest &request) override
    {
        if (!m_ready)
            return NVSRV_RC_NotSupported;
        if (!m_urlSet)
            return NVSRV_RC_NotConnected;
        if (m_requestPending)
            return NVSRV_RC_InvalidOperation;
        // Checked before connecting, so a refused request puts nothing on the wire.
        if (exposesSecret(request)) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "HttpClient::SendRequest: Credentials are not sent over plain http\n");
            return NVSRV_RC_InvalidOperation;
        }
        int rc = connect();
        if (rc == NVSRV_RC_Success)
            rc = writeRequestLine(request);
        if (rc == NVSRV_RC_Success)
            rc = writeHeaders(request);
        if (rc == NVSRV_RC_Success && !request.body.IsEmpty()
            && m_socket.Write(request.body.CStr(), request.body.Length()) != NVSRV_RC_Success)
            rc = writeFailed("HttpClient::SendRequest: Socket write failed (body)\n");
        if (rc == NVSRV_RC_Success && m_socket.Flush() != NVSRV_RC_Success)
            rc = writeFailed("HttpClient::SendRequest: Socket flush failed\n");
        // Set only when the whole request was written and flushed; a failed one may be sent again
        // without a ReceiveResponse between.
        m_requestPending = rc == NVSRV_RC_Success;
        return rc;
    }

    // A larger limit is lowered to the longest body a text holds.
    void SetBodyLimit(uint64_t bytes) override { m_bodyLimit = std::min(bytes, kMaxBodyLength); }

    int ReceiveResponse(HttpResponse &response) override
    {
        // Comes before the checks, so a reused record shows no earlier answer even when the call
        // is refused.
        response.Init();
        if (!m_ready)
            return NVSRV_RC_NotSupported;
        if (!m_requestPending)
            return NVSRV_RC_InvalidOperation;
        // Cleared before reading, so an answer that fails halfway cannot be asked for again.
        m_requestPending = false;
        if (!m_socket.IsConnected())
            return NVSRV_RC_NotConnected;
        int rc = receiveStatus(response);
        if (rc == NVSRV_RC_Success)
            rc = receiveHeaders(response);
        if (rc == NVSRV_RC_Success)
            rc = receiveBody(response);
        // Only a Connection value of exactly "Keep-Alive", in either case, keeps the socket. Any
        // other value, or none, closes it although the call succeeds.
        if (rc == NVSRV_RC_Success && equalsNoCase(response.headers.Get("Connection"), "Keep-Alive"))
            return rc;
        Close();
        return rc;
    }

private:
    int connect()
    {
        // An open connection is used as it stands; a target or certificate set since then counts
        // only from the next connection on.
        if (m_socket.IsConnected())
            return NVSRV_RC_Success;
        NVSRV_DEBUG(NVSRV_DEBUG_I, "HttpClient::SendRequest: Connecting to %s:%d\n", m_host.CStr(),
                    static_cast<int>(m_port));
        const bool certificate = usesTls() && m_credential.type == QUIB_CredentialType_PublicKey;
        return m_socket.Connect(m_host.CStr(), m_port, m_useTls, certificate ? &m_credential : nullptr);
    }

    int writeFailed(const char *message)
    {
        NVSRV_DEBUG(NVSRV_DEBUG_E, "%s", message);
        // The socket's result is fetched before Close, which disconnects the socket and could
        // change it.
        const int rc = m_socket.LastResult();
        Close();
        return rc;
    }

    int writeRequestLine(const HttpRequest &request)
    {
        Text method(request.method);
        UpperCase(method.Data());
        Text line;
        line.Format("%s %s HTTP/1.1\r\n", method.CStr(), request.uri.CStr());
        NVSRV_DEBUG(NVSRV_DEBUG_I, "HttpClient::SendRequest: %s %s\n", method.CStr(), request.uri.CStr());
        if (m_socket.WriteString(line.CStr()) != NVSRV_RC_Success)
            return writeFailed("HttpClient::SendRequest: Socket write failed (req)\n");
        return NVSRV_RC_Success;
    }

    // The header block in one write; the values that may hold a secret are wiped afterwards.
    int writeHeaders(const HttpRequest &request)
    {
        HttpHeaders headers;
        if (buildHeaders(request, headers) != NVSRV_RC_Success) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "HttpClient::SendRequest: Invalid credential encoding\n");
            headers.Wipe();
            // The request line has already been written, so this connection cannot carry another
            // request.
            Close();
            return NVSRV_RC_AccessDenied;
        }
        // Sized for all headers plus the closing blank line, so that the block does not grow and
        // leave partial copies of secrets behind.
        Text block = Text::Reserved(headers.TotalSize() + 2);
        for (size_t i = 0; i < headers.Count(); ++i) {
            const HttpHeaders::Entry &entry = headers.At(i);
            block.Append(entry.name.CStr(), entry.name.Length());
            block.Append(": ", 2);
            block.Append(entry.value.CStr(), entry.value.Length());
            block.Append("\r\n", 2);
        }
        block.Append("\r\n", 2);
        headers.Wipe();
        const int rc = m_socket.WriteString(block.CStr());
        // Wiped before the result is looked at, so a failed write is covered as well.
        wipe(block);
        if (rc != NVSRV_RC_Success)
            return writeFailed("HttpClient::SendRequest: Socket write failed (headers)\n");
        return NVSRV_RC_Success;
    }

    int receiveStatus(HttpResponse &response)
    {
        Text line;
        if (m_socket.ReadLine(line) != NVSRV_RC_Success) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "HttpClient::ReceiveResponseStatus: Socket.ReadLine failed\n");
            return m_socket.LastResult();
        }
        const char *text = line.CStr();
        if (line.Length() < 9 || (std::strncmp(text, "HTTP/1.1 ", 9) != 0 && std::strncmp(text, "HTTP/1.0 ", 9) != 0)) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "HttpClient::ReceiveResponseStatus: Response doesn't begin with HTTP/1.1\n");
            return NVSRV_RC_InvalidDataFormat;
        }
        size_t digits = 0;
        // Four digits are read although a code has three: "2000" becomes 2000 and is refused
        // instead of passing as 200.
        const uint64_t code = leadingNumber(text + 9, 4, 10, &digits);
        if (digits == 0 || code < 100 || code > 999) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "HttpClient::ReceiveResponseStatus: Invalid status code\n");
            return NVSRV_RC_InvalidDataFormat;
        }
        response.statusCode = static_cast<int32_t>(code);
        // "HTTP/1.1 200 " is 13 characters long, so the reason text starts there; a shorter line
        // leaves it empty.
        size_t start = line.Length() < 13 ? line.Length() : 13;
        size_t end = line.Length();
        while (start < end && std::isspace(static_cast<unsigned char>(text[start])))
            ++start;
        while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1])))
            --end;
        response.statusText.Assign(text + start, end - start);
        // Other codes are only logged. The call still succeeds, and the caller has to look at
        // statusCode.
        if (code < 200 || code > 299)
            NVSRV_DEBUG(NVSRV_DEBUG_S, "HttpClient::ReceiveResponseStatus: %d %s\n", response.statusCode,
                        response.statusText.CStr());
        return NVSRV_RC_Success;
    }

    int receiveHeaders(HttpResponse &response)
    {
        Text line;
        for (size_t bytes = 0;;) {
            if (m_socket.ReadLine(line) != NVSRV_RC_Success) {
                NVSRV_DEBUG(NVSRV_DEBUG_E, "HttpClient::ReceiveResponseHeaders: Socket read failed\n");
                return m_socket.LastResult();
            }
            size_t length = line.Length();
            // Trailing white space goes first, so a line of blanks ends the header block just as
            // an empty one does.
            while (length > 0 && std::isspace(static_cast<unsigned char>(line.CStr()[length - 1])))
                --length;
            line.SetLength(length);
            if (length == 0) {
                NVSRV_DEBUG(NVSRV_DEBUG_S, "HttpClient::ReceiveResponseHeaders: Received %d headers\n",
                            static_cast<int>(response.headers.Count()));
                return NVSRV_RC_Success;
            }
            bytes += length;
            if (response.headers.Count() == kMaxHeaderLines || bytes > kMaxHeaderBytes) {
                NVSRV_DEBUG(NVSRV_DEBUG_E, "HttpClient::ReceiveResponseHeaders: Too many or too long header lines\n");
                return NVSRV_RC_InvalidDataFormat;
            }
            char *text = line.Data();
            char *colon = static_cast<char *>(std::memchr(text, ':', length));
            // A line without a colon or with nothing before it is refused.
            if (!colon || colon == text) {
                NVSRV_DEBUG(NVSRV_DEBUG_E, "HttpClient::ReceiveResponseHeaders: Invalid header: %s\n", text);
                return NVSRV_RC_InvalidDataFormat;
            }
            *colon = 0;
            response.headers.Add(text, colon + 1);
        }
    }

    // Appends `length` bytes; a body that ends before them is an I/O error. The announced
    // length is only checked against the limit: the body grows with the bytes that arrive.
    int readBodyBytes(Text &body, uint64_t length)
    {
        // The body never exceeds the limit, because each earlier piece passed this test, so the
        // subtraction cannot wrap. With a limit of 100 and 60 bytes held, 40 more pass and 41 do
        // not.
        if (length > m_bodyLimit - body.Length()) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "HttpClient::ReceiveResponseBody: Body too large\n");
            return NVSRV_RC_InvalidSize;
        }
        for (uint64_t left = length; left > 0;) {
            const size_t old = body.Length();
            // Each step is as large as what has arrived, at least 64 KiB, and no more than what is
            // left: 300 KiB come in steps of 64, 64, 128 and 44.
            const size_t step = static_cast<size_t>(std::min<uint64_t>(left, std::max(kFirstBodyRead, old)));
            body.Reserve(old + step, true);
            size_t count = 0;
            // The address is taken after Reserve, which may have moved the body.
            const int rc = readStep(body.Data() + old, step, &count);
            // Set before the result is checked, so the bytes of a broken read still count in the
            // body.
            body.SetLength(old + count);
            if (rc != NVSRV_RC_Success)
                return rc;
            if (count < step)
                return NVSRV_RC_IOError;
            left -= count;
        }
        return NVSRV_RC_Success;
    }

    // One read of the body's room while its pages are mapped beside it.
    int readStep(char *room, size_t size, size_t *count)
    {
        // Must be a named object declared before the read: it then lives until the return and
        // joins its thread before the caller can reserve again.
        CPrefault pages(room, size);
        return m_socket.Read(room, size, count);
    }

    // Reads a size line, the data and the line end after it, until a size of zero. For "5",
    // "hello", "0" and a blank line, the body is "hello" and the blank line is consumed, leaving
    // the socket at the next answer.
    int readChunkedBody(Text &body)
    {
        Text line;
        for (;;) {
            if (m_socket.ReadLine(line) != NVSRV_RC_Success)
                return m_socket.LastResult();
            size_t digits = 0;
            // Whatever follows the hexadecimal digits, such as a chunk extension after ";", is
            // ignored.
            const uint64_t size = leadingNumber(line.CStr(), line.Length(), 16, &digits);
            if (digits == 0) {
                NVSRV_DEBUG(NVSRV_DEBUG_E, "HttpClient::ReceiveResponseBody: Invalid chunk size\n");
                return NVSRV_RC_InvalidDataFormat;
            }
            if (size > 0) {
                const int rc = readBodyBytes(body, size);
                if (rc != NVSRV_RC_Success)
                    return rc;
            }
            if (m_socket.ReadLine(line) != NVSRV_RC_Success)
                return m_socket.LastResult();
            if (size == 0)
                return NVSRV_RC_Success;
        }
    }

    int receiveBody(HttpResponse &response)
    {
        int rc = NVSRV_RC_Success;
        // Chunked transfer is tested first, and Content-Length is then not looked at.
        if (!std::strcmp(response.headers.Get("Transfer-Encoding").CStr(), "chunked")) {
            rc = readChunkedBody(response.body);
        } else {
            const Text value = response.headers.Get("Content-Length");
            size_t digits = 0;
            // A missing or unreadable length counts as zero and no body is read. A huge one
            // saturates above every limit SetBodyLimit can set, so readBodyBytes refuses it.
            const uint64_t length = leadingNumber(value.CStr(), value.Length(), 10, &digits);
            if (length > 0)
                rc = readBodyBytes(response.body, length);
        }
        // These two were already logged where they arose.
        if (rc == NVSRV_RC_InvalidSize || rc == NVSRV_RC_InvalidDataFormat)
            return rc;
        if (rc != NVSRV_RC_Success) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "HttpClient::ReceiveResponseBody: Socket read failed\n");
            return rc;
        }
        NVSRV_DEBUG(NVSRV_DEBUG_S, "HttpClient::ReceiveResponseBody: Received %lu bytes\n",
                    static_cast<unsigned long>(response.body.Length()));
        return rc;
    }

    NetSocket m_socket;
    bool m_urlSet = false;
    bool m_requestPending = false;
    uint64_t m_bodyLimit = DefaultHttpBodyLimit;
};

} // namespace

HttpClient::HttpClient() : m_impl(new HttpClientImpl()) {}

HttpClient::~HttpClient()
{
    // The destructor is virtual, so this also closes the connection and frees the credential.
    delete m_impl;
}

} // namespace nvsrv
