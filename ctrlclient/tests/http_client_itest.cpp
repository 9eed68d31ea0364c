// The HTTP client against the simulator's HTTPS face: the bytes it sends, keep-alive, bodies,
// the answers it refuses, the order of calls, and credentials.
#include "http_itest_support.h"

#include "files.h"
#include "http.h"
#include "tlssocket.h"

#include <cstring>
#include <string>

using ctrlsim::CHttpAnswer;
using nvsrv::HttpClient;
using nvsrv::HttpRequest;
using nvsrv::HttpResponse;

namespace {

std::string str(const nvsrv::Text &text)
{
    // Built with the length, so that bodies holding zero bytes are compared whole.
    return std::string(text.CStr(), text.Length());
}

HttpRequest request(const char *method, const char *uri, const std::string &body = std::string())
{
    HttpRequest r;
    r.method.Assign(method);
    r.uri.Assign(uri);
    r.body.Assign(body.data(), body.size());
    return r;
}

// The usual test here scripts answers on the peer, aims a client at it, runs exchanges and then
// looks at the requests the peer recorded.
class HttpClientTest : public httptest::CPeerTest
{
protected:
    // The client aimed at the peer; the URL's text after the port is appended.
    void aim(HttpClient &client, const ctrlsim::CHttpsServer &peer, const std::string &scheme = "https",
             const std::string &userInfo = "", const std::string &host = "127.0.0.1")
    {
        nvsrv::URL url;
        const std::string text = scheme + "://" + userInfo + host + ":" + std::to_string(peer.port()) + "/";
        ASSERT_TRUE(url.Parse(text.c_str()));
        ASSERT_EQ(client.SetURL(url), 0);
    }

    // One exchange; the send result, then the receive result in *received.
    static int exchange(HttpClient &client, const HttpRequest &r, HttpResponse &response, int *received)
    {
        // When the send fails, ReceiveResponse is not called and *received repeats the send's
        // code.
        const int rc = client.SendRequest(r);
        *received = rc == 0 ? client.ReceiveResponse(response) : rc;
        return rc;
    }

    // The send must succeed in any case; expected is the result of the receive alone. The HTTP
    // status is not checked, so a 404 or 401 passes here with result 0.
    static HttpResponse get(HttpClient &client, const char *uri = "/", int expected = 0)
    {
        HttpResponse response;
        int received = 0;
        EXPECT_EQ(exchange(client, request("GET", uri), response, &received), 0);
        EXPECT_EQ(received, expected);
        return response;
    }
};

TEST_F(HttpClientTest, RequestBytesInTheHeaderOrder)
{
    auto peer = startGoodPeer();
    // Answers are scripted before the requests and are used up in the order given.
    peer->script(CHttpAnswer::text(200, "{}"));
    peer->script(CHttpAnswer::text(201, ""));
    HttpClient client;
    aim(client, *peer);
    get(client, "/redfish/v1");

    // Headers set on the client go with its later requests, but one of the same name in the
    // request wins: "text/plain" is not sent, and Content-Type appears once.
    client.SetRequestHeader("OData-Version", "4.0");
    client.SetRequestHeader("Content-Type", "text/plain");
    // The lower-case method is expected as "POST" on the wire.
    HttpRequest post = request("post", "/redfish/v1/Sessions", "{\"a\":1}");
    post.headers.Add("Content-Type", "application/json");
    post.headers.Add("If-Match", "\"7\"");
    HttpResponse response;
    int received = 0;
    ASSERT_EQ(exchange(client, post, response, &received), 0);
    EXPECT_EQ(received, 0);

    const auto seen = peer->requests();
    ASSERT_EQ(seen.size(), 2u);
    // The whole request is compared as bytes, so a change in the order, spelling or number of the
    // headers fails here. Without a body there is no Content-Length.
    EXPECT_EQ(seen[0].raw,
              "GET /redfish/v1 HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\n"
              "Accept: */*\r\n"
              "Accept-Encoding: identity\r\n"
              "Connection: Keep-Alive\r\n"
              "User-Agent: zizuzizu/2.1.0.0 (VMware)\r\n"
              "\r\n");
    // Content-Length is taken from the 7 bytes of the body. The client's OData-Version comes
    // before the request's own If-Match.
    EXPECT_EQ(seen[1].raw,
              "POST /redfish/v1/Sessions HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\n"
              "Accept: */*\r\n"
              "Accept-Encoding: identity\r\n"
              "Connection: Keep-Alive\r\n"
              "User-Agent: zizuzizu/2.1.0.0 (VMware)\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 7\r\n"
              "OData-Version: 4.0\r\n"
              "If-Match: \"7\"\r\n"
              "\r\n"
              "{\"a\":1}");
}

TEST_F(HttpClientTest, KeepAliveReusesTheConnectionAndCloseDoesNot)
{
    auto peer = startGoodPeer();
    // Each answer carries its Connection value as its body too, so the loop below can tell which
    // answer it got.
    for (const char *connection : {"Keep-Alive", "keep-alive", "close", "Keep-Alive", "Upgrade"})
        peer->script(CHttpAnswer::text(200, connection, connection));
    // This answer has an empty Connection value, to see what the client does when it is not told
    // to keep the connection.
    CHttpAnswer none = CHttpAnswer::text(200, "none", "");
    peer->script(none);
    peer->script(CHttpAnswer::text(200, "last"));
    HttpClient client;
    aim(client, *peer);
    for (const char *body : {"Keep-Alive", "keep-alive", "close", "Keep-Alive", "Upgrade", "none", "last"})
        EXPECT_EQ(str(get(client).body), body);

    const auto seen = peer->requests();
    ASSERT_EQ(seen.size(), 7u);
    // Connection 1 serves three requests until "close", connection 2 serves two until "Upgrade",
    // and the answer without a value ends connection 3. Only Keep-Alive, in either case, lets the
    // next request reuse the connection.
    const int expected[] = {1, 1, 1, 2, 2, 3, 4};
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].connection, expected[i]) << i;
    EXPECT_EQ(peer->connections(), 4);
}

