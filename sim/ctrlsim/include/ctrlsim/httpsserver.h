// The simulator's HTTPS face: a loopback HTTP/1.1 server over TLS 1.2 or newer (or plain TCP)
// on 127.0.0.1 and a free port, answering from a script or a handler, and recording what
// clients sent. Also the test PKI it serves with, made with the openssl tool.
#pragma once

#include "ctrlsim/boundedlog.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ctrlsim {

using CHeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct CHttpRequestSeen
{
    std::string method;
    std::string target;
    std::string version;
    CHeaderList headers;
    std::string body;
    std::string raw;            // head and body, byte for byte
    int connection = 0;         // the connection it came on, counted from 1
    std::string serverName;     // the name the client indicated (SNI); empty when none
    std::string clientSubject;  // subject of the client's certificate; empty when none

    // The first value of that header (any case), or empty.
    std::string header(const std::string &name) const;
};

// One answer. The server keeps the connection open only when `connection` is "Keep-Alive".
struct CHttpAnswer
{
    enum class Framing { ContentLength, Chunked, None };

    std::string version = "HTTP/1.1";
    int status = 200;
    std::string reason = "OK";
    CHeaderList headers;
    std::shared_ptr<const std::string> body;
    Framing framing = Framing::ContentLength;
    std::vector<size_t> chunks;               // chunk sizes; what is left goes in one more chunk
    std::string connection = "Keep-Alive";    // the Connection header; empty sends none
    std::string raw;                          // when set, sent instead of all of the above
    bool drop = false;                        // the connection closes without an answer
    bool hold = false;                        // no answer: the connection stays open until closed

    static CHttpAnswer text(int status, std::string body, std::string connection = "Keep-Alive");
    static CHttpAnswer rawText(std::string raw, std::string connection = "close");
    void setBody(std::string text) { body = std::make_shared<const std::string>(std::move(text)); }
};

struct CHttpsOptions
{
    bool tls = true;
    std::string certificateFile;   // PEM, the server certificate first, then any intermediates
    std::string keyFile;
    bool askClientCertificate = false;   // asked for and recorded
    std::string clientCaFile;            // PEM; when set, a client certificate must chain to it
    int port = 0;                        // 0: a free port
};

// The request line and headers of a head that ends with an empty line; false when malformed.
bool parseHttpHead(const std::string &head, CHttpRequestSeen &request);
// The answer as the server writes it.
std::string formatHttpAnswer(const CHttpAnswer &answer);
// The reason phrase of a status code the simulator answers with.
const char *httpReason(int status);

class CHttpsServer
{
public:
    using Handler = std::function<CHttpAnswer(const CHttpRequestSeen &)>;

    explicit CHttpsServer(CHttpsOptions options);
    ~CHttpsServer();   // stops
    CHttpsServer(const CHttpsServer &) = delete;
    CHttpsServer &operator=(const CHttpsServer &) = delete;

    // Listens on 127.0.0.1 and the port of the options; false with the reason.
    bool start(std::string *error = nullptr);
    void stop();
    int port() const { return m_port; }

    // Answers are taken from the script in order; when it is empty, from the handler; without
    // one, 404.
    void script(CHttpAnswer answer);
    void setHandler(Handler handler);

    int connections() const { return m_connections; }
    std::vector<CHttpRequestSeen> requests() const;
    void clearRequests();
    // Keeps at most that many of the latest requests from now on; 0: every one.
    void setRequestLimit(size_t limit);

private:
    class CConnection;

    void acceptLoop();
    void serve(int fd, int number);
    CHttpAnswer answerFor(const CHttpRequestSeen &request);

    CHttpsOptions m_options;
    void *m_context = nullptr;   // SSL_CTX
    int m_listenFd = -1;
    int m_stop[2] = {-1, -1};
    int m_port = 0;
    std::thread m_acceptor;
    std::atomic<int> m_connections{0};

    mutable std::mutex m_mutex;
    std::deque<CHttpAnswer> m_script;
    Handler m_handler;
    CBoundedLog<CHttpRequestSeen> m_requests;
    std::vector<std::thread> m_workers;
    std::vector<int> m_openFds;
};

// Test PKI written into dir by the openssl tool: a CA and the server certificate it signed
// (SAN IP:127.0.0.1 and DNS:localhost), a certificate of the same CA for the wrong names, a
// certificate of a foreign CA for the right names, and a client certificate of the CA.
struct CTestPki
{
    std::string caFile;
    std::string goodCertificate, goodKey;
    std::string wrongNameCertificate, wrongNameKey;
    std::string foreignCaFile;
    std::string foreignCertificate, foreignKey;
    std::string clientCertificate, clientKey;
};
bool makeTestPki(const std::string &dir, CTestPki &pki, std::string *error = nullptr);

} // namespace ctrlsim
