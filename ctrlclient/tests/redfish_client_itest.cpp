// The Redfish client against the simulator's Redfish service: through the BLOB tunnel over the
// local channel, and over HTTPS to the virtual NIC that an SMBIOS table names.
#include "http_itest_support.h"
#include "redfish.h"
#include "tolm_itest_support.h"

#include "ctrlsim/redfishservice.h"

using tolmtest::fault;

namespace {

const char kManager[] = "/redfish/v1/Managers/1";

std::string text(const nvsrv::Text &t)
{
    return std::string(t.CStr(), t.Length());
}

ctrlsim::CConfig controller(int generation = 5)
{
    ctrlsim::CConfig c = tolmtest::controller();
    c.generation = generation;
    c.accounts = {{"admin", "s3cret!", 0x1F}};
    return c;
}

class RedfishLocal : public channeltest::CChannelTest
{
protected:
    void SetUp() override { startWith(controller()); }

    void TearDown() override
    {
        client.reset();
        QuibSec_ClearCredentials();
        CChannelTest::TearDown();
    }

    void startWith(const ctrlsim::CConfig &config)
    {
        start(config);
        service.setAccounts({{"admin", "s3cret!"}});
        service.attachTunnel(sim->controller().blobs());
        client = std::make_unique<redfish::Client>("LOCAL:");
    }

    int run(const char *method, const char *uri, const std::string &body = std::string(),
            const nvsrv::HttpHeaders *headers = nullptr)
    {
        return client->Transaction(method, uri, headers, body.empty() ? nullptr : body.data(), body.size(), response);
    }

    std::string lastRaw() const
    {
        const auto seen = service.requests();
        return seen.empty() ? std::string() : seen.back().raw;
    }

    ctrlsim::CRedfishService service;
    std::unique_ptr<redfish::Client> client;
    nvsrv::HttpResponse response;
};

TEST_F(RedfishLocal, LoginTakesTheChannelTokenAndTheRequestTextIsExact)
{
    ASSERT_EQ(client->Login("admin", "s3cret!"), 0);
    const auto tokens = sim->controller().sessionTokens();
    ASSERT_EQ(tokens.size(), 1u);
    const std::string token(tokens[0].begin(), tokens[0].end());
    EXPECT_EQ(text(client->AuthToken()), token);
    EXPECT_FALSE(client->LogoutOnClose());
    EXPECT_EQ(service.sessionCount(), 0u) << "no REST session through the tunnel";

    client->DefaultHeaders.Add("X-Default", "d");
    nvsrv::HttpHeaders extra;
    extra.Add("X-Extra", "e");
    const std::string body = R"({"DateTime":"2025-02-03T04:05:06+00:00"})";
    ASSERT_EQ(run("patch", kManager, body, &extra), 0);
    EXPECT_EQ(lastRaw(), "PATCH /redfish/v1/Managers/1 HTTP/1.1\r\n"
                         "X-Default: d\r\nX-Extra: e\r\nContent-Type: application/json\r\nContent-Length: "
                             + std::to_string(body.size()) + "\r\nX-Auth-Token: " + token
                             + "\r\nOData-Version: 4.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
                               "Accept-Encoding: identity\r\nConnection: Keep-Alive\r\n"
                               "User-Agent: zizuzizu/2.1.0.0 (VMware)\r\n\r\n"
                             + body);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(service.resource(kManager)["DateTime"], "2025-02-03T04:05:06+00:00");
    EXPECT_FALSE(text(response.headers.Get("ETag")).empty());
}

TEST_F(RedfishLocal, TheCallersConnectionHeaderGetsAFurtherEntry)
{
    ASSERT_EQ(client->Login("admin", "s3cret!"), 0);
    nvsrv::HttpHeaders extra;
    extra.Add("Connection", "close");
    ASSERT_EQ(run("GET", kManager, std::string(), &extra), 0);
    const std::string raw = lastRaw();
    EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\r\nConnection: Keep-Alive\r\n"), std::string::npos) << raw;
}

TEST_F(RedfishLocal, LineFeedsWidenOnlyInAnUntypedBodyWithoutCarriageReturns)
{
    struct Case
    {
        const char *header;
        std::string body;
        std::string sent;
    } cases[] = {
        {nullptr, "{\n\"Name\":\"m\"}", "{\r\n\"Name\":\"m\"}"},
        {"Content-Type", "{\n\"Name\":\"m\"}", "{\n\"Name\":\"m\"}"},
        {"Content-Encoding", "{\n\"Name\":\"m\"}", "{\n\"Name\":\"m\"}"},
        {nullptr, "{\r\n\"Name\":\n\"m\"}", "{\r\n\"Name\":\n\"m\"}"},
    };
    ASSERT_EQ(client->Login("admin", "s3cret!"), 0);
    for (const Case &c : cases) {
        nvsrv::HttpHeaders headers;
        if (c.header)
            headers.Add(c.header, "application/json");
        EXPECT_EQ(run("PATCH", kManager, c.body, &headers), 0) << c.body;
        const auto seen = service.requests().back();
        EXPECT_EQ(seen.body, c.sent);
        EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.sent.size()));
    }
}

