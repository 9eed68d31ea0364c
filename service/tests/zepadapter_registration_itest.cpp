// The agent's registration as a provider against the simulator: the provider, its pages, the
// message registries and schemas, the undo of a registration whose page failed, the recovery
// file, the provider search and the tool session's delete.
#include "zepadapter_itest_support.h"

#include "hintent/cnvtoolssysteminventoryns.h"
#include "hintent/cvyndata.h"
#include "hintent/cvynsettingsdata.h"
#include "namespaces/nvtoolsns.h"
#include "namespaces/nvtoolssettingsns.h"

#include <json/json.h>

namespace {

using sessiontest::script;

const char kProviders[] = "/redfish/v1/Providers/";
const char kRoot[] = "/redfish/v1/systems/1/nvvyn/";
const char kSettings[] = "/redfish/v1/systems/1/nvvyn/Settings/";
const char kTaskSettings[] = "/redfish/v1/systems/1/nvvyn/tasksettings/";
const char kSchemaRootJp[] = "/redfish/v1/schemastore/jp/VYN.v4_7_0.json/";
const char kRegistryEn[] = "/redfish/v1/registrystore/registries/en/vynreg.v4_7_0.vynreg/";

using Trail = std::vector<std::string>;

// Runs registrations against the simulator and compares the writes it saw with an expected Trail.
// A test calls make() first, scripts refusals with refuse(), calls the adapter, and then checks
// writes(), the provider count, the log and the recovery file. The order counts, since writes()
// hands out every request once.
class AdapterRegistration : public adaptertest::CAdapterTest
{
protected:
    void SetUp() override
    {
        CAdapterTest::SetUp();
        // A test may call SetUp again on the same fixture object, where the member's initialiser
        // does not run a second time; an old position would hide the first writes of the new
        // service.
        m_seen = 0;
        root.make(QStringLiteral("/opt/vyn/vital"));
        rootObject = CVYNData();
        settings = CVYNSettingsData();
    }

    // Dereferences the adapter, so make() must have been called before.
    int registerProvider(bool force)
    {
        return adapter->registerProvider(rootObject, settings, inventory, force);
    }

    // The writes the service saw since the last call, "PUT <path>", in order.
    Trail writes()
    {
        // Reads are dropped, and so are logins and logouts, whose number says nothing about the
        // registration. The paths are normalised to lower case without the closing slash, so
        // "/redfish/v1/Providers/" is listed as "/redfish/v1/providers".
        Trail t;
        const auto seen = requests();
        for (size_t n = m_seen; n < seen.size(); ++n)
            if (seen[n].method != "GET" && seen[n].target.find("/Sessions") == std::string::npos)
                t.push_back(seen[n].method + " " + ctrlsim::CRedfishService::normalise(seen[n].target));
        // The position moves past the dropped requests too. A bare call of writes() therefore
        // discards all that came before, which the tests use between two steps.
        m_seen = seen.size();
        return t;
    }

    // The 15 writes of an undisturbed registration, in order: one POST, four pages, two registries
    // and eight schema files. The order of languages differs on purpose of the comparison: the
    // registries go out in en before jp, the schemas in jp before en. The last ten entries are
    // what a recovery uploads.
    static Trail fullRegistration()
    {
        Trail t = {"POST /redfish/v1/providers"};
        for (const char *page : {"", "/settings", "/systeminventory", "/tasksettings"})
            t.push_back(std::string("PUT /redfish/v1/systems/1/nvvyn") + page);
        for (const char *language : {"en", "jp"})
            t.push_back(std::string("PUT /redfish/v1/registrystore/registries/") + language + "/vynreg.v4_7_0.vynreg");
        for (const char *schema : {"VYN", "VYNSettings", "VYNTaskSettings", "VYNSystemInventory"})
            for (const char *language : {"jp", "en"})
                t.push_back("PUT " + ctrlsim::CRedfishService::normalise(std::string("/redfish/v1/schemastore/")
                                                                         + language + "/" + schema + ".v4_7_0.json"));
        return t;
    }

