// The controller session's request verbs against the simulator: result codes of the answers,
// ETags, the provider header, the login again after a lost session, and compressed uploads.
#include "redfishlib_itest_support.h"

#include <zlib.h>

using namespace sessiontest;

namespace {

const int kBlobCommand = 0x011C;
const QString kLoginEntry = QStringLiteral("[INFO] In CRedfishLib(), retCode of login is 0");

std::string gzip(const std::string &text)
{
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

class SessionRequests : public CSessionTest
{
protected:
    void SetUp() override { begin(Fips, true); }

    void begin(int state, bool password)
    {
        startWith(controller(state));
        lib = password ? make(kUser, kPassword) : make();
    }

    int logins() const { return count(kLoginEntry); }
};

TEST_F(SessionRequests, ScriptedAnswersGiveTheirResultCodes)
{
    struct Row
    {
        const char *verb;
        std::string method;
        int status;
        int result;
    };
    const Row rows[] = {
        {"rawget", "GET", 200, 23},      // a 200 without a body is no resource
        {"rawpatch", "PATCH", 200, 0},
        {"RAWGET", "GET", 200, 0},
        {"rawget", "GET", 204, 20},
        {"rawdelete", "DELETE", 404, 72},
        {"rawget", "GET", 302, 32},
        {"rawput", "PUT", 415, 99},
        {"rawpost", "POST", 500, 18},
        {"rawpatch", "PATCH", 412, 17},
        {"rawpost", "POST", 400, 21},
    };
    for (const Row &r : rows) {
        service->script(script(r.method, r.status));
        EXPECT_EQ(call(*lib, r.verb, QLatin1String(kManager), QStringLiteral("{}")), r.result) << r.verb << " " << r.status;
        EXPECT_EQ(requests().back().method, r.method);
    }
    EXPECT_EQ(call(*lib, "rawfetch"), 1);
    EXPECT_TRUE(logged(QStringLiteral("[ERROR] The provided operation does not correspond to any of the existing calls")));
}

TEST_F(SessionRequests, TheErrorBodyReachesTheCaller)
{
    ctrlsim::CRedfishScript s = script("PATCH", 400);
    s.messageId = "Base.1.8.PropertyValueNotInList";
    service->script(s);
    ASSERT_EQ(call(*lib, "rawpatch", QLatin1String(kManager), QStringLiteral("{}")), CRedfishLib::BadRequest);
    Json::Value body;
    ASSERT_TRUE(Json::Reader().parse(out.toStdString(), body));
    EXPECT_EQ(body["error"]["@Message.ExtendedInfo"][0]["MessageId"].asString(), s.messageId);
}

TEST_F(SessionRequests, EtagFormsGiveTheQuotedTag)
{
    ASSERT_EQ(call(*lib, "rawget"), 0);
    const QString tag = etag;
    ASSERT_FALSE(tag.isEmpty());
    ASSERT_FALSE(tag.contains(QLatin1Char('"')));
    const std::pair<ctrlsim::CEtagForm, QString> rows[] = {
        {ctrlsim::CEtagForm::Strong, tag},        {ctrlsim::CEtagForm::Weak, tag},
        {ctrlsim::CEtagForm::Unquoted, tag},      {ctrlsim::CEtagForm::Missing, QString()},
        {ctrlsim::CEtagForm::LowerCaseName, tag},
    };
    for (const auto &[form, expected] : rows) {
        ctrlsim::CRedfishScript s = script("GET", 0);
        s.etag = form;
        service->script(s);
        EXPECT_EQ(call(*lib, "rawget"), 0);
        EXPECT_EQ(etag, expected) << int(form);
    }
}

TEST_F(SessionRequests, WritesCarryTheProviderHeaderAndNoRequestAConditionalOne)
{
    service->script(script("POST", 201));
    service->script(script("DELETE", 204));
    service->script(script("PUT", 200));
    EXPECT_EQ(call(*lib, "rawpatch", QLatin1String(kManager), QStringLiteral("{\"DateTime\":\"x\"}")), 0);
    EXPECT_EQ(call(*lib, "rawput", QLatin1String(kManager), QStringLiteral("{}")), 0);
    EXPECT_EQ(call(*lib, "rawpost", QLatin1String(kManager), QStringLiteral("{}")), 0);
    EXPECT_EQ(call(*lib, "rawdelete"), CRedfishLib::NoContent);
    EXPECT_EQ(call(*lib, "rawget"), 0);
    for (const auto &r : requests()) {
        EXPECT_EQ(r.header("X-VOLK-ZEP-PROVIDER-ID"), r.method == "GET" ? "" : "VYN-PROVIDER") << r.method;
        EXPECT_EQ(r.header("If-Match"), "") << r.method;
        EXPECT_EQ(r.header("OData-Version"), "4.0") << r.method;
    }
}

TEST_F(SessionRequests, TheLegacyModeSendsItsOwnProviderAndNoODataVersion)
{
    lib.reset();
    lib = std::make_unique<CRedfishLib>(kUser, kPassword, false, QString(), QString(), QString());
    ASSERT_EQ(call(*lib, "rawpatch", QLatin1String(kManager), QStringLiteral("{}")), 0);
    const auto patch = requests().back();
    EXPECT_EQ(patch.header("X-VOLK-ZEP-PROVIDER-ID"), "NVVYN-PROVIDER");
    EXPECT_EQ(patch.header("OData-Version"), "");
}

TEST_F(SessionRequests, ARefusedWriteLogsItsBodyWithTheAddressesMasked)
{
    service->script(script("PATCH", 400));
    const QString body = QStringLiteral("{\"UriBaseline\":\"https://ops:pa55@depot.example/kdp.iso\","
                                        "\"UriMirror\":\"http://m:w0rd@mirror.example/\"}");
    ASSERT_EQ(call(*lib, "rawpatch", QLatin1String(kManager), body), CRedfishLib::BadRequest);
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Content provided for the Transaction is : {\"UriBaseline\":"
                                      "\"https://<********>depot.example/kdp.iso\",\"UriMirror\":"
                                      "\"http://<********>mirror.example/\"}")));
    for (const QString &e : log->entries())
        EXPECT_FALSE(e.contains(QLatin1String("pa55")) || e.contains(QLatin1String("w0rd"))) << e.toStdString();
}