TEST_F(RedfishLocal, ArgumentsAndStatesAreChecked)
{
    EXPECT_EQ(client->Transaction("GET", kManager, nullptr, "x", 0, response), nvsrv::NVSRV_RC_InvalidParameter);
    EXPECT_EQ(client->Transaction("GET", kManager, nullptr, nullptr, 3, response), nvsrv::NVSRV_RC_InvalidParameter);
    EXPECT_EQ(client->Transaction("", kManager, nullptr, nullptr, 0, response), nvsrv::NVSRV_RC_InvalidParameter);
    TOLM::Channel other;
    EXPECT_EQ(client->UseLocalServer(&other), nvsrv::NVSRV_RC_NotSupported);
    ASSERT_EQ(client->Login("admin", "s3cret!"), 0);
    EXPECT_EQ(client->Login("admin", "s3cret!"), nvsrv::NVSRV_RC_NotSupported);
    redfish::Client none;
    EXPECT_EQ(none.Login("admin:s3cret!"), nvsrv::NVSRV_RC_NotConnected);
    EXPECT_EQ(none.Transaction("GET", kManager, nullptr, nullptr, 0, response), nvsrv::NVSRV_RC_NotConnected);
}

TEST_F(RedfishLocal, AnAbsoluteRedirectIsFollowedOnceAndABarePathIsNot)
{
    ASSERT_EQ(client->Login("admin", "s3cret!"), 0);
    service.script({"GET", "/redfish/v1/Old", 308, kManager});
    EXPECT_EQ(run("GET", "/redfish/v1/Old"), 0);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(service.requests().back().target, kManager);

    service.script({"GET", "/redfish/v1/Old", 308, kManager, true});
    EXPECT_EQ(run("GET", "/redfish/v1/Old"), nvsrv::NVSRV_RC_HttpErrorStatus);
    EXPECT_EQ(response.statusCode, 308);
    EXPECT_EQ(service.requests().back().target, "/redfish/v1/Old");

    service.script({"GET", "/redfish/v1/Old", 308, "/redfish/v1/Older"});
    service.script({"GET", "/redfish/v1/Older", 308, kManager});
    const size_t before = service.requests().size();
    EXPECT_EQ(run("GET", "/redfish/v1/Old"), nvsrv::NVSRV_RC_HttpErrorStatus);
    EXPECT_EQ(service.requests().size(), before + 2) << "a second redirect is not followed";
}

TEST_F(RedfishLocal, ServiceAnswersPathsWithoutCaseAnd204ByScript)
{
    ASSERT_EQ(client->Login("admin", "s3cret!"), 0);
    EXPECT_EQ(run("GET", "/REDFISH/v1/managers/1/"), 0);
    EXPECT_NE(text(response.body).find("\"ManagerType\":\"BMC\""), std::string::npos);
    service.script({"PATCH", kManager, 204, ""});
    EXPECT_EQ(run("PATCH", kManager, R"({"Name":"x"})"), 0);
    EXPECT_EQ(response.statusCode, 204);
    EXPECT_TRUE(response.body.IsEmpty());
}

