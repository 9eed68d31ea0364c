// What a peer can make the HTTP client hold and wait for: header blocks, announced body
// lengths, the body limit, and the connect and read time-outs, against loopback peers that
// answer as no sound server does.
#include "http_itest_support.h"

#include "http.h"
#include "tlssocket.h"

#include <string>

using httptest::CRawPeer;
using nvsrv::HttpClient;
using nvsrv::HttpRequest;
using nvsrv::HttpResponse;

namespace {

class HttpBounds : public ::testing::Test
{
protected:
    // Tests shorten the time-outs in a global, so they are put back after each test; otherwise the
    // next one in the process would run with them.
    void TearDown() override { nvsrv::g_NetSocketTimeouts = nvsrv::DefaultNetSocketTimeouts; }

    // One GET to the peer over plain HTTP; the result of the answer.
    static int get(HttpClient &client, const CRawPeer &peer, HttpResponse &response)
    {
        nvsrv::URL url;
        const std::string text = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
        EXPECT_TRUE(url.Parse(text.c_str()));
        EXPECT_EQ(client.SetURL(url), 0);
        HttpRequest request;
        request.method.Assign("GET");
        request.uri.Assign("/redfish/v1");
        // A failed send is returned in place of a receive result, so the tests compare a single
        // code whichever step refused.
        const int sent = client.SendRequest(request);
        return sent != 0 ? sent : client.ReceiveResponse(response);
    }

    static int get(const CRawPeer &peer, HttpResponse &response)
    {
        HttpClient client;
        return get(client, peer, response);
    }

    // A peer that sends the bytes and closes.
    static CRawPeer::Script sends(std::string bytes)
    {
        // The bytes are captured by value because the script runs after this function has
        // returned.
        return [bytes](CRawPeer &, int fd) { CRawPeer::send(fd, bytes); };
    }
};

std::string headers(size_t count, size_t length)
{
    std::string block;
    for (size_t i = 0; i < count; ++i)
        block += "X-Fill: " + std::string(length, 'f') + "\r\n";
    return block;
}

TEST_F(HttpBounds, HeaderLinesAreBoundedInNumberAndSize)
{
    // 255 fill lines and Content-Length make 256, which is still accepted. The last case has only
    // 21 lines, but its fill lines of 4010 bytes come to 80,200 bytes and are refused for size.
    struct Case { size_t count; size_t length; int result; };
    for (const Case c : {Case{255, 8, 0}, Case{300, 8, nvsrv::NVSRV_RC_InvalidDataFormat},
                         Case{20, 4000, nvsrv::NVSRV_RC_InvalidDataFormat}}) {
        CRawPeer peer(sends("HTTP/1.1 200 OK\r\n" + headers(c.count, c.length) + "Content-Length: 0\r\n\r\n"));
        HttpResponse response;
        EXPECT_EQ(get(peer, response), c.result) << c.count << " x " << c.length;
    }
}

TEST_F(HttpBounds, APeerSendingHeaderLinesForEverIsCutOff)
{
    CRawPeer peer([](CRawPeer &, int fd) {
        if (!CRawPeer::send(fd, "HTTP/1.1 200 OK\r\n"))
            return;
        const std::string line = headers(1, 4000);
        // The loop ends only when a send fails, so the script finishes because the client drops
        // the connection.
        while (CRawPeer::send(fd, line))
            ;
    });
    HttpResponse response;
    EXPECT_EQ(get(peer, response), nvsrv::NVSRV_RC_InvalidDataFormat);
    EXPECT_LE(response.headers.Count(), 256u);
}

TEST_F(HttpBounds, AnnouncedLengthsBeyondTheLimitAreRefusedBeforeAnyByte)
{
    // The reproducers: 4,294,967,293 bytes announced, and a chunk of 0xab99999c bytes.
    for (const std::string &answer : {std::string("HTTP/1.1 200 OK\r\nContent-Length: 4294967293\r\n\r\n"),
                                     std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                 "1\r\na\r\nab99999c\r\n")}) {
        // Both answers stop right after the announcement. A client that went on to read the body
        // would report NVSRV_RC_IOError, so NVSRV_RC_InvalidSize shows that the number alone was
        // judged. In the second answer a chunk of one byte is accepted first.
        CRawPeer peer(sends(answer));
        HttpResponse response;
        EXPECT_EQ(get(peer, response), nvsrv::NVSRV_RC_InvalidSize) << answer;
        // A capacity below 1 MiB shows that no storage was reserved for the announced length.
        EXPECT_LT(response.body.Capacity(), 1u << 20) << answer;
    }
}

