// HTTP of the client library: the header list, the request and answer records, and a small
// HTTP/1.1 client over the library's TLS socket.
#pragma once

#include "credentials.h"
#include "support.h"

#include <cstddef>
#include <cstdint>

namespace nvsrv {

struct URL;

// The largest answer body a client takes unless its caller sets another limit.
constexpr uint64_t DefaultHttpBodyLimit = uint64_t(64) << 20;

// Header entries in insertion order; names compare without regard to case.
class HttpHeaders
{
public:
    struct Entry
    {
        Text name;
        Text value;
    };

    HttpHeaders() = default;
    HttpHeaders(const HttpHeaders &other);
    HttpHeaders &operator=(const HttpHeaders &other);
    ~HttpHeaders() { Clear(); }

    // Appends an entry; leading white space of name and value is dropped.
    void Add(const char *name, const char *value);
    // The first entry of that name gets the value (leading blanks dropped) when replace is set;
    // a multi-value name gets another entry instead; a missing name is added.
    void Set(const char *name, const char *value, bool replace);
    static bool IsMultiValueHeader(const char *name);
    // Set with replace for every entry of the other list, in its order.
    void Merge(const HttpHeaders &other);
    // Position of the first entry of that name, or Count().
    size_t Find(const char *name) const;
    // A copy of the first value of that name, or an empty text.
    Text Get(const char *name) const;
    // Name + value + 4 bytes per entry.
    size_t TotalSize() const;
    void Clear();
    // Overwrites every value before clearing, for lists that held a secret.
    void Wipe();

    size_t Count() const { return m_entries.Length() / sizeof(Entry); }
    const Entry &At(size_t i) const { return m_entries.Elements<Entry>()[i]; }

private:
    Entry *entries() { return m_entries.Elements<Entry>(); }
    Entry &append();

    Buffer m_entries;   // of Entry, constructed in place
};

struct HttpRequest
{
    Text method;
    Text uri;   // the request target as sent
    HttpHeaders headers;
    Text body;   // any bytes; empty = no body
};

struct HttpResponse
{
    int32_t statusCode = 0;
    Text statusText;
    HttpHeaders headers;
    Text body;
    int32_t result = 0;   // the Redfish client's, not the HTTP client's

    // Status 0 and every text and the list empty.
    void Init();
};

class HttpClient
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual int UseCredentials(const CredentialRecord *record) = 0;
        virtual int SetURL(const URL &url) = 0;
        virtual void Close() = 0;
        virtual void SetRequestHeader(const char *name, const char *value) = 0;
        virtual int SendRequest(const HttpRequest &request) = 0;
        virtual int ReceiveResponse(HttpResponse &response) = 0;
        virtual void SetBodyLimit(uint64_t bytes) = 0;
    };

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // The held credential becomes the processed form of the record.
    int UseCredentials(const CredentialRecord *record) { return m_result = m_impl->UseCredentials(record); }
    // 0; -4 crypto layer not ready, -6 no host, -3 a scheme other than http or https, or the
    // result of taking the URL's user name and password.
    int SetURL(const URL &url) { return m_result = m_impl->SetURL(url); }
    void Close() { m_impl->Close(); }
    // A header of every request, replacing one of the same name.
    void SetRequestHeader(const char *name, const char *value) { m_impl->SetRequestHeader(name, value); }
    // Connects when needed and writes the request. 0; -4, -11 no URL, -20 previous answer not
    // read or credentials that would go over plain http, -8 a credential that does not decode,
    // or the socket's result.
    int SendRequest(const HttpRequest &request) { return m_result = m_impl->SendRequest(request); }
    // Reads the answer to the request sent. 0; -4, -20 no request pending, -11 not connected,
    // -3 an answer in a form the client does not take (too many or too large header lines
    // among them), -17 a body beyond the body limit, or the socket's result. The connection
    // stays open only after "Connection: Keep-Alive".
    int ReceiveResponse(HttpResponse &response) { return m_result = m_impl->ReceiveResponse(response); }
    // The largest body an answer may bring (DefaultHttpBodyLimit until set).
    void SetBodyLimit(uint64_t bytes) { m_impl->SetBodyLimit(bytes); }

    int LastResult() const { return m_result; }
    void SetLastResult(int result) { m_result = result; }

private:
    ImplBase *m_impl;
    int32_t m_result = 0;
};

} // namespace nvsrv
