// The client library's stream connection and URLs. Every crypto-library call goes through the
// import table of the crypto loader.
#include "tlssocket.h"

#include "crypto.h"
#include "cryptoloader.h"
#include "quibchannel.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace nvsrv {

// Carries the client's byte stream to a server, plain or under TLS, and takes URLs apart and joins
// them. Connecting builds a buffering layer over a connect object, puts the host check on the TLS
// session and only then runs the handshake, so success is reported only for a verified server. The
// socket never blocks: each operation tries its step, finds out what the connection waits for and
// polls on the channel clock until a deadline. These times are read at connect, so a change
// affects the next connection. A failed connect leaves the object disconnected.
NetSocketTimeouts g_NetSocketTimeouts = DefaultNetSocketTimeouts;

namespace {

// Some entries may be null, depending on the loaded library, and are tested before use.
const crypto::ImportTable &imp = crypto::g_Imports;

// Strong ciphers only, without those that leave the server unauthenticated (aNULL) or use plain
// RSA key exchange, shared keys, SRP, MD5 or RC4. TLS 1.3 suites are not governed by this list.
const char kCipherList[] = "HIGH:!aNULL:!kRSA:!PSK:!SRP:!MD5:!RC4";
// No SSL 2, no SSL 3, no compression (the 1.x values; in 3.x the first bit is a server option).
constexpr long kContextOptions = 0x3020000;
constexpr int kCtrlOptions = 32;   // SSL_CTRL_OPTIONS of the 1.x library
constexpr size_t kLineSize = 4096;
constexpr long kBufferSize = 16384;
// The percent sign is included, so text that is already encoded gets encoded again: "%20" becomes
// "%2520".
const char kEncodedBytes[] = "!*'();:@&=+$,/?%#[]";

// A write to a connection whose peer is gone raises SIGPIPE, which would end the process.
// The signal is held back for the thread while the guard lives and consumed afterwards, so
// that the write fails with EPIPE instead. A signal already pending stays pending.
class SigPipeGuard
{
public:
    SigPipeGuard()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_saved);
    }
    ~SigPipeGuard()
    {
        // The signal must be taken before the mask is restored, as unblocking it while pending
        // would deliver it. The zero timeout keeps the call from waiting.
        if (!m_wasPending) {
            sigset_t pending;
            sigpending(&pending);
            const timespec zero = {0, 0};
            if (sigismember(&pending, SIGPIPE) == 1)
                sigtimedwait(&m_pipe, nullptr, &zero);
        }
        // Restoring the saved mask instead of unblocking lets guards nest: Disconnect inside
        // Connect leaves the signal blocked for the outer guard.
        pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
    }
    SigPipeGuard(const SigPipeGuard &) = delete;
    SigPipeGuard &operator=(const SigPipeGuard &) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_saved;
    bool m_wasPending;
};

// Only logs. Passing ok on unchanged keeps a failed verification failed, which ends the handshake.
int verifyCallback(int ok, X509_STORE_CTX *context)
{
    if (!ok)
        crypto::VerifyCallback(context, "NetSocket::Connect");
    return ok;
}

// The host as the connect object takes it: an IPv6 address in brackets.
Text connectHost(const char *host)
{
    Text text;
    // A bare IPv6 address needs brackets, or its colons would be taken for the start of a port:
    // "::1" becomes "[::1]", while a name stays as it is.
    if (host[0] != '[' && std::strchr(host, ':'))
        text.Format("[%s]", host);
    else
        text.Assign(host);
    return text;
}

// The address of an IP literal without brackets and zone.
Text addressOf(const char *host)
{
    const char *start = host[0] == '[' ? host + 1 : host;
    // Certificates hold the bare address, so "[::1%1]" is reduced to "::1" for the comparison.
    return Text(start, std::strcspn(start, "]%"));
}

