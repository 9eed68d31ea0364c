// Shared by the tests that run the TLS socket and the HTTP client against the simulator's
// HTTPS face: the test PKI (made once per test program), a host root per test, and the test
// CA named by SSL_CERT_FILE, so that the crypto library's default locations find it.
#pragma once

#include "ctrlsim/httpsserver.h"
#include "support/nvsrvtest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httptest {

class CPeerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/vyn-httppki-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        s_dir = pattern;
        std::string error;
        ASSERT_TRUE(ctrlsim::makeTestPki(s_dir, s_pki, &error)) << error;
    }
    static void TearDownTestSuite() { nvsrvtest::run("rm -rf '" + s_dir + "'"); }

    void SetUp() override
    {
        ASSERT_FALSE(s_pki.caFile.empty());
        setenv("SSL_CERT_FILE", s_pki.caFile.c_str(), 1);
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    // A started peer; a test fails when it cannot start.
    std::unique_ptr<ctrlsim::CHttpsServer> startPeer(const std::string &certificate, const std::string &key,
                                                     bool tls = true, bool askClientCertificate = false)
    {
        ctrlsim::CHttpsOptions options;
        options.tls = tls;
        options.certificateFile = certificate;
        options.keyFile = key;
        options.askClientCertificate = askClientCertificate;
        if (askClientCertificate)
            options.clientCaFile = s_pki.caFile; // a certificate presented must be the test CA's
        auto peer = std::make_unique<ctrlsim::CHttpsServer>(options);
        std::string error;
        EXPECT_TRUE(peer->start(&error)) << error;
        return peer;
    }
    std::unique_ptr<ctrlsim::CHttpsServer> startGoodPeer() { return startPeer(s_pki.goodCertificate, s_pki.goodKey); }

    static const ctrlsim::CTestPki &pki() { return s_pki; }

    nvsrvtest::TempRoot m_root;

private:
    static inline std::string s_dir;
    static inline ctrlsim::CTestPki s_pki;
};

// A loopback TCP peer for answers no sound server gives: it reads a request head (unless told
// not to), runs its script on the connection, then closes it. One connection at a time.
class CRawPeer
{
public:
    using Script = std::function<void(CRawPeer &peer, int fd)>;

    explicit CRawPeer(Script script, bool readRequest = true)
        : m_script(std::move(script))
        , m_readRequest(readRequest)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr *>(&address), length), 0);
        EXPECT_EQ(::listen(m_listen, 4), 0);
        EXPECT_EQ(::getsockname(m_listen, reinterpret_cast<sockaddr *>(&address), &length), 0);
        m_port = ntohs(address.sin_port);
        EXPECT_EQ(::pipe2(m_stop, O_CLOEXEC), 0);
        m_thread = std::thread([this] { serve(); });
    }
    ~CRawPeer()
    {
        ::close(m_stop[1]);
        m_thread.join();
        ::close(m_stop[0]);
        ::close(m_listen);
    }
    CRawPeer(const CRawPeer &) = delete;
    CRawPeer &operator=(const CRawPeer &) = delete;

    int port() const { return m_port; }

    // Writes all of the bytes; false once the client is gone.
    static bool send(int fd, const std::string &bytes)
    {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Keeps the connection open and silent, taking what the client sends, until the client
    // closes it or the peer stops.
    void holdOpen(int fd)
    {
        char sink[4096];
        while (waitFor(fd) && ::recv(fd, sink, sizeof sink, 0) > 0)
            ;
    }

private:
    // Until the descriptor is readable; false when the peer stops first.
    bool waitFor(int fd)
    {
        pollfd ready[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        while (::poll(ready, 2, -1) < 0)
            ;
        return !(ready[1].revents & (POLLIN | POLLHUP));
    }

    void serve()
    {
        while (waitFor(m_listen)) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            if (!m_readRequest || readHead(fd))
                m_script(*this, fd);
            ::close(fd);
        }
    }

    bool readHead(int fd)
    {
        std::string head;
        char c = 0;
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            if (!waitFor(fd) || ::recv(fd, &c, 1, 0) != 1)
                return false;
            head += c;
        }
        return true;
    }

    Script m_script;
    bool m_readRequest;
    int m_listen = -1;
    int m_port = 0;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

} // namespace httptest