TEST_F(RedfishLocal, NotFoundKeepsTheErrorBody)
{
    ASSERT_EQ(client->Login("admin", "s3cret!"), 0);
    EXPECT_EQ(run("GET", "/redfish/v1/Missing"), nvsrv::NVSRV_RC_HttpErrorStatus);
    EXPECT_EQ(response.statusCode, 404);
    EXPECT_EQ(response.result, nvsrv::NVSRV_RC_HttpErrorStatus);
    EXPECT_NE(text(response.body).find("@Message.ExtendedInfo"), std::string::npos);
    EXPECT_NE(text(response.body).find("Base.1.8.ResourceMissingAtURI"), std::string::npos);
}

TEST_F(RedfishLocal, LogoutOfTheChannelTokenSendsNothing)
{
    ASSERT_EQ(client->Login("admin", "s3cret!"), 0);
    const size_t before = service.requests().size();
    EXPECT_EQ(client->Logout(), nvsrv::NVSRV_RC_NotSupported);
    EXPECT_EQ(service.requests().size(), before);
    EXPECT_TRUE(client->AuthToken().IsEmpty());
}

TEST_F(RedfishLocal, AChannelLogoutEndsTheToken)
{
    ASSERT_EQ(client->Login("admin", "s3cret!"), 0);
    const std::string token = text(client->AuthToken());
    client.reset(); // closes its channel, which logs the channel session out
    EXPECT_EQ(sim->controller().sessionCount(), 0u);

    redfish::Client adopted("local:");
    ASSERT_EQ(adopted.UseSession(token.c_str(), nullptr), 0);
    EXPECT_EQ(adopted.Transaction("GET", kManager, nullptr, nullptr, 0, response), nvsrv::NVSRV_RC_HttpErrorStatus);
    EXPECT_EQ(response.statusCode, 401);
}

TEST_F(RedfishLocal, AFailedExchangeLeavesNoEarlierAnswerInTheResponse)
{
    ASSERT_EQ(client->Login("admin", "s3cret!"), 0);
    ASSERT_EQ(run("GET", kManager), 0);
    sim->controller().addFault(fault(ctrlsim::CFault::Error, tolmtest::kBlobCommand, 0xFFFF0001, 1, 0));
    EXPECT_EQ(run("GET", kManager), nvsrv::NVSRV_RC_IOError) << "a failed command is an I/O error";
    EXPECT_EQ(response.result, nvsrv::NVSRV_RC_IOError);
    EXPECT_EQ(response.statusCode, 0);
    EXPECT_TRUE(response.body.IsEmpty());
    EXPECT_EQ(response.headers.Count(), 0u);
}

TEST_F(RedfishLocal, ANameThatMerelyBeginsWithLocalIsAUrl)
{
    ctrlsim::CTestPki pki;
    std::string error;
    ASSERT_TRUE(ctrlsim::makeTestPki(root.make("/pki").toStdString(), pki, &error)) << error;
    setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
    ctrlsim::CHttpsOptions options;
    options.certificateFile = pki.goodCertificate;
    options.keyFile = pki.goodKey;
    ctrlsim::CHttpsServer face(options);
    ASSERT_TRUE(face.start(&error)) << error;
    service.attachHttps(face);

    const std::string name = "localhost:" + std::to_string(face.port());
    redfish::Client network(name.c_str());
    EXPECT_EQ(network.Transaction("GET", kManager, nullptr, nullptr, 0, response), nvsrv::NVSRV_RC_HttpErrorStatus);
    EXPECT_EQ(response.statusCode, 401) << "no session on the HTTPS face";
    unsetenv("SSL_CERT_FILE");
    const auto seen = face.requests();
    ASSERT_EQ(seen.size(), 1u) << "the request reached the HTTPS face";
    EXPECT_EQ(seen[0].serverName, "localhost");
    EXPECT_TRUE(clientPackets().empty()) << "nothing went over the channel";
}

TEST_F(RedfishLocal, AChannelTokenCountsOnlyOnTheChannelItWasIssuedOn)
{
    ASSERT_EQ(client->Login("admin", "s3cret!"), 0);
    const std::string token = text(client->AuthToken());
    ASSERT_EQ(run("GET", kManager), 0);

    redfish::Client other("local:"); // its own channel, on another node
    ASSERT_EQ(other.UseSession(token.c_str(), nullptr), 0);
    EXPECT_EQ(other.Transaction("GET", kManager, nullptr, nullptr, 0, response), nvsrv::NVSRV_RC_HttpErrorStatus);
    EXPECT_EQ(response.statusCode, 401);
    ASSERT_EQ(run("GET", kManager), 0) << "the token still counts on its own channel";
}