TEST_F(HttpBounds, TheBodyGrowsWithTheBytesThatArrive)
{
    // 60 MiB announced, within the limit; 1 MiB arrives before the peer closes.
    const size_t arrived = 1 << 20;
    CRawPeer peer(sends("HTTP/1.1 200 OK\r\nContent-Length: 62914560\r\n\r\n" + std::string(arrived, 'b')));
    HttpResponse response;
    EXPECT_EQ(get(peer, response), nvsrv::NVSRV_RC_IOError);
    // What arrived before the failure stays in the response, so callers must go by the result and
    // not by the body.
    EXPECT_EQ(response.body.Length(), arrived);
    // Leaves room for a buffer that doubles as it grows, but not for one sized to the 60 MiB
    // announced.
    EXPECT_LE(response.body.Capacity(), 2 * arrived + (64 << 10));
}

TEST_F(HttpBounds, TheCallerSetsTheBodyLimit)
{
    EXPECT_EQ(nvsrv::DefaultHttpBodyLimit, uint64_t(64) << 20);
    struct Case { std::string framing; int result; };
    // One byte over the limit; substr(1) gives the 1000 that just fit. 3e8 is 1000 in hexadecimal,
    // so the chunked case passes the limit only with its second chunk, which shows that the limit
    // applies to the sum of the chunks.
    const std::string body(1001, 'b');
    for (const Case &c : {Case{"Content-Length: 1000\r\n\r\n" + body.substr(1), 0},
                         Case{"Content-Length: 1001\r\n\r\n" + body, nvsrv::NVSRV_RC_InvalidSize},
                         Case{"Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + body.substr(1) + "\r\n1\r\nb\r\n0\r\n\r\n",
                              nvsrv::NVSRV_RC_InvalidSize}}) {
        CRawPeer peer(sends("HTTP/1.1 200 OK\r\n" + c.framing));
        HttpClient client;
        client.SetBodyLimit(1000);
        HttpResponse response;
        EXPECT_EQ(get(client, peer, response), c.result) << c.framing.substr(0, 30);
    }
}

TEST_F(HttpBounds, APeerSilentAfterTheStatusLineTimesOutTheRead)
{
    // Pins the default, since the next line replaces the value in use.
    EXPECT_EQ(nvsrv::DefaultNetSocketTimeouts.readMs, 120000);
    nvsrv::g_NetSocketTimeouts.readMs = 200;
    CRawPeer peer([](CRawPeer &self, int fd) {
        if (CRawPeer::send(fd, "HTTP/1.1 200 OK\r\n"))
            self.holdOpen(fd);
    });
    HttpResponse response;
    EXPECT_EQ(get(peer, response), nvsrv::NVSRV_RC_IOError);
}

TEST_F(HttpBounds, AHandshakeThatNeverCompletesTimesOutTheConnect)
{
    EXPECT_EQ(nvsrv::DefaultNetSocketTimeouts.connectMs, 30000);
    nvsrv::g_NetSocketTimeouts.connectMs = 200;
    // The peer takes the connection and the client's first flight, and never answers.
    CRawPeer peer([](CRawPeer &self, int fd) { self.holdOpen(fd); }, false);
    nvsrv::NetSocket socket;
    // The loopback connection itself succeeds, so it is the wait for the handshake that runs out:
    // connectMs covers both steps.
    EXPECT_EQ(socket.Connect("127.0.0.1", static_cast<uint32_t>(peer.port()), true, nullptr),
              nvsrv::NVSRV_RC_CantConnect);
    EXPECT_FALSE(socket.IsConnected());
}

TEST_F(HttpBounds, TheConnectAndReadTimeOutsPassOnTheChannelClock)
{
    // This test leaves the time-outs at their defaults of 30000 and 120000 ms and measures how far
    // the waits move the clock. The lower bounds of 25000 and 100000 leave some slack.
    nvsrvtest::CWaitMovedClock waits(200);
    {
        CRawPeer peer([](CRawPeer &self, int fd) { self.holdOpen(fd); }, false);
        nvsrv::NetSocket socket;
        EXPECT_EQ(socket.Connect("127.0.0.1", static_cast<uint32_t>(peer.port()), true, nullptr),
                  nvsrv::NVSRV_RC_CantConnect);
        EXPECT_GE(waits.movedByWaits(), 25000u);
    }
    // The connect above has already moved the clock, so its share is subtracted from the read's.
    const uint64_t moved = waits.movedByWaits();
    CRawPeer peer([](CRawPeer &self, int fd) {
        if (CRawPeer::send(fd, "HTTP/1.1 200 OK\r\n"))
            self.holdOpen(fd);
    });
    HttpResponse response;
    EXPECT_EQ(get(peer, response), nvsrv::NVSRV_RC_IOError);
    EXPECT_GE(waits.movedByWaits() - moved, 100000u);
}

} // namespace