TEST_F(SessionRequests, ALostSessionLogsInAgainAndRepeatsOnce)
{
    service->script(script("GET", 401));
    EXPECT_EQ(call(*lib, "rawget"), 0);
    EXPECT_EQ(logins(), 2);

    service->script(script("GET", 401, 2));
    EXPECT_EQ(call(*lib, "rawget"), CRedfishLib::Unauthorized) << "the repeat is not repeated";
    EXPECT_EQ(logins(), 4);
    EXPECT_EQ(call(*lib, "rawget"), 0);
}

TEST_F(SessionRequests, LibraryFailuresLogInAgainAsTheStateAndCredentialsAllow)
{
    struct Row
    {
        int state;
        bool password;
        uint32_t code; // of the channel error answer to the tunnel command
        int result;
        int loginsAgain;
    };
    const Row rows[] = {
        {Fips, true, 0xFFFF0004, 0, 1},                       // access denied, credentials held
        {Fips, false, 0xFFFF0004, CRedfishLib::AccessDenied, 0},
        {Fips, true, 0xFFFF0001, 0, 1},                       // an I/O error outside Production
        {Production, false, 0xFFFF0001, CRedfishLib::IoError, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "state " << r.state << ", code " << std::hex << r.code);
        TearDown();
        begin(r.state, r.password);
        const int first = logins();
        ctrlsim::CFault fault;
        fault.action = ctrlsim::CFault::Error;
        fault.command = kBlobCommand;
        fault.code = r.code;
        sim->controller().addFault(fault);
        EXPECT_EQ(call(*lib, "rawget"), r.result);
        EXPECT_EQ(logins() - first, r.loginsAgain);
    }
}