TEST_F(RedfishLocal, AnAnswerThatFillsAProtectedPacketComesInline)
{
    ASSERT_EQ(client->Login("admin", "s3cret!"), 0);
    Json::Value big;
    big["@odata.id"] = "/redfish/v1/Big";
    big["Fill"] = std::string(3750, 'f');
    service.putResource(big);
    sim->controller().clearPackets();
    ASSERT_EQ(run("GET", "/redfish/v1/Big"), 0);
    EXPECT_NE(text(response.body).find(std::string(3750, 'f')), std::string::npos);

    std::vector<ctrlsim::CPacketRecord> answers;
    for (const auto &p : sim->controller().packets())
        if (!p.fromClient && p.header().command == tolmtest::kBlobCommand)
            answers.push_back(p);
    ASSERT_EQ(answers.size(), 1u) << "no BLOB read follows the tunnel command";
    EXPECT_TRUE(answers[0].protectedOnWire);
    const size_t inlineLength = ctrlsim::get32(answers[0].plain, 16);
    EXPECT_GT(inlineLength, 3820u);
    EXPECT_LE(inlineLength, 4060u);
}

class RedfishLocalOddToken : public RedfishLocal
{
protected:
    // The channel login issues a token with a control character.
    void SetUp() override
    {
        ctrlsim::CConfig c = controller();
        ctrlsim::Bytes token(ctrlsim::kTokenSize, 'a');
        token[5] = 0x01;
        c.tokens = {token};
        startWith(c);
    }
};

TEST_F(RedfishLocalOddToken, ATokenThatIsNotVisibleAsciiIsNotSentAndARestSessionIsMade)
{
    ASSERT_EQ(client->Login("admin", "s3cret!"), 0);
    EXPECT_EQ(sim->controller().sessionCount(), 1u) << "the channel session stands";
    EXPECT_EQ(service.sessionCount(), 1u);
    const auto seen = service.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().method, "POST");
    EXPECT_EQ(seen.front().header("X-Auth-Token"), "");
    EXPECT_NE(text(client->AuthToken()).find_first_not_of('a'), std::string::npos);
}

class RedfishLocalSessions : public RedfishLocal
{
protected:
    // A controller without channel security: no channel token, so logins make REST sessions.
    void SetUp() override { startWith(controller(4)); }
};

TEST_F(RedfishLocalSessions, LoginPostsASessionAndLogoutDeletesIt)
{
    ASSERT_EQ(client->Login("admin", "s3cret!"), 0);
    EXPECT_EQ(service.sessionCount(), 1u);
    EXPECT_EQ(service.requests().front().body, R"({"UserName":"admin","Password":"s3cret!"})");
    EXPECT_EQ(text(client->SessionLocation()), "/redfish/v1/SessionService/Sessions/1");
    EXPECT_TRUE(client->LogoutOnClose());
    EXPECT_EQ(client->Logout(), 0);
    EXPECT_EQ(service.requests().back().method, "DELETE");
    EXPECT_EQ(service.sessionCount(), 0u);
    EXPECT_EQ(service.resource("/redfish/v1/SessionService/Sessions")["Members@odata.count"].asUInt(), 0u);
}

TEST_F(RedfishLocalSessions, AWrongPasswordFailsWith401)
{
    EXPECT_EQ(client->Login("admin", "wrong"), nvsrv::NVSRV_RC_HttpErrorStatus);
    EXPECT_TRUE(client->AuthToken().IsEmpty());
    EXPECT_EQ(service.sessionCount(), 0u);
}

class RedfishProduction : public RedfishLocal
{
protected:
    // A controller in the Production state: the channel runs plain and the login is the
    // controller's default one, of empty texts.
    void SetUp() override
    {
        ctrlsim::CConfig c = controller();
        c.securityState = 3;
        startWith(c);
        service.setAccounts({{"", ""}});
    }
    void TearDown() override
    {
        QuibClearSecurityDisabled();
        RedfishLocal::TearDown();
    }
};

