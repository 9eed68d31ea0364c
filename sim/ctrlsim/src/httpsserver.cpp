/*
 * Runs a small scripted HTTP server on the loopback address, plain or over TLS, and creates test
 * certificates with the openssl command. After start, one thread accepts connections and gives
 * each its own worker, which reads requests, logs them and writes back the next scripted answer,
 * the handler's answer or a 404. The script, handler, request log, open sockets and worker list
 * are shared under one mutex. To end, stop wakes the accept thread, shuts the open sockets down so
 * that blocked workers return, and joins them all before it closes the listening socket.
 */
#include "ctrlsim/httpsserver.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace ctrlsim {

namespace {

constexpr size_t kReadSize = 64 * 1024;
constexpr size_t kWriteSize = 256 * 1024;
constexpr size_t kSmallBody = 16 * 1024;

// Reports the oldest queued OpenSSL error and drops the rest, so that a later failure does not
// show a stale reason. The text is empty when nothing was queued.
std::string sslError()
{
    char text[256] = "";
    if (unsigned long e = ERR_get_error())
        ERR_error_string_n(e, text, sizeof(text));
    ERR_clear_error();
    return text;
}

bool sameNoCase(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string trimmed(const std::string &text)
{
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return std::string();
    // For " 42 " start is 1 and the last kept character is at 2, so two characters are taken. A
    // text of just "\r" finds no last character; npos + 1 wraps to 0 and the result is empty.
    return text.substr(start, text.find_last_not_of(" \t\r") + 1 - start);
}

// Request line and header lines of a head that ends with an empty line.
bool parseHead(const std::string &head, CHttpRequestSeen &request)
{
    size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const size_t a = line.find(' ');
    // Without a first space the search starts at npos and finds nothing; npos + 1 would wrap to 0
    // and search from the beginning. In "GET /redfish/v1 HTTP/1.1" a is 3 and b is 15, so the
    // target is the 11 characters from 4.
    const size_t b = line.find(' ', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos)
        return false;
    request.method = line.substr(0, a);
    request.target = line.substr(a + 1, b - a - 1);
    request.version = line.substr(b + 1);
    for (size_t at = lineEnd + 2; at < head.size(); at = lineEnd + 2) {
        lineEnd = head.find("\r\n", at);
        // A line end right at the start of a line is the empty line that closes the head.
        if (lineEnd == at)
            break;
        const std::string header = head.substr(at, lineEnd - at);
        const size_t colon = header.find(':');
        // A header line needs a colon with a name before it; anything else makes the whole head
        // invalid.
        if (colon == std::string::npos || colon == 0)
            return false;
        request.headers.emplace_back(header.substr(0, colon), trimmed(header.substr(colon + 1)));
    }
    return true;
}

// Writes to a client that has gone must not end the process.
void holdBackSigPipe()
{
    // The mask belongs to the calling thread, so serve calls this at the start of each worker. The
    // write then fails with an error instead, which ends that connection.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Makes one shell word of the text. A single quote closes the quoting, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string &text)
{
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool runTool(const std::string &command, std::string *error)
{
    // The tool's output is discarded, so the error can name just the command that failed.
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0)
        return true;
    if (error)
        *error = "failed: " + command;
    return false;
}

// Each section from [ca] down is picked by name through -extensions in makeTestPki, and the CN
// here gives way to -subj. [server] carries the loopback names a client connects to, while [wrong]
// carries names that do not match them, so that a client's host name check fails.
const char kPkiConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
[wrong]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:10.9.9.9,DNS:wrong.example
[client]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
)";

} // namespace

// Returns the first header of that name, ignoring case. An absent header and an empty one look the
// same to the caller.
std::string CHttpRequestSeen::header(const std::string &name) const
{
    for (const auto &h : headers) {
        if (sameNoCase(h.first, name))
            return h.second;
    }
    return std::string();
}

const char *httpReason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

CHttpAnswer CHttpAnswer::text(int status, std::string body, std::string connection)
{
    CHttpAnswer answer;
    answer.status = status;
    answer.reason = httpReason(status);
    answer.setBody(std::move(body));
    answer.connection = std::move(connection);
    return answer;
}

CHttpAnswer CHttpAnswer::rawText(std::string raw, std::string connection)
{
    CHttpAnswer answer;
    // Raw text replaces the whole answer, status line included, but connection still decides
    // whether serve keeps the connection open.
    answer.raw = std::move(raw);
    answer.connection = std::move(connection);
    return answer;
}

// One accepted connection, plain or TLS.
class CHttpsServer::CConnection
{
public:
    CConnection(int fd, SSL_CTX *context) : m_fd(fd), m_ssl(context ? SSL_new(context) : nullptr)
    {
        if (m_ssl)
            SSL_set_fd(m_ssl, fd);
    }
    ~CConnection()
    {
        // The socket must still be open here, because SSL_shutdown sends its closing notice
        // through it. The descriptor belongs to serve, which closes it after this object is gone.
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
    }
    // A copy would free the same SSL object twice.
    CConnection(const CConnection &) = delete;
    CConnection &operator=(const CConnection &) = delete;