TEST_F(HttpClientTest, ChunkedAndContentLengthBodiesReadWhole)
{
    auto peer = startGoodPeer();
    CHttpAnswer twoChunks = CHttpAnswer::text(200, "abcd12345");
    twoChunks.framing = CHttpAnswer::Framing::Chunked;
    twoChunks.chunks = {4, 5};
    peer->script(twoChunks);

    // The odd 17 bytes keep the size off round block limits.
    std::string big(3 * 1024 * 1024 + 17, 0);
    // i * 7 alone repeats every 256 bytes; adding i >> 12 shifts the pattern in each block of
    // 4096, so a lost, doubled or swapped block shows up.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + (i >> 12));
    CHttpAnswer bigChunked = CHttpAnswer::text(200, big);
    bigChunked.framing = CHttpAnswer::Framing::Chunked;
    // Chunks of one byte, 100,000 and 196,607 bytes put the chunk ends at uneven places in the
    // client's reads.
    bigChunked.chunks = {1, 100000, 0x2FFFF};
    peer->script(bigChunked);
    peer->script(CHttpAnswer::text(200, big));
    // The text after ";" is a chunk extension, which must be skipped without spoiling the size 3.
    peer->script(CHttpAnswer::rawText("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n"
                                      "3;name=value\r\nxyz\r\n0\r\n\r\n",
                                      "Keep-Alive"));

    HttpClient client;
    aim(client, *peer);
    EXPECT_EQ(str(get(client).body), "abcd12345");
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 3 MiB.
    EXPECT_TRUE(str(get(client).body) == big);
    HttpResponse plain = get(client);
    EXPECT_TRUE(str(plain.body) == big);
    EXPECT_EQ(str(plain.headers.Get("Content-Length")), std::to_string(big.size()));
    EXPECT_EQ(str(get(client).body), "xyz");
    // One connection for four answers means that each body, with its closing chunk, was consumed
    // exactly to its end; a leftover byte would have spoiled the next status line.
    EXPECT_EQ(peer->connections(), 1);
}

TEST_F(HttpClientTest, AnswerWithoutLengthHasNoBody)
{
    auto peer = startGoodPeer();
    // Also covers an HTTP/1.0 status line and the removal of blanks after a header value.
    peer->script(CHttpAnswer::rawText("HTTP/1.0 204 No Content\r\nX-Note: a  \r\n\r\n", "close"));
    // With neither Content-Length nor chunked framing the body counts as empty, and the bytes
    // "unframed" are not delivered.
    peer->script(CHttpAnswer::rawText("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nunframed", "close"));
    HttpClient client;
    aim(client, *peer);
    HttpResponse noContent = get(client);
    EXPECT_EQ(noContent.statusCode, 204);
    EXPECT_EQ(str(noContent.statusText), "No Content");
    EXPECT_EQ(str(noContent.headers.Get("X-Note")), "a");
    EXPECT_TRUE(noContent.body.IsEmpty());
    HttpResponse unframed = get(client);
    EXPECT_EQ(unframed.statusCode, 200);
    EXPECT_TRUE(unframed.body.IsEmpty());
    EXPECT_EQ(peer->connections(), 2);
}