// A controller that answered with a failure status keeps its channel: its security state is not
// read (which can reset the channel), and there is no login again.
TEST_F(SessionRequests, AFailureAnsweredOverTheChannelLeavesTheChannelAlone)
{
    const auto stateReads = [this] {
        return count(QStringLiteral("[INFO] Tesk is in FIPS mode"))
             + count(QStringLiteral("[INFO] Security State in Tesk is unknown"));
    };
    for (const int status : {500, 404, 400, 412, 302}) {
        const int reads = stateReads();
        const int before = logins();
        service->script(script("GET", status));
        EXPECT_NE(call(*lib, "rawget"), 0) << status;
        EXPECT_EQ(stateReads(), reads) << status;
        EXPECT_EQ(logins(), before) << status;
    }
}

TEST_F(SessionRequests, AFailedExchangeAfterAGoodAnswerIsNoSuccess)
{
    ASSERT_EQ(call(*lib, "rawget"), 0);
    ctrlsim::CRedfishScript broken = script("GET", 200);
    broken.broken = true;
    service->script(broken);
    EXPECT_EQ(call(*lib, "rawget"), CRedfishLib::OtherStatus);
    EXPECT_TRUE(etag.isEmpty());
    EXPECT_TRUE(out.isEmpty());
}

TEST_F(SessionRequests, CompressedUploadsReachTheRegistryAndSchemaStores)
{
    const char *const links[] = {
        "/redfish/v1/registrystore/registries/en/vynreg.v4_7_0.vynreg/",
        "/redfish/v1/registrystore/registries/jp/vynreg.v4_7_0.vynreg/",
        "/redfish/v1/schemastore/en/VYN.v4_7_0.json/",
        "/redfish/v1/schemastore/en/VYNSettings.v4_7_0.json/",
        "/redfish/v1/schemastore/en/VYNTaskSettings.v4_7_0.json/",
        "/redfish/v1/schemastore/en/VYNSystemInventory.v4_7_0.json/",
        "/redfish/v1/schemastore/jp/VYN.v4_7_0.json/",
        "/redfish/v1/schemastore/jp/VYNSettings.v4_7_0.json/",
        "/redfish/v1/schemastore/jp/VYNTaskSettings.v4_7_0.json/",
        "/redfish/v1/schemastore/jp/VYNSystemInventory.v4_7_0.json/",
    };
    for (const char *link : links) {
        const std::string document = std::string("{\"Id\":\"") + link + "\",\"Messages\":{\"A\":{\"Message\":\"x\"}}}";
        const std::string packed = gzip(document);
        for (int round = 0; round < 2; ++round) { // created, then replaced
            ASSERT_EQ(lib->putCompressed(QLatin1String(link), packed.data(), qint64(packed.size()), true), 0) << link;
            EXPECT_EQ(lib->lastResponse().statusCode, round == 0 ? 201 : 200) << link;
        }
        const Json::Value kept = service->resource(link);
        EXPECT_EQ(kept["Id"].asString(), link);
        EXPECT_EQ(kept["Messages"]["A"]["Message"].asString(), "x");
    }
    const std::string raw = requests().back().raw;
    EXPECT_NE(raw.find("\r\nX-VOLK-ZEP-PROVIDER-ID: VYN-PROVIDER\r\nContent-Encoding: gzip\r\n"
                       "Content-Type: application/json\r\nContent-Length: "),
              std::string::npos)
        << raw.substr(0, 400);

    const std::string packed = gzip("{}");
    ctrlsim::CRedfishScript none;
    none.method = "PUT";
    none.path = links[0];
    service->script(none);
    EXPECT_EQ(lib->putCompressed(QLatin1String(links[0]), packed.data(), qint64(packed.size()), true),
              CRedfishLib::NoContent);
    EXPECT_EQ(lib->putCompressed(QStringLiteral("/redfish/v1/registrystore/elsewhere/"), packed.data(),
                                 qint64(packed.size()), true),
              CRedfishLib::Failure);
}

} // namespace
