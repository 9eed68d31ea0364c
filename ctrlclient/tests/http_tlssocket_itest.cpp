// The TLS socket against the simulator's HTTPS face: server verification, host check, server
// name indication, trust anchors of the host root, and the socket's line and byte reads.
#include "http_itest_support.h"

#include "cryptoloader.h"
#include "tlssocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using ctrlsim::CHttpAnswer;
using nvsrv::NetSocket;

namespace {

class TlsSocketTest : public httptest::CPeerTest
{
protected:
    // Sends one request for "/" and returns the answer's status line.
    static std::string exchange(NetSocket &socket)
    {
        EXPECT_EQ(socket.WriteString("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 0);
        EXPECT_EQ(socket.Flush(), 0);
        char line[256] = "";
        size_t count = 0;
        EXPECT_EQ(socket.ReadLine(line, sizeof(line), &count), 0);
        return std::string(line, count);
    }
};

TEST_F(TlsSocketTest, TrustedCertificateForTheAddressConnects)
{
    auto peer = startGoodPeer();
    peer->script(CHttpAnswer::text(200, "hello"));
    NetSocket socket;
    ASSERT_EQ(socket.Connect("127.0.0.1", peer->port(), true, nullptr), 0);
    EXPECT_TRUE(socket.IsConnected());
    EXPECT_EQ(exchange(socket), "HTTP/1.1 200 OK\r\n");
}

TEST_F(TlsSocketTest, WrongNamesAndForeignIssuerFailToConnect)
{
    const struct
    {
        std::string certificate, key;
        const char *host;
    } cases[] = {
        {pki().wrongNameCertificate, pki().wrongNameKey, "127.0.0.1"},
        {pki().wrongNameCertificate, pki().wrongNameKey, "localhost"},
        {pki().foreignCertificate, pki().foreignKey, "127.0.0.1"},
        {pki().foreignCertificate, pki().foreignKey, "localhost"},
    };
    for (const auto &c : cases) {
        auto peer = startPeer(c.certificate, c.key);
        NetSocket socket;
        EXPECT_EQ(socket.Connect(c.host, peer->port(), true, nullptr), nvsrv::NVSRV_RC_CantConnect)
            << c.certificate << " " << c.host;
        EXPECT_FALSE(socket.IsConnected());
        EXPECT_EQ(socket.LastResult(), nvsrv::NVSRV_RC_CantConnect);
    }
}

TEST_F(TlsSocketTest, NameIsIndicatedButAnAddressIsNot)
{
    auto peer = startGoodPeer();
    for (const char *host : {"127.0.0.1", "localhost"}) {
        peer->script(CHttpAnswer::text(200, ""));
        NetSocket socket;
        ASSERT_EQ(socket.Connect(host, peer->port(), true, nullptr), 0) << host;
        exchange(socket);
    }
    const auto seen = peer->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].serverName, "");
    EXPECT_EQ(seen[1].serverName, "localhost");
}

TEST_F(TlsSocketTest, TeskCaFileOfTheHostRootIsATrustAnchor)
{
    auto peer = startGoodPeer();
    unsetenv("SSL_CERT_FILE");
    NetSocket untrusted;
    EXPECT_EQ(untrusted.Connect("127.0.0.1", peer->port(), true, nullptr), nvsrv::NVSRV_RC_CantConnect);

    nvsrvtest::writeFile(m_root.host("/etc/tesk-ca.pem"), nvsrvtest::readFile(pki().caFile));
    NetSocket trusted;
    EXPECT_EQ(trusted.Connect("127.0.0.1", peer->port(), true, nullptr), 0);
}

TEST_F(TlsSocketTest, SecondConnectIsRefusedAndKeepsTheFirst)
{
    auto peer = startGoodPeer();
    peer->script(CHttpAnswer::text(200, ""));
    NetSocket socket;
    ASSERT_EQ(socket.Connect("127.0.0.1", peer->port(), true, nullptr), 0);
    EXPECT_EQ(socket.Connect("127.0.0.1", peer->port(), true, nullptr), nvsrv::NVSRV_RC_InvalidOperation);
    EXPECT_TRUE(socket.IsConnected());
    EXPECT_EQ(exchange(socket), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(peer->connections(), 1);
}

TEST_F(TlsSocketTest, Port443IsTlsEvenWhenPlainIsAsked)
{
    // The port is the host's own: other test programs may hold it for a moment. A test that cannot
    // bind it at all (not root) fails and says why.
    ctrlsim::CHttpsOptions options;
    options.certificateFile = pki().goodCertificate;
    options.keyFile = pki().goodKey;
    options.port = 443;
    std::unique_ptr<ctrlsim::CHttpsServer> peer;
    std::string error;
    for (int attempt = 0; attempt < 200; ++attempt) {
        peer = std::make_unique<ctrlsim::CHttpsServer>(options);
        if (peer->start(&error) || error.find(std::strerror(EADDRINUSE)) == std::string::npos)
            break;
        peer.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(peer && peer->port() == 443) << "this test binds 127.0.0.1:443 and must run as root: " << error;
    peer->script(CHttpAnswer::text(200, ""));
    NetSocket socket;
    ASSERT_EQ(socket.Connect("127.0.0.1", 443, false, nullptr), 0);
    EXPECT_EQ(exchange(socket), "HTTP/1.1 200 OK\r\n");
    ASSERT_EQ(peer->requests().size(), 1u) << "the request came through the TLS handshake";
}

TEST_F(TlsSocketTest, ACryptoLibraryWithoutTheHostCheckMakesNoConnection)
{
    namespace crypto = nvsrv::crypto;
    auto peer = startGoodPeer();
    NetSocket loaded; // the real library is in the process table
    ASSERT_EQ(loaded.Connect("127.0.0.1", peer->port(), true, nullptr), 0);

    crypto::ImportTable lacking{};
    ASSERT_EQ(crypto::LoadOpenSSLInto(lacking, NVSRV_STUB_DIR "/libstubssl_nohostcheck.so"), 0);
    const crypto::ImportTable kept = crypto::g_Imports;
    crypto::g_Imports.fp_SSL_get0_param = lacking.fp_SSL_get0_param;
    crypto::g_Imports.fp_X509_VERIFY_PARAM_set1_host = lacking.fp_X509_VERIFY_PARAM_set1_host;
    crypto::g_Imports.fp_X509_VERIFY_PARAM_set1_ip_asc = lacking.fp_X509_VERIFY_PARAM_set1_ip_asc;
    for (const char *host : {"127.0.0.1", "localhost"}) {
        NetSocket socket;
        EXPECT_EQ(socket.Connect(host, peer->port(), true, nullptr), nvsrv::NVSRV_RC_CantConnect) << host;
        EXPECT_FALSE(socket.IsConnected()) << host;
    }
    crypto::g_Imports = kept;
    EXPECT_EQ(peer->connections(), 1) << "no connection without the host check";
}

TEST_F(TlsSocketTest, BadHostOrPortIsRefused)
{
    NetSocket socket;
    EXPECT_EQ(socket.Connect(nullptr, 443, true, nullptr), nvsrv::NVSRV_RC_InvalidParameter);
    EXPECT_EQ(socket.Connect("", 443, true, nullptr), nvsrv::NVSRV_RC_InvalidParameter);
    EXPECT_EQ(socket.Connect("127.0.0.1", 0, true, nullptr), nvsrv::NVSRV_RC_InvalidParameter);
    EXPECT_EQ(socket.Connect("127.0.0.1", 65536, true, nullptr), nvsrv::NVSRV_RC_InvalidParameter);
    EXPECT_FALSE(socket.IsConnected());
}

TEST_F(TlsSocketTest, PlainConnection)
{
    auto peer = startPeer("", "", false);
    peer->script(CHttpAnswer::text(200, ""));
    NetSocket plain;
    ASSERT_EQ(plain.Connect("127.0.0.1", peer->port(), false, nullptr), 0);
    EXPECT_EQ(exchange(plain), "HTTP/1.1 200 OK\r\n");
}

TEST_F(TlsSocketTest, NobodyListeningFailsToConnect)
{
    int port = 0;
    {
        auto peer = startGoodPeer();
        port = peer->port();
    }
    NetSocket socket;
    EXPECT_EQ(socket.Connect("127.0.0.1", static_cast<uint32_t>(port), true, nullptr), nvsrv::NVSRV_RC_CantConnect);
    EXPECT_FALSE(socket.IsConnected());
}

TEST_F(TlsSocketTest, LongLinesComeInPiecesAndReadReturnsShortAtTheEnd)
{
    auto peer = startGoodPeer();
    const std::string longLine(5000, 'x');
    peer->script(CHttpAnswer::rawText(longLine + "\nshort\n0123456789"));
    NetSocket socket;
    ASSERT_EQ(socket.Connect("localhost", peer->port(), true, nullptr), 0);
    ASSERT_EQ(socket.WriteString("GET / HTTP/1.1\r\n\r\n"), 0);
    ASSERT_EQ(socket.Flush(), 0);

    nvsrv::Text line;
    ASSERT_EQ(socket.ReadLine(line), 0);
    EXPECT_EQ(line.Length(), 4095u);
    ASSERT_EQ(socket.ReadLine(line), 0);
    EXPECT_EQ(std::string(line.CStr(), line.Length()), std::string(905, 'x') + "\n");
    char small[4];
    size_t count = 0;
    ASSERT_EQ(socket.ReadLine(small, sizeof(small), &count), 0);
    EXPECT_EQ(std::string(small, count), "sho");
    ASSERT_EQ(socket.ReadLine(line), 0);
    EXPECT_STREQ(line.CStr(), "rt\n");

    char bytes[32];
    EXPECT_EQ(socket.Read(bytes, sizeof(bytes), &count), 0);
    EXPECT_EQ(std::string(bytes, count), "0123456789");
    EXPECT_EQ(socket.ReadLine(line), nvsrv::NVSRV_RC_IOError);
    EXPECT_TRUE(line.IsEmpty());
}

TEST_F(TlsSocketTest, AnUnansweredReadPassesOnTheChannelClockAndAnAnswerEndsTheWait)
{
    auto peer = startGoodPeer();
    CHttpAnswer silent;
    silent.hold = true;
    peer->script(silent);
    peer->script(CHttpAnswer::text(200, "hello"));
    nvsrvtest::CWaitMovedClock waits(2000);
    NetSocket socket;
    ASSERT_EQ(socket.Connect("127.0.0.1", peer->port(), true, nullptr), 0);
    ASSERT_EQ(socket.WriteString("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 0);
    ASSERT_EQ(socket.Flush(), 0);
    nvsrv::Text line;
    EXPECT_EQ(socket.ReadLine(line), nvsrv::NVSRV_RC_IOError);
    EXPECT_GE(waits.movedByWaits(), 100000u);
    socket.Disconnect();

    const uint64_t moved = waits.movedByWaits();
    NetSocket answered;
    ASSERT_EQ(answered.Connect("127.0.0.1", peer->port(), true, nullptr), 0);
    EXPECT_EQ(exchange(answered), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(waits.movedByWaits(), moved);
}

TEST_F(TlsSocketTest, IoWithoutConnectionFails)
{
    NetSocket socket;
    char bytes[8];
    size_t count = 7;
    EXPECT_EQ(socket.Read(bytes, sizeof(bytes), &count), nvsrv::NVSRV_RC_NotConnected);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(socket.Write("x", 1), nvsrv::NVSRV_RC_NotConnected);
    EXPECT_EQ(socket.Flush(), nvsrv::NVSRV_RC_NotConnected);
}

} // namespace