TEST_F(HttpClientTest, RefusedAnswersCloseTheConnection)
{
    // Malformed status lines, headers and chunk sizes are format errors. Answers that end early
    // are I/O errors: 3 bytes of 10 arrive, or 3 of a chunk of hexadecimal 10, which is 16. A
    // length beyond the body limit is a size error.
    const struct
    {
        const char *answer;
        int result;
    } cases[] = {
        {"http/1.1 200 OK\r\n\r\n", nvsrv::NVSRV_RC_InvalidDataFormat},
        {"HTTP/1.2 200 OK\r\n\r\n", nvsrv::NVSRV_RC_InvalidDataFormat},
        {"HTTP/1.1 20 OK\r\n\r\n", nvsrv::NVSRV_RC_InvalidDataFormat},
        {"HTTP/1.1 099 Low\r\n\r\n", nvsrv::NVSRV_RC_InvalidDataFormat},
        {"HTTP/1.1 2000 OK\r\n\r\n", nvsrv::NVSRV_RC_InvalidDataFormat},
        {"HTTP/1.1 OK\r\n\r\n", nvsrv::NVSRV_RC_InvalidDataFormat},
        {"HTTP/1.1\r\n\r\n", nvsrv::NVSRV_RC_InvalidDataFormat},
        {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n: no-name\r\n\r\n", nvsrv::NVSRV_RC_InvalidDataFormat},
        {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nNoColon\r\n\r\n", nvsrv::NVSRV_RC_InvalidDataFormat},
        {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         nvsrv::NVSRV_RC_InvalidDataFormat},
        {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 10\r\n\r\nabc", nvsrv::NVSRV_RC_IOError},
        {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
         nvsrv::NVSRV_RC_IOError},
        {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 5000000000\r\n\r\n",
         nvsrv::NVSRV_RC_InvalidSize},
        {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n", nvsrv::NVSRV_RC_IOError},
    };
    for (const auto &c : cases) {
        // A new peer for each case lets the connection count start from zero.
        auto peer = startGoodPeer();
        peer->script(CHttpAnswer::rawText(c.answer, "close"));
        peer->script(CHttpAnswer::text(200, "next"));
        HttpClient client;
        aim(client, *peer);
        get(client, "/", c.result);
        // Read before the next exchange, which sets a result of its own.
        EXPECT_EQ(client.LastResult(), c.result) << c.answer;
        EXPECT_EQ(str(get(client).body), "next") << c.answer;
        // Several of the refused answers say Keep-Alive, yet the next request needs a second
        // connection: after a refusal the rest of the stream cannot be relied on to start with a
        // status line.
        EXPECT_EQ(peer->connections(), 2) << c.answer;
    }
}

TEST_F(HttpClientTest, StatusTextAndHeadersAsReceived)
{
    auto peer = startGoodPeer();
    // The extra blanks around the status text and before the ETag value must not reach the caller.
    peer->script(CHttpAnswer::rawText("HTTP/1.1 404   Not Found  \r\nConnection: Keep-Alive\r\nETag:   \"W/1\"\r\n"
                                      "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 3\r\n\r\n{x}",
                                      "Keep-Alive"));
    HttpClient client;
    aim(client, *peer);
    HttpResponse response = get(client);
    EXPECT_EQ(response.statusCode, 404);
    EXPECT_EQ(str(response.statusText), "Not Found");
    EXPECT_EQ(str(response.body), "{x}");
    // Connection, ETag, two Set-Cookie and Content-Length: repeated headers are kept as separate
    // entries and not merged.
    ASSERT_EQ(response.headers.Count(), 5u);
    EXPECT_EQ(str(response.headers.Get("etag")), "\"W/1\"");
    // At counts from zero in the order received, so 3 is the second Set-Cookie. Names given to Get
    // match in any case, as "etag" shows.
    EXPECT_EQ(str(response.headers.At(3).value), "b=2");
}

TEST_F(HttpClientTest, CallsOutOfOrderAreRefused)
{
    auto peer = startGoodPeer();
    peer->script(CHttpAnswer::text(200, "body"));
    HttpClient client;
    HttpResponse response;
    // Old values are planted to show that even a refused receive clears the response, so a caller
    // cannot take an earlier answer for a new one.
    response.statusCode = 7;
    response.body.Assign("stale");
    EXPECT_EQ(client.ReceiveResponse(response), nvsrv::NVSRV_RC_InvalidOperation);
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_TRUE(response.body.IsEmpty());
    // Without a URL there is nothing to connect to, and the send fails with a code of its own.
    EXPECT_EQ(client.SendRequest(request("GET", "/")), nvsrv::NVSRV_RC_NotConnected);

    aim(client, *peer);
    ASSERT_EQ(client.SendRequest(request("GET", "/")), 0);
    // A second send is refused while an answer is outstanding. The refusal does not disturb the
    // first exchange, whose answer is still read below.
    EXPECT_EQ(client.SendRequest(request("GET", "/")), nvsrv::NVSRV_RC_InvalidOperation);
    ASSERT_EQ(client.ReceiveResponse(response), 0);
    EXPECT_EQ(str(response.body), "body");
    // Each successful send allows one receive.
    EXPECT_EQ(client.ReceiveResponse(response), nvsrv::NVSRV_RC_InvalidOperation);
    EXPECT_TRUE(response.body.IsEmpty());
    EXPECT_EQ(peer->requests().size(), 1u);
}

TEST_F(HttpClientTest, SetUrlChecksHostAndScheme)
{
    HttpClient client;
    nvsrv::URL url;
    // Parse accepts a URL without a host; it is SetURL that insists on one.
    ASSERT_TRUE(url.Parse("/path/only"));
    EXPECT_EQ(client.SetURL(url), nvsrv::NVSRV_RC_InvalidServerName);
    ASSERT_TRUE(url.Parse("ftp://host/"));
    EXPECT_EQ(client.SetURL(url), nvsrv::NVSRV_RC_InvalidDataFormat);
    // A user name with an empty password is refused and not sent as half a credential.
    ASSERT_TRUE(url.Parse("https://user:@host/"));
    EXPECT_EQ(client.SetURL(url), nvsrv::NVSRV_RC_InvalidParameter);
    // None of the refused URLs was taken over, so the client still has no target.
    EXPECT_EQ(client.SendRequest(request("GET", "/")), nvsrv::NVSRV_RC_NotConnected);
}

TEST_F(HttpClientTest, CertificateFailuresComeFromTheConnect)
{
    const struct
    {
        std::string certificate, key;
    } cases[] = {{pki().wrongNameCertificate, pki().wrongNameKey}, {pki().foreignCertificate, pki().foreignKey}};
    for (const auto &c : cases) {
        auto peer = startPeer(c.certificate, c.key);
        HttpClient client;
        aim(client, *peer, "https", "", "localhost");
        // The aim above succeeded, since SetURL does not connect. The connection is made by the
        // first send, so certificate errors appear here, as the general NVSRV_RC_CantConnect.
        EXPECT_EQ(client.SendRequest(request("GET", "/")), nvsrv::NVSRV_RC_CantConnect);
        HttpResponse response;
        // A failed send leaves no answer to wait for.
        EXPECT_EQ(client.ReceiveResponse(response), nvsrv::NVSRV_RC_InvalidOperation);
        EXPECT_TRUE(peer->requests().empty());
    }
}

TEST_F(HttpClientTest, UserAndPasswordOfTheUrlGoAsBasicAuthorization)
{
    auto peer = startGoodPeer();
    peer->script(CHttpAnswer::text(200, ""));
    HttpClient client;
    aim(client, *peer, "https", "admin:pa:ss@");
    get(client);
    const auto seen = peer->requests();
    ASSERT_EQ(seen.size(), 1u);
    // The password itself holds a colon, and the 11 characters "admin:pa:ss" must be encoded
    // unchanged.
    char *expected = nvsrv::Base64Encode("admin:pa:ss", 11, "Basic ");
    EXPECT_EQ(seen[0].header("Authorization"), expected);
    nvsrv::FreeMemory(expected);
}

TEST_F(HttpClientTest, PasswordReachesNeitherTheDebugLogNorALaterRequest)
{
    auto peer = startGoodPeer();
    peer->script(CHttpAnswer::text(401, ""));
    peer->script(CHttpAnswer::text(200, ""));
    char *encoded = nvsrv::Base64Encode("admin:Tr0ub4dor", 15, nullptr);
    // The encoded form is searched for as well, because Base64 can be turned back into the
    // password by anyone who reads the log.
    const std::string basic = encoded;
    nvsrv::FreeMemory(encoded);
    std::string log;
    {
        nvsrvtest::DebugCapture capture(m_root.path() + "/debug.log");
        HttpClient client;
        aim(client, *peer, "https", "admin:Tr0ub4dor@");
        EXPECT_EQ(get(client).statusCode, 401);
        // Null is reported as an invalid parameter, yet the call still removes the credentials
        // taken from the URL: the second request goes out without Authorization.
        ASSERT_EQ(client.UseCredentials(nullptr), nvsrv::NVSRV_RC_InvalidParameter);
        get(client);
        log = capture.text();
    }
    // Proves that the log was captured at all; on an empty log the two searches below would pass
    // without meaning anything.
    EXPECT_NE(log.find("HttpClient::SendRequest: GET /"), std::string::npos);
    EXPECT_EQ(log.find("Tr0ub4dor"), std::string::npos);
    EXPECT_EQ(log.find(basic), std::string::npos);
    const auto seen = peer->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Authorization"), "Basic " + basic);
    EXPECT_EQ(seen[1].header("Authorization"), "");
}

TEST_F(HttpClientTest, UndecodableCredentialSendsNothing)
{
    auto peer = startGoodPeer();
    peer->script(CHttpAnswer::text(200, ""));
    HttpClient client;
    // The record holds pointers to writable characters, so the text lives in local strings that
    // last until the end of the test.
    std::string user = "not-encoded";
    std::string password = "###";
    nvsrv::CredentialRecord record{};
    record.type = nvsrv::QUIB_CredentialType_ObscuredUserAndPassword;
    record.fields.user = &user[0];
    record.fields.password = &password[0];
    // The record is accepted as it is; its text is decoded only when a request is sent.
    ASSERT_EQ(client.UseCredentials(&record), 0);
    aim(client, *peer);
    EXPECT_EQ(client.SendRequest(request("GET", "/")), nvsrv::NVSRV_RC_AccessDenied);
    HttpResponse response;
    EXPECT_EQ(client.ReceiveResponse(response), nvsrv::NVSRV_RC_InvalidOperation);
    // The client is refused without waiting for the peer, so the peer is stopped before its counts
    // are read.
    peer->stop();
    // The connection is opened before the credential is decoded, hence one connection but no
    // request.
    EXPECT_EQ(peer->connections(), 1);
    EXPECT_TRUE(peer->requests().empty());
}

TEST_F(HttpClientTest, SessionTokenGoesAsXAuthToken)
{
    auto peer = startGoodPeer();
    peer->script(CHttpAnswer::text(200, ""));
    HttpClient client;
    nvsrv::CredentialRecord token{};
    token.type = nvsrv::QUIB_CredentialType_SessionToken;
    std::strcpy(token.token, "0123456789abcdef");
    // The length goes with the token and leaves out the terminating zero.
    token.tokenLength = 16;
    ASSERT_EQ(client.UseCredentials(&token), 0);
    aim(client, *peer);
    get(client);
    const auto seen = peer->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("X-Auth-Token"), "0123456789abcdef");
    EXPECT_EQ(seen[0].header("Authorization"), "");
}

TEST_F(HttpClientTest, SecretsAreNeverSentOverPlainHttp)
{
    auto peer = startPeer("", "", false);
    peer->script(CHttpAnswer::text(200, "plain"));
    {
        HttpClient client;
        aim(client, *peer, "http", "admin:secret@");
        // The user and password come from the URL here. SetURL accepts them, and the send refuses
        // because the scheme is http.
        EXPECT_EQ(client.SendRequest(request("GET", "/")), nvsrv::NVSRV_RC_InvalidOperation);
    }
    {
        HttpClient client;
        nvsrv::CredentialRecord token{};
        token.type = nvsrv::QUIB_CredentialType_SessionToken;
        std::strcpy(token.token, "tok");
        token.tokenLength = 3;
        ASSERT_EQ(client.UseCredentials(&token), 0);
        aim(client, *peer, "http");
        EXPECT_EQ(client.SendRequest(request("GET", "/")), nvsrv::NVSRV_RC_InvalidOperation);
    }
    // A secret can also come in as a plain header, through the client's defaults or the request
    // itself. Both ways are checked, and the lower-case "authorization" shows that the names are
    // matched without regard to case.
    for (const char *name : {"X-Auth-Token", "authorization"}) {
        HttpClient viaDefaults;
        aim(viaDefaults, *peer, "http");
        viaDefaults.SetRequestHeader(name, "secret");
        EXPECT_EQ(viaDefaults.SendRequest(request("GET", "/")), nvsrv::NVSRV_RC_InvalidOperation);
        HttpClient viaRequest;
        aim(viaRequest, *peer, "http");
        HttpRequest r = request("GET", "/");
        r.headers.Add(name, "secret");
        EXPECT_EQ(viaRequest.SendRequest(r), nvsrv::NVSRV_RC_InvalidOperation);
    }
    // The refusals come before any connection is opened, so the peer has seen nothing.
    EXPECT_EQ(peer->connections(), 0);

    // The control case: without a secret the same peer answers over plain HTTP, so the refusals
    // above were due to the secrets.
    HttpClient anonymous;
    aim(anonymous, *peer, "http");
    EXPECT_EQ(str(get(anonymous).body), "plain");
}

TEST_F(HttpClientTest, CertificateCredentialIsPresentedOnTheConnection)
{
    auto peer = startPeer(pki().goodCertificate, pki().goodKey, true, true);
    peer->script(CHttpAnswer::text(200, ""));
    peer->script(CHttpAnswer::text(200, ""));
    nvsrv::CredentialRecord record{};
    record.type = nvsrv::QUIB_CredentialType_Certificate;
    // Copied because the record takes pointers to writable characters; the copies must last as
    // long as the record is used.
    std::string certificate = pki().clientCertificate;
    std::string key = pki().clientKey;
    record.fields.certificateFile = &certificate[0];
    record.fields.keyFile = &key[0];
    {
        HttpClient client;
        ASSERT_EQ(client.UseCredentials(&record), 0);
        aim(client, *peer);
        get(client);
    }
    // A client without a certificate is still admitted by this peer, which then records an empty
    // subject.
    HttpClient anonymous;
    aim(anonymous, *peer);
    get(anonymous);
    const auto seen = peer->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].clientSubject, "/CN=vyn client");
    // The certificate identifies the client on the connection, so no Authorization header is
    // added.
    EXPECT_EQ(seen[0].header("Authorization"), "");
    EXPECT_EQ(seen[1].clientSubject, "");
}

} // namespace