bool mustEncode(unsigned char c)
{
    return c <= 32 || c >= 128 || std::strchr(kEncodedBytes, c);
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The deadline of a wait of that many milliseconds from now on the channel clock.
uint64_t deadlineIn(int ms)
{
    // A negative time counts as 0 and expires at once; converted to unsigned it would become a
    // huge wait.
    return GetChannelClock().NowMs() + static_cast<uint64_t>(std::max(ms, 0));
}

// Waits on the channel clock until the socket is ready for the events, at most until the deadline;
// a connect that completed with an error is not ready.
bool waitUntilReady(int fd, short events, uint64_t deadline)
{
    ChannelClock &clock = GetChannelClock();
    for (;;) {
        // The remaining time is worked out anew in each round, so interrupted waits do not extend
        // the deadline.
        const uint64_t now = clock.NowMs();
        if (now >= deadline) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "NetSocket: Timed out\n");
            return false;
        }
        const int n = clock.WaitMs(fd, events, static_cast<uint32_t>(std::min<uint64_t>(deadline - now, INT_MAX)));
        if (n > 0)
            break;
        // An interrupting signal only leads to another round; other errors end the wait.
        if (n < 0 && errno != EINTR)
            return false;
    }
    // A socket whose connect failed also polls as writable, so the pending socket error decides.
    // Waits for input alone skip this check.
    int error = 0;
    socklen_t length = sizeof(error);
    return !(events & POLLOUT) || (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
}

// A port of 1 to 65,535 written in digits only.
bool parsePort(const char *text, size_t length, int32_t *port)
{
    if (length == 0)
        return false;
    int32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!isDigit(text[i]))
            return false;
        value = value * 10 + (text[i] - '0');
        // Checking after each digit keeps the value from overflowing, however long the text: it
        // never exceeds 655,359 before being rejected.
        if (value > 65535)
            return false;
    }
    *port = value;
    // Port 0 is refused, though already stored, so the caller must not use the port after false.
    return value != 0;
}

// A non-null m_chain means connected. It owns the session, so m_session is a borrowed pointer that
// is cleared along with it. The context is freed separately, by the next TLS connect or the
// destructor.
class NetSocketImpl_OpenSSL : public NetSocket::ImplBase
{
public:
    // A crypto library that fails to load does not throw here; Connect then reports
    // NVSRV_RC_NotSupported.
    NetSocketImpl_OpenSSL() : m_ready(crypto::Initialize() == NVSRV_RC_Success) {}
    ~NetSocketImpl_OpenSSL() override
    {
        Disconnect();
        freeContext();
    }

    bool IsConnected() const override { return m_chain != nullptr; }

    void Disconnect() override
    {
        if (!m_chain)
            return;
        // Freeing the chain ends the TLS session, which may still write to a peer that is gone.
        SigPipeGuard guard;
        imp.fp_BIO_free_all(m_chain);
        m_chain = nullptr;
        m_session = nullptr;
    }

    int Connect(const char *host, uint32_t port, bool useTls, const CredentialRecord *credential) override
    {
        if (!m_ready)
            return NVSRV_RC_NotSupported;
        // An open connection is left untouched; the caller has to disconnect first.
        if (m_chain)
            return NVSRV_RC_InvalidOperation;
        if (!host || !*host || port == 0 || port > 65535) {
            NVSRV_DEBUG(NVSRV_DEBUG_S, "NetSocket::Connect: Invalid host/port\n");
            return NVSRV_RC_InvalidParameter;
        }
        m_useTls = NetSocket::UsesTls(port, useTls);
        SigPipeGuard guard;
        // The order is fixed: the TLS connect object is made from the context, the session exists
        // only inside the chain, and its checks must be in place before the handshake.
        int rc = m_useTls ? makeContext() : NVSRV_RC_Success;
        if (rc == NVSRV_RC_Success)
            rc = makeChain(host, port);
        if (rc == NVSRV_RC_Success && m_useTls)
            rc = prepareSession(host, credential);
        if (rc == NVSRV_RC_Success)
            rc = connectChain();
        // A half-built chain must not stay behind, since IsConnected goes by the pointer alone.
        if (rc != NVSRV_RC_Success)
            Disconnect();
        return rc;
    }

    // Reads on until the buffer is full. If the peer sends 60 of 100 bytes and closes in order,
    // the result is success with a count of 60; on a timeout it is an I/O error, with the 60 still
    // counted.
    int Read(void *buffer, size_t size, size_t *count) override
    {
        size_t done = 0;
        int rc = connectedFor(count);
        auto *bytes = static_cast<uint8_t *>(buffer);
        while (rc == NVSRV_RC_Success && done < size) {
            const long n = retried(POLLIN, [&] { return imp.fp_BIO_read(m_chain, bytes + done, chunk(size - done)); });
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (atEnd(n))
                break;
            else
                rc = failed("NetSocket::Read");
        }
        if (count)
            *count = done;
        return rc;
    }

