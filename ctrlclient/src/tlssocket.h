// The client library's stream connection (plain TCP or TLS over the run-time crypto library,
// buffered, with line reads) and URLs split into their parts.
#pragma once

#include "credentials.h"
#include "support.h"

#include <cstddef>
#include <cstdint>

namespace nvsrv {

// True when the host consists of digits and dots with at least one dot, or of hexadecimal
// digits, ":", "[", "]" and "%" with at least one colon.
bool IsIpLiteral(const char *host);

// Time limits of a connection in milliseconds: the connect with its TLS handshake, and each
// read. A connect takes the values current then; tests lower them.
struct NetSocketTimeouts
{
    int connectMs;
    int readMs;
};
constexpr NetSocketTimeouts DefaultNetSocketTimeouts{30000, 120000};
extern NetSocketTimeouts g_NetSocketTimeouts;

class NetSocket
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase() = default;
        virtual bool IsConnected() const = 0;
        virtual void Disconnect() = 0;
        virtual int Connect(const char *host, uint32_t port, bool useTls, const CredentialRecord *credential) = 0;
        virtual int Read(void *buffer, size_t size, size_t *count) = 0;
        virtual int ReadLine(char *buffer, size_t size, size_t *count) = 0;
        virtual int ReadLine(Text &line) = 0;
        virtual int Write(const void *bytes, size_t length) = 0;
        virtual int WriteString(const char *text) = 0;
        virtual int Flush() = 0;
    };

    NetSocket();
    ~NetSocket();
    NetSocket(const NetSocket &) = delete;
    NetSocket &operator=(const NetSocket &) = delete;

    // TLS is used on port 443 whatever is asked.
    static bool UsesTls(uint32_t port, bool useTls) { return useTls || port == 443; }

    bool IsConnected() const { return m_impl->IsConnected(); }
    void Disconnect() { m_impl->Disconnect(); }
    // 0; -4 crypto layer not ready, -20 already connected, -2 no host or port 0, -1 a crypto
    // object could not be made, -7 connect, handshake or server verification failed or not
    // done within the connect time.
    int Connect(const char *host, uint32_t port, bool useTls, const CredentialRecord *credential)
    {
        return m_result = m_impl->Connect(host, port, useTls, credential);
    }
    // Up to size bytes; fewer only when the peer ended the connection. -13 on failure, and
    // when a read waits longer than the read time.
    int Read(void *buffer, size_t size, size_t *count) { return m_result = m_impl->Read(buffer, size, count); }
    // One line, at most size - 1 bytes, the line feed included. -13 on failure or at the end.
    int ReadLine(char *buffer, size_t size, size_t *count) { return m_result = m_impl->ReadLine(buffer, size, count); }
    // One line of at most 4,095 bytes; a longer line comes in pieces.
    int ReadLine(Text &line) { return m_result = m_impl->ReadLine(line); }
    int Write(const void *bytes, size_t length) { return m_result = m_impl->Write(bytes, length); }
    int WriteString(const char *text) { return m_result = m_impl->WriteString(text); }
    int Flush() { return m_result = m_impl->Flush(); }

    int LastResult() const { return m_result; }
    void SetLastResult(int result) { m_result = result; }

private:
    ImplBase *m_impl;
    int32_t m_result = 0;
};

// A URL in its parts. The query keeps its leading "?", the fragment its leading "#".
struct URL
{
    Text scheme;
    Text user;
    Text password;
    Text host;
    int32_t port = 0;   // 0 = none
    Text path;
    Text query;
    Text fragment;

    // False for a text beginning with ":" and for a port that is empty, not all digits or
    // outside 1 to 65,535.
    bool Parse(const char *text);
    void Clear();
    // The path ("/" when empty) and the query.
    Text PathAndQuery() const;
    Text ToText() const;

    static Text PercentEncode(const char *text);
    static bool NeedsEncoding(const char *text);
};

} // namespace nvsrv