TEST_F(HttpClientTest, AFaceThatChecksClientCertificatesTakesOnlyThoseOfItsCa)
{
    auto peer = startPeer(pki().goodCertificate, pki().goodKey, true, true);
    // A handler answers however many requests arrive, so the test need not say beforehand how many
    // clients get through.
    peer->setHandler([](const ctrlsim::CHttpRequestSeen &) { return CHttpAnswer::text(200, ""); });
    struct Case { std::string certificate, key; bool admitted; };
    for (const Case &c : {Case{pki().clientCertificate, pki().clientKey, true},
                          Case{pki().foreignCertificate, pki().foreignKey, false}}) {
        nvsrv::CredentialRecord record{};
        record.type = nvsrv::QUIB_CredentialType_Certificate;
        std::string certificate = c.certificate, key = c.key;
        record.fields.certificateFile = &certificate[0];
        record.fields.keyFile = &key[0];
        HttpClient client;
        ASSERT_EQ(client.UseCredentials(&record), 0);
        aim(client, *peer);
        HttpResponse response;
        int received = 0;
        const int sent = exchange(client, request("GET", "/"), response, &received);
        // The refusal may show in either step: under TLS 1.3 a client can finish its handshake and
        // send before the server has judged its certificate. Only the two results together tell
        // whether it was admitted.
        EXPECT_EQ(sent == 0 && received == 0, c.admitted) << c.certificate;
    }
    const auto seen = peer->requests();
    // The client with the foreign certificate got no request through to the peer.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].clientSubject, "/CN=vyn client");
}