    int ReadLine(char *buffer, size_t size, size_t *count) override
    {
        int rc = connectedFor(count);
        if (rc != NVSRV_RC_Success)
            return rc;
        if (!buffer || size < 2)
            return NVSRV_RC_InvalidParameter;
        // A line may come in pieces: read on to its end, until the buffer is full or nothing more comes.
        size_t done = 0;
        while (done + 1 < size && (done == 0 || buffer[done - 1] != '\n')) {
            const long n = retried(POLLIN, [&] { return imp.fp_BIO_gets(m_chain, buffer + done, chunk(size - done)); });
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        buffer[done] = 0;
        // A line cut short by the end or an error still counts as success. Only when nothing
        // arrived is it a failure, so unlike Read, an orderly end gives an I/O error here.
        if (done == 0)
            return failed("NetSocket::ReadLine");
        if (count)
            *count = done;
        return NVSRV_RC_Success;
    }

    int ReadLine(Text &line) override
    {
        // The exact reserve of 4,095 characters allocates 4,096 bytes, matching the size passed
        // below with its closing zero.
        line.Reserve(kLineSize - 1, true);
        size_t count = 0;
        const int rc = ReadLine(line.Data(), kLineSize, &count);
        // The characters were written behind the text's back, so its length is set now. After a
        // failure the count is 0 and the line becomes empty.
        line.SetLength(count);
        return rc;
    }

    // Success means the buffering layer took all the bytes; a small write may wait there until
    // Flush. A failure does not tell how much was passed on.
    int Write(const void *bytes, size_t length) override
    {
        int rc = connectedFor(nullptr);
        SigPipeGuard guard;
        const auto *p = static_cast<const uint8_t *>(bytes);
        while (rc == NVSRV_RC_Success && length > 0) {
            const long n = retried(POLLOUT, [&] { return imp.fp_BIO_write(m_chain, p, chunk(length)); });
            if (n <= 0)
                return failed("NetSocket::Write");
            p += n;
            length -= static_cast<size_t>(n);
        }
        return rc;
    }

    int WriteString(const char *text) override
    {
        int rc = connectedFor(nullptr);
        if (rc != NVSRV_RC_Success || !text || !*text)
            return rc;
        return Write(text, std::strlen(text));
    }

    int Flush() override
    {
        int rc = connectedFor(nullptr);
        if (rc != NVSRV_RC_Success)
            return rc;
        SigPipeGuard guard;
        if (retried(POLLOUT, [&] { return imp.fp_BIO_ctrl(m_chain, BIO_CTRL_FLUSH, 0, nullptr); }) <= 0)
            return failed("NetSocket::Flush");
        return NVSRV_RC_Success;
    }

private:
    // Runs an I/O step of the non-blocking connection until it is done: while the connection is not
    // ready for it, waits on the channel clock, the step within the read time. The step's last result.
    // Errors left queued by earlier calls are logged first, as they would hide what the step awaits.
    template <typename Step> long retried(short direction, Step step) const
    {
        // One deadline covers all attempts of a step, but a caller that loops, such as Read,
        // starts a new one for each piece.
        const uint64_t deadline = deadlineIn(m_readMs);
        for (;;) {
            crypto::LogOpenSSLErrors("NetSocket");
            // On a plain connection awaited() judges by errno, and a stale EAGAIN would look like
            // a reason to wait.
            errno = 0;
            const long n = step();
            const short events = n > 0 ? 0 : awaited(static_cast<int>(n), direction);
            if (events == 0 || !waitUntilReady(socket(), events, deadline))
                return n;
        }
    }

    // The library takes lengths as int, so larger amounts go through in several rounds.
    static int chunk(size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

    int connectedFor(size_t *count) const
    {
        if (count)
            *count = 0;
        return m_chain ? NVSRV_RC_Success : NVSRV_RC_NotConnected;
    }

    static int failed(const char *operation)
    {
        crypto::LogOpenSSLErrors(operation);
        return NVSRV_RC_IOError;
    }

    // True when a read result of 0 or less means the peer ended the connection in order.
    bool atEnd(int n) const
    {
        // Under TLS only the peer's closing notice counts as an orderly end. A connection cut off
        // without it is an error, so shortened data does not pass as complete.
        if (m_useTls)
            return imp.fp_SSL_get_error(m_session, n) == SSL_ERROR_ZERO_RETURN;
        return n == 0;
    }

    void freeContext()
    {
        if (m_context)
            imp.fp_SSL_CTX_free(m_context);
        m_context = nullptr;
    }

    // A new TLS context that verifies the server against the library's trust anchors.
    int makeContext()
    {
        freeContext();
        // Libraries before 1.1 lack TLS_client_method. The older SSLv23 method, despite its name,
        // also negotiates the highest version both sides support.
        const SSL_METHOD *method =
            imp.fp_TLS_client_method ? imp.fp_TLS_client_method() : imp.fp_SSLv23_client_method();
        m_context = method ? imp.fp_SSL_CTX_new(method) : nullptr;
        if (!m_context) {
            crypto::LogOpenSSLErrors("SSL_CTX_new");
            return NVSRV_RC_GeneralFailure;
        }
        // Before 1.1 this function was only a macro over SSL_CTX_ctrl, so the control call stands
        // in when the import is missing.
        if (imp.fp_SSL_CTX_set_options)
            imp.fp_SSL_CTX_set_options(m_context, kContextOptions);
        else
            imp.fp_SSL_CTX_ctrl(m_context, kCtrlOptions, kContextOptions, nullptr);
        X509_STORE *store = imp.fp_SSL_CTX_set_cert_store ? crypto::CreateTrustStore() : nullptr;
        if (imp.fp_SSL_CTX_set_cipher_list(m_context, kCipherList) != 1 || !store) {
            NVSRV_DEBUG(NVSRV_DEBUG_S, "NetSocket::Connect: Can't set up the TLS context\n");
            crypto::LogOpenSSLErrors("SSL_CTX_new");
            // The store belongs to this method until the context takes it over, so a failure has
            // to free it here.
            if (store)
                imp.fp_X509_STORE_free(store);
            freeContext();
            return NVSRV_RC_GeneralFailure;
        }
        // From here on the context owns the store and frees it.
        imp.fp_SSL_CTX_set_cert_store(m_context, store);
        // With peer verification on, the handshake itself fails on a certificate that does not
        // verify.
        imp.fp_SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, verifyCallback);
        return NVSRV_RC_Success;
    }

    // A buffering layer on a TLS or plain connect object that knows host and port.
    int makeChain(const char *host, uint32_t port)
    {
        const Text name = connectHost(host);
        BIO *connection = m_useTls ? imp.fp_BIO_new_ssl_connect(m_context) : imp.fp_BIO_new_connect(name.CStr());
        if (!connection) {
            if (!m_useTls)
                return NVSRV_RC_GeneralFailure;
            NVSRV_DEBUG(NVSRV_DEBUG_S, "NetSocket::Connect: BIO_new_connect failed\n");
            crypto::LogOpenSSLErrors("BIO_new_connect");
            return NVSRV_RC_CantConnect;
        }
        // Non-blocking, so that the connect and read times hold on the channel clock.
        imp.fp_BIO_ctrl(connection, BIO_C_SET_NBIO, 1, nullptr);
        BIO *buffer = imp.fp_BIO_new(imp.fp_BIO_f_buffer());
        // The connect object is not part of m_chain yet, so Disconnect would not reach it and it
        // must be freed here.
        if (!buffer) {
            imp.fp_BIO_free_all(connection);
            return NVSRV_RC_GeneralFailure;
        }
        // m_chain now owns both objects, so the failures below just return and Connect cleans up
        // through Disconnect.
        m_chain = imp.fp_BIO_push(buffer, connection);
        char portText[16];
        std::snprintf(portText, sizeof(portText), "%u", port);
        // Parameter 0 sets the host and 1 the port. The TLS connect object was created without a
        // host, so it gets it only here.
        if (imp.fp_BIO_ctrl(connection, BIO_C_SET_CONNECT, 0, const_cast<char *>(name.CStr())) <= 0
            || imp.fp_BIO_ctrl(connection, BIO_C_SET_CONNECT, 1, portText) <= 0
            || imp.fp_BIO_ctrl(m_chain, BIO_C_SET_BUFF_SIZE, kBufferSize, nullptr) <= 0)
            return NVSRV_RC_GeneralFailure;
        if (m_useTls && (imp.fp_BIO_ctrl(connection, BIO_C_GET_SSL, 0, &m_session) <= 0 || !m_session))
            return NVSRV_RC_GeneralFailure;
        return NVSRV_RC_Success;
    }

    // Server name, host check and client certificate of the TLS session.
    int prepareSession(const char *host, const CredentialRecord *credential)
    {
        // The server name extension carries host names only, so none is sent for an IP literal.
        const bool literal = IsIpLiteral(host);
        if (!literal && imp.fp_SSL_ctrl(m_session, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                        const_cast<char *>(host)) != 1) {
            crypto::LogOpenSSLErrors("SSL_set_tlsext_host_name");
            return NVSRV_RC_GeneralFailure;
        }
        // A session whose name check can't be set is given up, since any certificate from a
        // trusted issuer would otherwise pass for this host.
        if (!setHostCheck(host, literal)) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "NetSocket::Connect: Can't set the host name check\n");
            crypto::LogOpenSSLErrors("NetSocket::Connect");
            return NVSRV_RC_CantConnect;
        }
        // Any other credential is no obstacle: the session then goes on without a client
        // certificate.
        if (!credential || credential->type != QUIB_CredentialType_PublicKey || !credential->fields.context)
            return NVSRV_RC_Success;
        const crypto::PublicKeyContext &context = *credential->fields.context;
        if (imp.fp_SSL_use_certificate(m_session, context.GetCertificate()) != 1
            || imp.fp_SSL_use_PrivateKey(m_session, context.GetPrivateKey()) != 1) {
            NVSRV_DEBUG(NVSRV_DEBUG_E, "NetSocket::Connect: Can't use the client certificate\n");
            crypto::LogOpenSSLErrors("SSL_use_certificate");
            return NVSRV_RC_GeneralFailure;
        }
        return NVSRV_RC_Success;
    }

    // The certificate must name the host: an IP literal as an address, anything else as a name.
    bool setHostCheck(const char *host, bool literal)
    {
        // Without the needed imports the result is false, which fails the connect instead of
        // skipping the check.
        if (!imp.fp_SSL_get0_param)
            return false;
        X509_VERIFY_PARAM *param = imp.fp_SSL_get0_param(m_session);
        if (!param)
            return false;
        if (literal)
            return imp.fp_X509_VERIFY_PARAM_set1_ip_asc
                && imp.fp_X509_VERIFY_PARAM_set1_ip_asc(param, addressOf(host).CStr()) == 1;
        return imp.fp_X509_VERIFY_PARAM_set1_host && imp.fp_X509_VERIFY_PARAM_set1_host(param, host, 0) == 1;
    }

    // Connects (with TLS: and completes the handshake) within the connect time, then checks
    // the server's certificate. The socket stays non-blocking: each step after it within the read time.
    int connectChain()
    {
        // A single deadline spans the whole connect, including the TLS handshake, however many
        // rounds it takes.
        const uint64_t deadline = deadlineIn(g_NetSocketTimeouts.connectMs);
        m_readMs = g_NetSocketTimeouts.readMs;
        for (;;) {
            errno = 0;
            const long rc = imp.fp_BIO_ctrl(m_chain, BIO_C_DO_STATE_MACHINE, 0, nullptr);
            if (rc > 0)
                break;
            // A plain connect is finished when the socket becomes writable, hence POLLOUT; under
            // TLS the session says what it needs.
            const short events = awaited(static_cast<int>(rc), POLLOUT);
            if (events == 0 || !waitUntilReady(socket(), events, deadline)) {
                NVSRV_DEBUG(NVSRV_DEBUG_S, "NetSocket::Connect: BIO_do_connect failed\n");
                crypto::LogOpenSSLErrors("BIO_do_connect");
                return NVSRV_RC_CantConnect;
            }
        }
        setNoDelay();
        return m_useTls ? checkPeer() : NVSRV_RC_Success;
    }

    // What a step that returned rc waits for (a plain connection: the step's direction); 0 when it failed.
    short awaited(int rc, short direction) const
    {
        // Without a session errno tells the state: EINPROGRESS and EALREADY mean a connect under
        // way, EAGAIN a read or write that would block.
        if (!m_useTls)
            return errno == EINPROGRESS || errno == EALREADY || errno == EAGAIN ? direction : 0;
        // A TLS read may have to write first and a write may have to read, so the session's answer
        // replaces the direction.
        switch (imp.fp_SSL_get_error(m_session, rc)) {
        case SSL_ERROR_WANT_READ:
            return POLLIN;
        case SSL_ERROR_WANT_WRITE:
        case SSL_ERROR_WANT_CONNECT:
            return POLLOUT;
        default:
            return 0;
        }
    }

    int socket() const
    {
        // Gives -1 while the connect object has no socket.
        int fd = -1;
        return imp.fp_BIO_ctrl(m_chain, BIO_C_GET_FD, 0, &fd) > 0 ? fd : -1;
    }

    int checkPeer()
    {
        X509 *certificate = nullptr;
        if (imp.version3) {
            NVSRV_DEBUG(NVSRV_DEBUG_I, "NetSocket::Connect: Calling SSL_get1_peer_certificate\n");
            // Version 3 renamed this function. Both forms return a reference that must be freed;
            // only its presence matters, so that happens at once.
            certificate = imp.fp_SSL_get1_peer_certificate(m_session);
        } else {
            NVSRV_DEBUG(NVSRV_DEBUG_I, "NetSocket::Connect: Calling SSL_get_peer_certificate\n");
            certificate = imp.fp_SSL_get_peer_certificate(m_session);
        }
        if (certificate)
            imp.fp_X509_free(certificate);
        // The verify result alone is not enough, as it is also X509_V_OK when the server presented
        // no certificate.
        if (!certificate || imp.fp_SSL_get_verify_result(m_session) != X509_V_OK) {
            NVSRV_DEBUG(NVSRV_DEBUG_S, "NetSocket::Connect: Server certificate not verified\n");
            return NVSRV_RC_CantConnect;
        }
        return NVSRV_RC_Success;
    }

    // Small writes leave at once instead of waiting for the peer's acknowledgement.
    void setNoDelay()
    {
        const int fd = socket();
        const int on = 1;
        // A failure is only logged, because the connection works without the option.
        if (fd < 0 || ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
            NVSRV_DEBUG(NVSRV_DEBUG_W, "NetSocket::Connect: Can't set TCP_NODELAY\n");
    }

    bool m_ready;
    bool m_useTls = false;
    int m_readMs = DefaultNetSocketTimeouts.readMs;
    SSL_CTX *m_context = nullptr;
    BIO *m_chain = nullptr;
    SSL *m_session = nullptr;
};

} // namespace