    bool handshake() { return !m_ssl || SSL_accept(m_ssl) == 1; }

    long read(char *buffer, size_t size)
    {
        if (m_ssl)
            return SSL_read(m_ssl, buffer, static_cast<int>(size));
        return ::read(m_fd, buffer, size);
    }

    bool write(const char *bytes, size_t length)
    {
        while (length > 0) {
            // Pieces are capped so that their length fits the int that SSL_write takes. A write
            // may accept less than it was given, so the loop moves on by n: 600 KiB goes out as
            // 256, 256 and 88 KiB when each piece is taken whole.
            const size_t piece = std::min(length, kWriteSize);
            const long n = m_ssl ? SSL_write(m_ssl, bytes, static_cast<int>(piece)) : ::write(m_fd, bytes, piece);
            if (n <= 0)
                return false;
            bytes += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    std::string serverName() const
    {
        // The name is null when the client sent none in its handshake, and a std::string must not
        // be built from null.
        const char *name = m_ssl ? SSL_get_servername(m_ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
        return name ? name : "";
    }

    std::string clientSubject() const
    {
        // The get1 call hands over a reference of its own, hence the X509_free below.
        X509 *certificate = m_ssl ? SSL_get1_peer_certificate(m_ssl) : nullptr;
        if (!certificate)
            return std::string();
        char text[256] = "";
        X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof(text));
        X509_free(certificate);
        return text;
    }

private:
    int m_fd;
    SSL *m_ssl;
};

namespace {

// Asks every client for a certificate of the CA in the file: one it did not sign ends the
// handshake; a client without a certificate is let in. Empty, or the reason it failed.
std::string checkClientCertificates(SSL_CTX *context, const std::string &caFile)
{
    STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(caFile.c_str());
    if (!names || SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1)
        return "client CA " + caFile + ": " + sslError();
    // The context takes ownership of names, so they are not freed here. It sends them to clients
    // as the CAs it accepts.
    SSL_CTX_set_client_CA_list(context, names);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return std::string();
}

} // namespace

CHttpsServer::CHttpsServer(CHttpsOptions options) : m_options(std::move(options)) {}

CHttpsServer::~CHttpsServer()
{
    // Workers read m_context, so they must have been joined before it is freed.
    stop();
    if (m_context)
        SSL_CTX_free(static_cast<SSL_CTX *>(m_context));
}

bool CHttpsServer::start(std::string *error)
{
    std::string why;
    // Starting a running server changes nothing and counts as success.
    if (m_acceptor.joinable())
        return true;
    if (m_options.tls && !m_context) {
        SSL_CTX *context = SSL_CTX_new(TLS_server_method());
        m_context = context;
        // The checks stop at the first failure, and the last one makes sure that the key belongs
        // to the certificate. A client CA file takes precedence over askClientCertificate, whose
        // callback accepts a certificate from any issuer so that its subject can still be
        // recorded.
        if (!context || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1
            || SSL_CTX_use_certificate_chain_file(context, m_options.certificateFile.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(context, m_options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1
            || SSL_CTX_check_private_key(context) != 1)
            why = "TLS context: " + sslError();
        else if (!m_options.clientCaFile.empty())
            why = checkClientCertificates(context, m_options.clientCaFile);
        else if (m_options.askClientCertificate)
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(m_options.port));
    socklen_t size = sizeof(address);
    const int reuse = 1;
    if (why.empty()) {
        m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_REUSEADDR lets the same port be bound again soon after a stop. getsockname writes the
        // bound address back, so with port 0 m_port becomes the port the kernel chose.
        if (m_listenFd < 0 || ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0
            || ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
            || ::listen(m_listenFd, 64) != 0
            || ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&address), &size) != 0
            || ::pipe2(m_stop, O_CLOEXEC) != 0)
            why = "listen on 127.0.0.1:" + std::to_string(m_options.port) + ": " + std::strerror(errno);
    }
    if (!why.empty()) {
        if (error)
            *error = why;
        // Closes whatever part of the sockets and the pipe had been opened before the failure.
        stop();
        return false;
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread(&CHttpsServer::acceptLoop, this);
    return true;
}

void CHttpsServer::stop()
{
    if (m_stop[1] >= 0) {
        // The byte is not read by anyone, so the pipe stays readable and acceptLoop sees it even
        // if it is not polling at this moment.
        while (::write(m_stop[1], "x", 1) < 0 && errno == EINTR) {
        }
    }
    if (m_listenFd >= 0)
        ::shutdown(m_listenFd, SHUT_RDWR);
    // The accept thread goes first: once it has ended, no worker or socket can be added behind the
    // steps below.
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Wakes workers blocked in a read or write. The listed descriptors are still open, because
        // serve unlists and closes its own under this same mutex.
        for (int fd : m_openFds)
            ::shutdown(fd, SHUT_RDWR);
        workers.swap(m_workers);
    }
    // Joined without the mutex, since each worker takes it at its end and would otherwise wait
    // forever.
    for (std::thread &worker : workers)
        worker.join();
    // No thread uses these any more. Setting them to -1 lets stop run again, as the destructor
    // does after an explicit stop.
    for (int *fd : {&m_listenFd, &m_stop[0], &m_stop[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void CHttpsServer::script(CHttpAnswer answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script.push_back(std::move(answer));
}

void CHttpsServer::setHandler(Handler handler)
{
    // Affects requests answered from now on; a handler already running works on its own copy.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
}

std::vector<CHttpRequestSeen> CHttpsServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.entries();
}

void CHttpsServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

void CHttpsServer::setRequestLimit(size_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.setLimit(limit);
}

void CHttpsServer::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        // The stop pipe is checked first, so a stop wins over a waiting connection. An error on
        // the listening socket ends the loop too.
        if (fds[1].revents || !(fds[0].revents & POLLIN))
            return;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Small answers are sent at once instead of being held back to be merged with later data.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        // Goes into every request read from this connection, which shows which requests shared
        // one.
        const int number = ++m_connections;
        // The socket is listed before its worker starts, so the worker finds it there when it
        // ends. Finished threads stay in m_workers until stop joins them.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openFds.push_back(fd);
        m_workers.emplace_back(&CHttpsServer::serve, this, fd, number);
    }
}

CHttpAnswer CHttpsServer::answerFor(const CHttpRequestSeen &request)
{
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Logged before an answer is chosen, so a request that is then dropped or held appears in
        // the log as well.
        m_requests.append(request);
        if (!m_script.empty()) {
            CHttpAnswer answer = std::move(m_script.front());
            m_script.pop_front();
            return answer;
        }
        // Copied so that it runs without the mutex: a handler may then call script or requests
        // without deadlock, and a slow one does not block the other workers.
        handler = m_handler;
    }
    return handler ? handler(request) : CHttpAnswer::text(404, "not found");
}

namespace {

// The answer's head, and its body framed as it asks.
bool writeAnswer(const CHttpAnswer &answer, const std::function<bool(const char *, size_t)> &write)
{
    if (!answer.raw.empty())
        return write(answer.raw.data(), answer.raw.size());
    static const std::string none;
    const std::string &body = answer.body ? *answer.body : none;
    std::string out = answer.version + " " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
    for (const auto &h : answer.headers)
        out += h.first + ": " + h.second + "\r\n";
    if (!answer.connection.empty())
        out += "Connection: " + answer.connection + "\r\n";
    // With a framing other than these two no length is announced, and the client has to read the
    // body until the connection closes.
    if (answer.framing == CHttpAnswer::Framing::ContentLength)
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (answer.framing == CHttpAnswer::Framing::Chunked)
        out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    if (answer.framing != CHttpAnswer::Framing::Chunked) {
        // Head and small body go out in one write, while a large body is sent by itself to spare
        // the copy. The joined temporary lives until write returns.
        if (body.size() <= kSmallBody)
            return write((out + body).data(), out.size() + body.size());
        return write(out.data(), out.size()) && write(body.data(), body.size());
    }
    std::vector<size_t> chunks = answer.chunks;
    size_t listed = 0;
    for (size_t c : chunks)
        listed += c;
    // What the listed sizes leave over becomes one last chunk: a body of 10 bytes with sizes 3 and
    // 4 is sent as 3, 4 and 3. An empty body without listed sizes is just the closing zero chunk.
    if (listed < body.size())
        chunks.push_back(body.size() - listed);
    size_t at = 0;
    for (size_t c : chunks) {
        char size[32];
        // Chunk sizes are hexadecimal, so 26 bytes are announced as 1a.
        std::snprintf(size, sizeof(size), "%zx\r\n", c);
        out += size + body.substr(at, c) + "\r\n";
        at += c;
    }
    out += "0\r\n\r\n";
    return write(out.data(), out.size());
}

} // namespace

void CHttpsServer::serve(int fd, int number)
{
    holdBackSigPipe();
    {
        // This block ends before the socket is closed below, so the connection's destructor can
        // still send its TLS closing notice.
        CConnection connection(fd, static_cast<SSL_CTX *>(m_context));
        const auto write = [&connection](const char *bytes, size_t length) {
            return connection.write(bytes, length);
        };
        // Lives across requests: bytes read beyond one request are the start of the next.
        std::string buffer;
        std::vector<char> chunk(kReadSize);
        bool open = connection.handshake();
        while (open) {
            size_t headEnd = std::string::npos;
            // The buffer is searched before reading, so a request that has already arrived is
            // answered without waiting for more data.
            while (open && (headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
                const long n = connection.read(chunk.data(), chunk.size());
                open = n > 0;
                if (open)
                    buffer.append(chunk.data(), static_cast<size_t>(n));
            }
            CHttpRequestSeen request;
            // The 4 keeps the closing empty line in the head, which parseHead relies on to find
            // its end. An invalid head closes the connection without an answer.
            if (!open || !parseHead(buffer.substr(0, headEnd + 4), request))
                break;
            // Without a Content-Length the empty text converts to 0 and the request has no body.
            // With the head's end found at 100 and a length of 20, total is 124 and the body is
            // the 20 bytes from 104.
            const size_t total = headEnd + 4 + std::strtoull(request.header("Content-Length").c_str(), nullptr, 10);
            while (open && buffer.size() < total) {
                const long n = connection.read(chunk.data(), chunk.size());
                open = n > 0;
                if (open)
                    buffer.append(chunk.data(), static_cast<size_t>(n));
            }
            if (!open)
                break;
            request.raw = buffer.substr(0, total);
            request.body = buffer.substr(headEnd + 4, total - headEnd - 4);
            buffer.erase(0, total);
            request.connection = number;
            request.serverName = connection.serverName();
            request.clientSubject = connection.clientSubject();
            const CHttpAnswer answer = answerFor(request);
            // A held request gets no answer: the worker reads and discards until the client leaves
            // or stop shuts the socket down.
            while (answer.hold && connection.read(chunk.data(), chunk.size()) > 0) {
            }
            if (answer.drop || answer.hold)
                break;
            // Only an answer whose connection is Keep-Alive, in whatever case, keeps the
            // connection for another request. An empty value closes it after this one.
            open = writeAnswer(answer, write) && sameNoCase(answer.connection, "Keep-Alive");
        }
    }
    // Unlisting and closing share one lock, so stop cannot shut down a number that the system has
    // meanwhile given to another socket.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openFds.erase(std::remove(m_openFds.begin(), m_openFds.end(), fd), m_openFds.end());
    ::close(fd);
}

bool makeTestPki(const std::string &dir, CTestPki &pki, std::string *error)
{
    const std::string config = dir + "/pki.cnf";
    std::ofstream(config) << kPkiConfig;
    // Each certificate gets a new P-384 key, stored unencrypted so that the server can load it
    // without a passphrase.
    const std::string base = "openssl req -config " + quoted(config)
        + " -newkey ec -pkeyopt ec_paramgen_curve:secp384r1 -nodes -days 30";
    int serial = 1;
    // Creates a key and signing request, then has the CA sign it with the named extension section.
    // The serial is raised before use, so the four certificates below get 2 to 5.
    const auto issue = [&](const std::string &name, const std::string &subject, const std::string &extensions,
                           const std::string &ca, std::string &certificate, std::string &key) {
        certificate = dir + "/" + name + ".pem";
        key = dir + "/" + name + ".key";
        const std::string request = dir + "/" + name + ".csr";
        return runTool(base + " -subj " + quoted(subject) + " -keyout " + quoted(key) + " -out " + quoted(request),
                       error)
            && runTool("openssl x509 -req -in " + quoted(request) + " -CA " + quoted(ca + ".pem") + " -CAkey "
                           + quoted(ca + ".key") + " -set_serial " + std::to_string(++serial) + " -days 30 -extfile "
                           + quoted(config) + " -extensions " + extensions + " -out " + quoted(certificate),
                       error);
    };
    const auto makeCa = [&](const std::string &name, const std::string &subject, std::string &file) {
        file = dir + "/" + name + ".pem";
        return runTool(base + " -x509 -extensions ca -subj " + quoted(subject) + " -keyout "
                           + quoted(dir + "/" + name + ".key") + " -out " + quoted(file),
                       error);
    };
    const std::string ca = dir + "/ca";
    const std::string foreign = dir + "/foreignca";
    // The CAs come first because issue reads their files, and the chain stops at the first failure
    // with that command in error. The wrong name is signed by the test CA, the foreign certificate
    // has the right names but another signer, so each fails a client's check for one reason.
    return makeCa("ca", "/CN=vyn test CA", pki.caFile) && makeCa("foreignca", "/CN=foreign CA", pki.foreignCaFile)
        && issue("good", "/CN=localhost", "server", ca, pki.goodCertificate, pki.goodKey)
        && issue("wrongname", "/CN=wrong.example", "wrong", ca, pki.wrongNameCertificate, pki.wrongNameKey)
        && issue("foreign", "/CN=localhost", "server", foreign, pki.foreignCertificate, pki.foreignKey)
        && issue("client", "/CN=vyn client", "client", ca, pki.clientCertificate, pki.clientKey);
}

bool parseHttpHead(const std::string &head, CHttpRequestSeen &request)
{
    return parseHead(head, request);
}

std::string formatHttpAnswer(const CHttpAnswer &answer)
{
    std::string out;
    // Uses the same writer as a live connection, with a target that just collects the bytes, so
    // the text is exactly what a client would receive.
    writeAnswer(answer, [&out](const char *data, size_t length) {
        out.append(data, length);
        return true;
    });
    return out;
}

} // namespace ctrlsim