TEST_F(RedfishProduction, EmptyTextsLogInWhileTheSecurityIsDisabled)
{
    QuibSetSecurityDisabled();
    ASSERT_EQ(client->Login("", ""), 0);
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests().front().method, "POST");
    EXPECT_EQ(service.requests().front().body, R"({"UserName":"","Password":""})");
    EXPECT_EQ(service.sessionCount(), 1u);
    EXPECT_FALSE(client->AuthToken().IsEmpty());
}

TEST_F(RedfishProduction, TheSecuredStateStillRefusesAMissingUserOrPassword)
{
    struct Case { const char *user; const char *password; };
    for (const Case c : {Case{"", ""}, Case{"", "s3cret!"}, Case{nullptr, "s3cret!"}, Case{"admin", nullptr}}) {
        EXPECT_EQ(client->Login(c.user, c.password), nvsrv::NVSRV_RC_InvalidParameter)
            << (c.user ? c.user : "(null)") << "/" << (c.password ? c.password : "(null)");
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST(RedfishParse, TunnelledAnswers)
{
    struct Case
    {
        std::string answer;
        int result;
        int status;
        std::string body;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nA: b\r\n\r\n{}", nvsrv::NVSRV_RC_InvalidDataFormat, 0, ""},
        {"HTTP/1.1 200 OK\r\n", nvsrv::NVSRV_RC_InvalidDataFormat, 200, ""},
        {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", nvsrv::NVSRV_RC_InvalidDataFormat, 200, ""},
        {"HTTP/1.1 099 Low\r\nA: b\r\n\r\n", nvsrv::NVSRV_RC_InvalidDataFormat, 0, ""},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", 0, 200, ""},
        {"HTTP/1.1 404 Not Found\nA:  b\n\nbody\r\n", 0, 404, "body\r\n"},
        {"HTTP/1.1 204\nA: b\n\n", 0, 204, ""},
        {"HTTP/1.1 204\r\nA: b\r\n\r\nx", 0, 204, "x"},
        {"HTTP/1.1 204\n", nvsrv::NVSRV_RC_InvalidDataFormat, 204, ""},
    };
    for (const Case &c : cases) {
        nvsrv::HttpResponse r;
        const int rc = redfish::LocalTransport::ParseHttpResponse(reinterpret_cast<const uint8_t *>(c.answer.data()),
                                                                  c.answer.size(), r);
        EXPECT_EQ(rc, c.result) << c.answer;
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.statusCode, c.status) << c.answer;
        EXPECT_EQ(text(r.body), c.body);
        if (c.result == 0 && c.status == 204) {
            EXPECT_EQ(text(r.statusText), "") << c.answer;
            EXPECT_EQ(text(r.headers.Get("A")), "b") << c.answer;
        }
    }
    nvsrv::HttpResponse r;
    const std::string good = "HTTP/1.1 201 Created\r\nLocation:  /x\r\n\r\n";
    ASSERT_EQ(redfish::LocalTransport::ParseHttpResponse(reinterpret_cast<const uint8_t *>(good.data()), good.size(), r),
              0);
    EXPECT_EQ(text(r.statusText), "Created");
    EXPECT_EQ(text(r.headers.Get("location")), "/x");
}

TEST(RedfishErrors, ChannelErrorsMapToResults)
{
    struct Case { int error; int result; };
    for (const Case c : {Case{0, 0}, Case{13, -8}, Case{22, -2}, Case{34, -2}, Case{71, -3}, Case{95, -4},
                         Case{19, -5}, Case{8, -13}, Case{11, -13}, Case{16, -13}, Case{32, -13}, Case{110, -13},
                         Case{2, -7}, Case{5, -7}, Case{12, -7}, Case{84, -7}, Case{-1, -7}})
        EXPECT_EQ(redfish::QuibErrorToResult(c.error), c.result) << c.error;
}

// Before any test of this program finds a virtual NIC: the finding lasts for the process.
TEST(RedfishVnic, WithoutAVirtualNicTheNameIsRefused)
{
    nvsrvtest::TempRoot root;
    redfish::Client client("vnic:");
    EXPECT_EQ(client.LastResult(), -6);
    nvsrv::HttpResponse response;
    EXPECT_EQ(client.Transaction("GET", kManager, nullptr, nullptr, 0, response), nvsrv::NVSRV_RC_NotConnected);
}

class RedfishNetwork : public httptest::CPeerTest
{
protected:
    void SetUp() override
    {
        CPeerTest::SetUp();
        peer = startGoodPeer();
        service.setAccounts({{"admin", "s3cret!"}});
        service.attachHttps(*peer);
        nvsrvtest::SmbiosBuilder()
            .add(42, nvsrvtest::hostInterface(1, {127, 0, 0, 1}, static_cast<uint16_t>(peer->port()), 94))
            .write(m_root.host("/vmfs/devices/char/mem/smbios"));
    }

    std::unique_ptr<ctrlsim::CHttpsServer> peer;
    ctrlsim::CRedfishService service;
    nvsrv::HttpResponse response;
};

TEST_F(RedfishNetwork, VnicSessionLifecycleOverHttps)
{
    redfish::Client client("vnic:");
    ASSERT_EQ(client.LastResult(), 0);
    EXPECT_EQ(client.Transaction("GET", kManager, nullptr, nullptr, 0, response), nvsrv::NVSRV_RC_HttpErrorStatus);
    EXPECT_EQ(response.statusCode, 401) << "no session yet";

    ASSERT_EQ(client.Login("admin:s3cret!"), 0);
    EXPECT_EQ(service.sessionCount(), 1u);
    EXPECT_FALSE(client.AuthToken().IsEmpty());
    EXPECT_EQ(text(client.SessionLocation()), "/redfish/v1/SessionService/Sessions/1");

    ASSERT_EQ(client.Transaction("GET", kManager, nullptr, nullptr, 0, response), 0);
    EXPECT_EQ(response.statusCode, 200);
    const std::string etag = text(response.headers.Get("ETag"));
    nvsrv::HttpHeaders stale;
    stale.Add("If-Match", "\"0\"");
    const std::string body = R"({"Name":"renamed"})";
    EXPECT_EQ(client.Transaction("PATCH", kManager, &stale, body.data(), body.size(), response),
              nvsrv::NVSRV_RC_HttpErrorStatus);
    EXPECT_EQ(response.statusCode, 412);
    nvsrv::HttpHeaders current;
    current.Add("If-Match", etag.c_str());
    EXPECT_EQ(client.Transaction("PATCH", kManager, &current, body.data(), body.size(), response), 0);
    EXPECT_NE(text(response.headers.Get("ETag")), etag);

    EXPECT_EQ(client.Logout(), 0);
    EXPECT_EQ(service.sessionCount(), 0u);
    const auto seen = service.requests();
    EXPECT_EQ(seen.back().method, "DELETE");
    EXPECT_EQ(seen.back().target, "/redfish/v1/SessionService/Sessions/1");
}

TEST_F(RedfishNetwork, PutReplacesAndKeepsTheIdentity)
{
    // The virtual NIC's table is read once per process: this client names the server itself.
    const std::string server = "http://user:pw@127.0.0.1:" + std::to_string(peer->port());
    redfish::Client client(server.c_str());
    ASSERT_EQ(client.Login("admin", "s3cret!"), 0);
    const std::string body = R"({"Name":"new","ManagerType":"BMC"})";
    ASSERT_EQ(client.Transaction("PUT", kManager, nullptr, body.data(), body.size(), response), 0);
    const Json::Value m = service.resource(kManager);
    EXPECT_EQ(m["Name"], "new");
    EXPECT_EQ(m["Id"], "1");
    EXPECT_FALSE(m.isMember("DateTime"));
    const std::string bad = R"({"Id":"2"})";
    EXPECT_EQ(client.Transaction("PATCH", kManager, nullptr, bad.data(), bad.size(), response),
              nvsrv::NVSRV_RC_HttpErrorStatus);
    EXPECT_EQ(response.statusCode, 400);
    EXPECT_NE(text(response.body).find("PropertyNotWritable"), std::string::npos);
    EXPECT_EQ(service.state()["resources"]["/redfish/v1/managers/1"]["body"]["Name"], "new");
}

} // namespace