// Judges by shape only: digits and dots with at least one dot, or hex digits, brackets and percent
// signs with at least one colon. "::1" passes, but "cafe" and "1234" do not, lacking a colon or
// dot.
bool IsIpLiteral(const char *host)
{
    if (!host || !*host)
        return false;
    bool dotted = true;
    bool dot = false;
    bool colonForm = true;
    bool colon = false;
    for (const char *p = host; *p; ++p) {
        const char c = *p;
        dot |= c == '.';
        colon |= c == ':';
        dotted &= isDigit(c) || c == '.';
        colonForm &= std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '[' || c == ']' || c == '%';
    }
    return (dotted && dot) || (colonForm && colon);
}

NetSocket::NetSocket() : m_impl(new NetSocketImpl_OpenSSL()) {}

NetSocket::~NetSocket()
{
    delete m_impl;
}

void URL::Clear()
{
    *this = URL();
}

bool URL::Parse(const char *text)
{
    Clear();
    const char *p = text ? text : "";
    const size_t first = std::strcspn(p, ":/?#");
    if (p[first] == ':') {
        if (first == 0)
            return false;
        // A digit after the first colon means a port, so "server:8080" has no scheme and the colon
        // is left for the port step below.
        if (!isDigit(p[first + 1])) {
            scheme.Assign(p, first);
            p += first + 1;
        }
    }
    if (p[0] == '/' && p[1] == '/')
        p += 2;
    // An "@" counts only before the first slash, question mark or hash, so one in the path is not
    // taken for the end of a user.
    const size_t at = std::strcspn(p, "@/?#");
    if (p[at] == '@') {
        // The first colon ends the user and the password keeps later ones: "a:b:c@h" gives user a
        // and password b:c.
        const size_t userEnd = std::strcspn(p, ":@");
        user.Assign(p, userEnd);
        if (p[userEnd] == ':')
            password.Assign(p + userEnd + 1, at - userEnd - 1);
        p += at + 1;
    }
    const size_t hostEnd = std::strcspn(p, ":/?#");
    host.Assign(p, hostEnd);
    p += hostEnd;
    if (*p == ':') {
        ++p;
        const size_t portEnd = std::strcspn(p, "/?#");
        if (!parsePort(p, portEnd, &port)) {
            // A bad port clears the parts already filled, so a failed parse leaves nothing half
            // done.
            Clear();
            return false;
        }
        p += portEnd;
    }
    const size_t pathEnd = std::strcspn(p, "?#");
    path.Assign(p, pathEnd);
    p += pathEnd;
    // Query and fragment keep their leading sign. The joining methods add one only when it is
    // missing, so parts set by hand work either way.
    if (*p == '?') {
        const size_t queryEnd = std::strcspn(p, "#");
        query.Assign(p, queryEnd);
        p += queryEnd;
    }
    if (*p == '#')
        fragment.Assign(p);
    return true;
}