    Json::Value agentPage(const char *path) const { return service->resource(path); }
    int providerCount() const { return service->resource(kProviders)["Members"].size(); }
    QString recoveryFile() const { return dataFile(QStringLiteral("VYNRegisterSequence.json")); }
    // Empty when the file is absent or cannot be opened, so a caller cannot tell that from an
    // empty file.
    QByteArray recoveryText() const
    {
        QFile f(recoveryFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The next `times` requests of a method and path are answered with status.
    void refuse(const std::string &method, const std::string &path, int status, int times = 3)
    {
        service->script(script(method, status, times, path));
    }

    CNVToolsNS rootObject;
    CNVToolsSettingsNS settings;
    CNVToolsSystemInventoryNS inventory;

private:
    // How many of the service's requests writes() has already gone through.
    size_t m_seen = 0;
};

} // namespace

TEST_F(AdapterRegistration, AFullRegistrationCreatesTheProviderItsPagesRegistriesAndSchemas)
{
    make();
    EXPECT_EQ(registerProvider(false), 0);
    // One POST, so the first try was accepted; a refused one would appear three times.
    EXPECT_EQ(writes(), fullRegistration());
    EXPECT_EQ(providerCount(), 1);
    EXPECT_EQ(agentPage(kRoot)["@odata.type"], "#VYN.v4_7_0.VYN") << "the simulator's type of the agent";
    for (const char *store : {kRegistryEn, "/redfish/v1/registrystore/registries/jp/vynreg.v4_7_0.vynreg/"})
        EXPECT_TRUE(service->resource(store)["Messages"].isMember("Success")) << store;
    EXPECT_TRUE(service->resource("/redfish/v1/schemastore/en/VYNSettings.v4_7_0.json/")["definitions"].isObject());
    QString tag;
    EXPECT_TRUE(adapter->isProviderRegistered(tag));
    EXPECT_TRUE(log->entries().contains(QStringLiteral("[INFO] Namespace path=/redfish/v1/systems/1/nvvyn/")));
    // A registration that needed no undo leaves no recovery file behind.
    EXPECT_FALSE(QFile::exists(recoveryFile()));

    EXPECT_EQ(registerProvider(false), 0);
    EXPECT_TRUE(writes().empty()) << "a second call without force only looks for a recovery file";
}

TEST_F(AdapterRegistration, AForcedRegistrationOverTheProviderWritesItsPagesAgain)
{
    make();
    ASSERT_EQ(registerProvider(false), 0);
    // Discards the first registration's writes, so the comparison below sees the forced one alone.
    writes();
    EXPECT_EQ(registerProvider(true), 0);
    Trail again = fullRegistration();
    // The provider already exists, so its POST is refused, yet the pages follow because the agent
    // is found in the read-back. With the two added entries the trail has 17 writes instead of 15.
    again.insert(again.begin(), 2, again.front()); // the refused POST is tried three times
    EXPECT_EQ(writes(), again);
    EXPECT_EQ(providerCount(), 1);
}

TEST_F(AdapterRegistration, ARefusedPostWithARefusedReadBackIsDiagnosedAndSendsNoPage)
{
    make();
    // Ten refusals are more than the three tries of a request, so neither the POST nor the read of
    // the collection gets through, even if the collection is read more than once.
    refuse("POST", kProviders, 401, 10);
    refuse("GET", kProviders, 401, 10);
    const QByteArray printed = standardOutputOf([this] {
        EXPECT_EQ(registerProvider(false), CRedfishLib::Unauthorized);
    });
    EXPECT_TRUE(printed.contains("The configuration changes for the command will be saved once the details are provided"));
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Failed to register VYN as external provider")));
    for (const std::string &w : writes())
        EXPECT_EQ(w, "POST /redfish/v1/providers");
    EXPECT_EQ(providerCount(), 0);
}

TEST_F(AdapterRegistration, ARefusedPostWhoseReadBackListsNoAgentFails)
{
    make();
    // The collection can still be read here, but it lists no agent. The POST's own code is then
    // the result, and the trail ends with its three tries.
    refuse("POST", kProviders, 400);
    EXPECT_EQ(registerProvider(false), CRedfishLib::BadRequest);
    EXPECT_EQ(writes(), Trail(3, "POST /redfish/v1/providers"));
}

TEST_F(AdapterRegistration, APageRefusedOverAnExistingProviderLeavesItAlone)
{
    make();
    ASSERT_EQ(registerProvider(false), 0);
    // Kept to show that the refused PUT left the old settings page as it was.
    const Json::Value oldSettings = agentPage(kSettings);
    writes();
    refuse("PUT", kSettings, 400);
    EXPECT_EQ(registerProvider(true), CRedfishLib::BadRequest);
    // rfind with position 0 gives 0 when the text starts with the word, so this loop accepts every
    // write but a DELETE. The provider was there before the call, and a failed page must not cost
    // the agent its earlier registration.
    for (const std::string &w : writes())
        EXPECT_NE(w.rfind("DELETE", 0), 0u) << "nothing is undone";
    EXPECT_EQ(providerCount(), 1);
    EXPECT_FALSE(agentPage(kRoot).isNull());
    EXPECT_EQ(agentPage(kSettings), oldSettings);
    EXPECT_FALSE(QFile::exists(recoveryFile()));
}

TEST_F(AdapterRegistration, ARefusedPageOfANewProviderDeletesItAgain)
{
    make();
    // The three refusals are used up by the first call, so the second one below meets a service
    // that accepts the page.
    refuse("PUT", kRoot, 400);
    EXPECT_EQ(registerProvider(false), CRedfishLib::BadRequest);
    EXPECT_EQ(providerCount(), 0);
    EXPECT_TRUE(logged(QStringLiteral("[INFO] VYN provider deregistered successfully")));
    EXPECT_FALSE(QFile::exists(recoveryFile()));
    writes();
    EXPECT_EQ(registerProvider(true), 0) << "a forced second call registers";
    // The full trail with a single POST shows that the undo really removed the provider: over an
    // existing one the POST would be listed three times.
    EXPECT_EQ(writes(), fullRegistration());
}

// Both rows make a page fail and then the DELETE that should undo the provider. The call writes
// the recovery file and at once tries to work it off; the file is gone afterwards if all uploads
// succeed and stays if a registry is refused.
TEST_F(AdapterRegistration, AFailedUndoLeavesARecoveryFileThatTheSameCallWorksOff)
{
    struct Row
    {
        const char *name;
        std::string refusedPage;
        // The RegisterSequence expected in the file: 5 when the first page is refused, 2 when the
        // fourth is. It is compared only in the row whose file stays.
        int step;
        bool registriesRefused;
    };
    const Row rows[] = {
        {"root page, recovered", kRoot, 5, false},
        {"task settings, registries refused in the recovery", kTaskSettings, 2, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The fixture is already set up when the test body starts, so it is ended and set up
        // again: scripts, files and log lines of one row must not reach the next.
        TearDown();
        SetUp();
        make();
        refuse("PUT", r.refusedPage, 400);
        // Three failures use up the DELETE's tries, so the undo fails and its code replaces the
        // page's 400.
        service->script(script("DELETE", 500, 3, "/redfish/v1/Providers/1"));
        if (r.registriesRefused)
            refuse("PUT", kRegistryEn, 500, 1);
        EXPECT_EQ(registerProvider(false), CRedfishLib::ServerError) << "the DELETE's code";
        // Checked through the log, because in the first row the file is already gone again when
        // the call returns.
        EXPECT_TRUE(logged(QStringLiteral("[ERROR] Recovery file %1 is created").arg(recoveryFile())));
        EXPECT_EQ(QFile::exists(recoveryFile()), r.registriesRefused);
        EXPECT_EQ(logged(QStringLiteral("[ERROR] VYN Message Catalog registration failed")), r.registriesRefused);
        if (r.registriesRefused) {
            const HSharedPtr kept = CHIntent::fromJson(QString::fromUtf8(recoveryText()));
            bool ok = false;
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->getLongLong(QStringLiteral("RegisterSequence"), ok), r.step);
        }
        // After the refused page and the DELETE's tries, the recovery's uploads.
        Trail seen = writes();
        const auto deletes = std::find(seen.begin(), seen.end(), "DELETE /redfish/v1/providers/1");
        ASSERT_LE(deletes + 3, seen.end()) << testing::PrintToString(seen);
        // Cuts everything up to and including the third DELETE, which leaves what the recovery
        // sent.
        seen.erase(seen.begin(), deletes + 3);
        const Trail all = fullRegistration();
        // The last ten of the 15 writes: two registries and eight schema files.
        const Trail uploads(all.end() - 10, all.end());
        // The en registry is the refused one and goes first, yet the jp registry is still sent.
        // That makes two writes, and no schema follows.
        EXPECT_EQ(seen, r.registriesRefused ? Trail(uploads.begin(), uploads.begin() + 2) : uploads)
            << "both registries are tried, the schemas only after them";
    }
}

TEST_F(AdapterRegistration, ARecoveryFileHoldingOneStays)
{
    QFile f(recoveryFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Unlike a file holding 5, which is worked off, this value makes the recovery send nothing and
    // leave the file alone.
    f.write("{\"RegisterSequence\": 1}");
    f.close();
    make().recoverRegistration();
    EXPECT_TRUE(QFile::exists(recoveryFile()));
    EXPECT_TRUE(writes().empty());
}

TEST_F(AdapterRegistration, TheFirstFailedSchemaUploadEndsTheUploads)
{
    refuse("PUT", kSchemaRootJp, 500, 1);
    QString tag;
    EXPECT_NE(make().registerSchemas(tag), 0);
    // The jp file of the first schema opens the upload order, so its refusal keeps back the other
    // seven.
    EXPECT_EQ(writes(), Trail{"PUT /redfish/v1/schemastore/jp/vyn.v4_7_0.json"});
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Failed to register schema for %1").arg(QLatin1String(kSchemaRootJp))));
}

TEST_F(AdapterRegistration, AnUnreadableDataFileSendsNothing)
{
    ASSERT_TRUE(QFile::remove(dataFile(QStringLiteral("VYNProvider_Mk10.json"))));
    make();
    // The result is the plain 1 and not a code of the service, since the description is read
    // before the first request.
    EXPECT_EQ(registerProvider(false), 1);
    EXPECT_TRUE(logged(QStringLiteral("[ERROR] Unable to read the provider description %1")
                           .arg(dataFile(QStringLiteral("VYNProvider_Mk10.json")))));
    ASSERT_TRUE(QFile::remove(dataFile(QStringLiteral("VYNRegistryJP_Redfish_zipped.json_gz"))));
    QString tag;
    // The en registry would go out first, yet a missing jp file keeps even that one back: the data
    // files must be readable before the first upload.
    EXPECT_NE(adapter->registerRegistries(tag), 0);
    // writes() was not called in between, so this covers both the registration and the registry
    // upload.
    EXPECT_TRUE(writes().empty());
}

TEST_F(AdapterRegistration, DeregistrationDeletesOnlyTheAgentsProvider)
{
    make();
    QString tag;
    EXPECT_EQ(adapter->deregisterProvider(tag), 0);
    EXPECT_TRUE(writes().empty()) << "no provider entry, no request";
    ASSERT_EQ(registerProvider(false), 0);
    writes();
    EXPECT_EQ(adapter->deregisterProvider(tag), 0);
    EXPECT_EQ(writes(), Trail{"DELETE /redfish/v1/providers/1"});
    EXPECT_FALSE(adapter->isProviderRegistered(tag));
    // The provider is gone by now, so a search that worked would give 0, as in the first call
    // above. The three refusals make it fail, and that must not be taken for "nothing registered".
    refuse("GET", kProviders, 500);
    EXPECT_EQ(adapter->deregisterProvider(tag), CRedfishLib::ServerError) << "a failed search is no success";
}

// "204 No Content" is the ordinary answer to a DELETE: the deregistration and the undo succeed.
TEST_F(AdapterRegistration, DeletesAnsweredWithoutContentSucceed)
{
    // Set before the first call, so that it covers both the plain deregistration and the undo
    // further down.
    service->answerDeletesWithoutContent(true);
    make();
    ASSERT_EQ(registerProvider(false), 0);
    QString tag;
    EXPECT_EQ(adapter->deregisterProvider(tag), 0);
    EXPECT_EQ(providerCount(), 0);

    // The provider was just deleted, so the next call creates a new one and a refused page leads
    // to the undo. Over an existing provider no DELETE would follow.
    refuse("PUT", kRoot, 400);
    EXPECT_EQ(registerProvider(true), CRedfishLib::BadRequest) << "the page's code";
    EXPECT_EQ(providerCount(), 0);
    EXPECT_TRUE(logged(QStringLiteral("[INFO] VYN provider deregistered successfully")));
    EXPECT_FALSE(logged(QStringLiteral("[ERROR] Failed to deregister the external provider VYN")));
    EXPECT_FALSE(logged(QStringLiteral("[ERROR] Recovery file %1 is created").arg(recoveryFile())));
}

// The undo's search finds no provider entry to delete (none carries the root's type): a failed
// undo, with its recovery file, and the provider this call made stays.
TEST_F(AdapterRegistration, AnUndoThatFindsNoProviderIsAFailedUndo)
{
    make();
    refuse("PUT", kRoot, 400);
    // This answer replaces one read of the member. Its resource links to the agent's root but
    // carries no "Type", so the search takes nothing from it and has no provider to delete.
    ctrlsim::CRedfishScript member = script("GET", 200, 1, "/redfish/v1/Providers/1");
    member.body = R"({"@odata.id": "/redfish/v1/Providers/1",
                      "Resources": [{"@odata.id": "/redfish/v1/systems/1/nvvyn/"}]})";
    service->script(member);
    // With no DELETE sent there is no code from one, so the page's 400 stays the result, unlike an
    // undo whose DELETE is refused.
    EXPECT_EQ(registerProvider(false), CRedfishLib::BadRequest) << "the page's code";
    EXPECT_EQ(providerCount(), 1);
    EXPECT_TRUE(logged(QStringLiteral("[ERROR] Failed to deregister the external provider VYN")));
    EXPECT_TRUE(logged(QStringLiteral("[ERROR] Recovery file %1 is created").arg(recoveryFile())));
    EXPECT_FALSE(logged(QStringLiteral("[INFO] VYN provider deregistered successfully")));
    EXPECT_TRUE(requestsAt("DELETE", "/redfish/v1/Providers/1").empty());
}

// The recovery file stays until both the registries and the schemas are published.
TEST_F(AdapterRegistration, ARecoveryWhoseSchemasFailKeepsItsFile)
{
    QFile f(recoveryFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The value that a refused root page leaves, written by hand so that the recovery can be
    // tested without a failed registration.
    f.write("{\"RegisterSequence\": 5}");
    f.close();
    // One refusal, used up by the first recovery; the second recovery below finds a service that
    // accepts all files.
    refuse("PUT", kSchemaRootJp, 500, 1);
    make().recoverRegistration();
    EXPECT_TRUE(QFile::exists(recoveryFile()));
    EXPECT_FALSE(logged(
        QStringLiteral("[INFO] VYN Message Catalog or schema registration is success during recovery attempt")));
    EXPECT_TRUE(logged(QStringLiteral("[WARN] Failed to PUT values to %1 schemas")
                           .arg(QStringLiteral("/redfish/v1/schemastore/en/VYN.v4_7_0.json/"))));
    writes();
    adapter->recoverRegistration();
    EXPECT_FALSE(QFile::exists(recoveryFile())) << "the next call publishes both";
    // Two registries and eight schemas: the registries are sent again though the first recovery
    // had already published them.
    EXPECT_EQ(writes().size(), 10u);
}

// Three members are laid out so that each value can be traced by its spelling: the links are
// compared without regard to case but returned as the service wrote them.
TEST_F(AdapterRegistration, TheProviderSearchTakesTheFirstMatchingResourceOfEachMember)
{
    const auto member = [this](const std::string &id, const Json::Value &resources) {
        Json::Value m;
        m["@odata.id"] = std::string(kProviders) + id;
        m["Resources"] = resources;
        service->putResource(m);
    };
    const auto resource = [](const std::string &link, const char *type = nullptr) {
        Json::Value r;
        r["@odata.id"] = link;
        if (type)
            r["Type"] = type;
        return r;
    };
    Json::Value untyped(Json::arrayValue);
    untyped.append(resource("/redfish/v1/Systems/1/NVVYN/"));
    // Would match as the appliance's link, but it stands after the untyped match and is not
    // reached. The lower-case spelling would show in the result if it were taken.
    untyped.append(resource("/redfish/v1/systems/1/nvserversettings/"));
    member("7", untyped); // its first match has no "Type": nothing is taken from this member
    Json::Value appliance(Json::arrayValue);
    // A resource that matches neither link is passed over, and the walk goes on to the next one.
    appliance.append(resource("/redfish/v1/other/"));
    appliance.append(resource("/redfish/v1/Systems/1/NvServerSettings/"));
    member("8", appliance);
    Json::Value agent(Json::arrayValue);
    agent.append(resource("/redfish/v1/Systems/1/NvVyn/", "#VYN.v4_6_0.VYN"));
    member("9", agent);
    QString provider, rootLink, type, applianceLink, tag;
    // The appliance's link comes from member 8 and the provider from member 9, so one search
    // gathers its results across members.
    EXPECT_EQ(make().findProviderUri(provider, rootLink, type, applianceLink, tag), 0);
    EXPECT_EQ(provider, QStringLiteral("/redfish/v1/Providers/9"));
    EXPECT_EQ(rootLink, QStringLiteral("/redfish/v1/Systems/1/NvVyn/"));
    EXPECT_EQ(type, QStringLiteral("#VYN.v4_6_0.VYN"));
    EXPECT_EQ(applianceLink, QStringLiteral("/redfish/v1/Systems/1/NvServerSettings/"));
}

TEST_F(AdapterRegistration, TheToolSessionIsDeletedByItsLocation)
{
    CZEPAdapter &a = make();
    QString tag;
    // Without a stored location there is nothing to delete, and the call gives 1.
    EXPECT_EQ(a.deleteSession(tag), 1);
    EXPECT_TRUE(writes().empty());

    // The login is handed straight to the service and carries no session token yet.
    ctrlsim::CRedfishCaller caller;
    caller.tokenRequired = false;
    const std::string login = "{\"UserName\":\"admin\",\"Password\":\"s3cret!\"}";
    const std::string answer = service->handleText(
        "POST /redfish/v1/SessionService/Sessions HTTP/1.1\r\nHost: tesk\r\nContent-Length: "
            + std::to_string(login.size()) + "\r\n\r\n" + login,
        caller);
    const size_t at = answer.find("Location: ");
    ASSERT_NE(at, std::string::npos);
    // "Location: " has ten characters, so the value starts at + 10; the search for the line's end
    // also starts at the header, so an earlier line break is not taken.
    const std::string location = answer.substr(at + 10, answer.find("\r\n", at) - at - 10);
    // The adapter is given an absolute address, while the requests checked below show the path
    // alone.
    a.setToolSessionLocation(QStringLiteral("https://tesk") + QString::fromStdString(location));
    service->script(script("DELETE", 200, 1, location)); // answered 200 once: the success line
    EXPECT_EQ(a.deleteSession(tag), 0);
    EXPECT_EQ(count(QStringLiteral("[INFO] Session deleted succesfully")), 1);
    // Counted after the scripted answer, which did not remove the session. The next DELETE reaches
    // the service's own handling and lowers the count by one.
    const size_t sessions = service->sessionCount();
    EXPECT_EQ(a.deleteSession(tag), 0) << "the service answers 204, a success";
    EXPECT_EQ(requestsAt("DELETE", location).size(), 2u);
    EXPECT_EQ(service->sessionCount(), sessions - 1);
    EXPECT_EQ(count(QStringLiteral("[INFO] Session deleted succesfully")), 2);
    // The adapter keeps the location after a successful delete, so a third call asks again and is
    // told that the session no longer exists.
    EXPECT_EQ(a.deleteSession(tag), CRedfishLib::NotFound) << "only a result of 0 logs it";
    EXPECT_EQ(count(QStringLiteral("[INFO] Session deleted succesfully")), 2);
}

// Here the collection names its members under "links" and "Member", and both members and resources
// are linked by "href" instead of "@odata.id". The adapter made with false follows these links.
TEST_F(AdapterRegistration, TheLegacyProviderSearchFollowsHrefLinks)
{
    Json::Value collection;
    collection["@odata.id"] = "/rest/v1/Providers";
    collection["links"]["Member"][0]["href"] = "/rest/v1/Providers/3";
    service->putResource(collection);
    Json::Value member;
    member["@odata.id"] = "/rest/v1/Providers/3";
    member["Resources"][0]["href"] = "/rest/v1/systems/1/NvVyn";
    member["Resources"][0]["Type"] = "NvVyn.4.7.0";
    // Would give the appliance's link if the walk went past the agent's resource.
    member["Resources"][1]["href"] = "/rest/v1/systems/1/nvserversettings";
    service->putResource(member);
    QString provider, rootLink, type, applianceLink;
    EXPECT_EQ(make(false).getProviderUri(provider, rootLink, type, applianceLink), 0);
    EXPECT_EQ(provider, QStringLiteral("/rest/v1/Providers/3"));
    EXPECT_EQ(rootLink, QStringLiteral("/rest/v1/systems/1/NvVyn"));
    EXPECT_EQ(type, QStringLiteral("NvVyn.4.7.0"));
    EXPECT_TRUE(applianceLink.isEmpty()) << "the walk of a member ends at its first match";
}

TEST_F(AdapterRegistration, WrongCredentialsInASecuredStateAreDiagnosedAndSendNoPage)
{
    // Ends the controller that SetUp started, since this test needs one in another security state.
    TearDown();
    startAdapterTest(sessiontest::controller(sessiontest::HighSecurity));
    CZEPAdapter &a = make();
    a.setTeskCredentials(QLatin1String(sessiontest::kUser), QStringLiteral("not the password"));
    writes();
    const QByteArray printed = standardOutputOf([this] { EXPECT_NE(registerProvider(false), 0); });
    EXPECT_TRUE(printed.contains("The configuration changes for the command will be saved once the details are provided"));
    // A refused POST may be among the writes, but no page may be sent: npos means that the text
    // does not start with PUT.
    for (const std::string &w : writes())
        EXPECT_EQ(w.rfind("PUT", 0), std::string::npos) << w;
    EXPECT_EQ(providerCount(), 0);
}

TEST_F(AdapterRegistration, TheAgentsRootAnswersWithTheTypeTheServiceSets)
{
    // Set before the registration, so that the page is served with this type and not the 4.7.0 one
    // of the other tests. The provider search must then return the type the service reports.
    service->setAgentRootType("#VYN.v4_6_0.VYN");
    make();
    ASSERT_EQ(registerProvider(false), 0);
    EXPECT_EQ(agentPage(kRoot)["@odata.type"], "#VYN.v4_6_0.VYN");
    QString provider, rootLink, type, applianceLink;
    EXPECT_EQ(adapter->getProviderUri(provider, rootLink, type, applianceLink), 0);
    EXPECT_EQ(type, QStringLiteral("#VYN.v4_6_0.VYN"));
}