// The request target for the server: the fragment is left out, and an empty path becomes "/".
Text URL::PathAndQuery() const
{
    Text text(path.IsEmpty() ? "/" : path.CStr());
    if (!query.IsEmpty() && query.CStr()[0] != '?')
        text.Append("?");
    text.Append(query.CStr(), query.Length());
    return text;
}

Text URL::ToText() const
{
    Text text;
    // User, port or query alone do not make a URL; the result is then empty.
    if (host.IsEmpty() && path.IsEmpty() && fragment.IsEmpty())
        return text;
    if (!scheme.IsEmpty()) {
        text.Append(scheme.CStr(), scheme.Length());
        text.Append(":");
    }
    // A host without a scheme still gets the slashes, giving "//host", which Parse reads back as a
    // host.
    if (!scheme.IsEmpty() || !host.IsEmpty())
        text.Append("//");
    if (!user.IsEmpty()) {
        text.Append(user.CStr(), user.Length());
        if (!password.IsEmpty()) {
            text.Append(":");
            text.Append(password.CStr(), password.Length());
        }
        text.Append("@");
    }
    text.Append(host.CStr(), host.Length());
    // Port 0 stands for no port given and is left out.
    if (port != 0) {
        char portText[16];
        std::snprintf(portText, sizeof(portText), ":%d", static_cast<int>(port));
        text.Append(portText);
    }
    text.Append(path.CStr(), path.Length());
    if (!query.IsEmpty() && query.CStr()[0] != '?')
        text.Append("?");
    text.Append(query.CStr(), query.Length());
    if (!fragment.IsEmpty() && fragment.CStr()[0] != '#')
        text.Append("#");
    text.Append(fragment.CStr(), fragment.Length());
    return text;
}

Text URL::PercentEncode(const char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    const char *source = text ? text : "";
    // A first pass measures the result so that the second can write without growing it: "a b"
    // needs 5 characters and becomes "a%20b".
    size_t length = 0;
    for (const char *p = source; *p; ++p)
        length += mustEncode(static_cast<unsigned char>(*p)) ? 3 : 1;
    Text encoded = Text::Reserved(length);
    char *out = encoded.Data();
    for (const char *p = source; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!mustEncode(c)) {
            *out++ = *p;
            continue;
        }
        *out++ = '%';
        *out++ = hex[c >> 4];
        *out++ = hex[c & 15];
    }
    // The capacity already covers this length, so the characters written through the pointer stay
    // in place and only the length and closing zero are set.
    encoded.SetLength(length);
    return encoded;
}

// Uses the same test as PercentEncode, so false means encoding would leave the text unchanged.
// Null gives false.
bool URL::NeedsEncoding(const char *text)
{
    for (const char *p = text ? text : ""; *p; ++p) {
        if (mustEncode(static_cast<unsigned char>(*p)))
            return true;
    }
    return false;
}

} // namespace nvsrv
