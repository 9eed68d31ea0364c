// The adapter's operations on the controller's standard resources against the simulator:
// virtual media, the date and time, who manages the server, certificate-login settings, the
// connection test and the diagnosis of a failed conversation.
#include "zepadapter_itest_support.h"

#include "fakes.h"

#include <json/json.h>

using namespace adaptertest;
using namespace sessiontest;

namespace {

// Manager 1 has two media members: the first serves floppy and USB stick requests, the second CD
// and DVD.
const char kFloppy[] = "/redfish/v1/Managers/1/VirtualMedia/1";
const char kDvd[] = "/redfish/v1/Managers/1/VirtualMedia/2";
const char kManagers[] = "/redfish/v1/Managers/";
const QString kImage = QStringLiteral("http://images.example/kdp.iso");

// Bodies are compared as parsed values, so the order of members and the spacing do not matter.
Json::Value parsed(const std::string &text)
{
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

class AdapterManagement : public CAdapterTest
{
protected:
    QString lookup(const char *type)
    {
        QString link;
        QString tag;
        // A new adapter is made for each lookup, so no link kept from an earlier search can
        // answer. The result is 0 even if nothing matches; the link then stays empty and the
        // caller's comparison fails.
        EXPECT_EQ(make().findVirtualMediaPath(link, QLatin1String(type), tag), 0);
        return link;
    }
};

} // namespace

TEST_F(AdapterManagement, TheFirstMemberOfferingAMediaTypeIsKeptForThatType)
{
    // The second manager offers a DVD too, so the search would have a reason to read it if it did
    // not stop at the first match.
    service->addManager("2", {{"DVD"}});
    CZEPAdapter &a = make();
    QString link;
    EXPECT_EQ(a.getVirtualMediaPath(link, QStringLiteral("DVD")), 0);
    EXPECT_EQ(link, QLatin1String(kDvd));
    EXPECT_TRUE(requestsAt("", "/redfish/v1/Managers/2").empty()) << "the walk ends at the first member found";
    const size_t seen = requests().size();
    // The type is written in lower case here, so the kept link must be found without regard to
    // case.
    EXPECT_EQ(a.getVirtualMediaPath(link, QStringLiteral("dvd")), 0);
    EXPECT_EQ(requests().size(), seen) << "a kept link needs no request";
    EXPECT_EQ(a.getVirtualMediaPath(link, QStringLiteral("Floppy")), 0);
    EXPECT_EQ(link, QLatin1String(kFloppy)) << "another media type searches again";
}

TEST_F(AdapterManagement, MediaInTheSecondManagerIsFound)
{
    // The first manager has no tape, so the search must go through its members and on to the next
    // manager. The type's case differs between the two sides as well.
    service->addManager("2", {{"Tape"}});
    EXPECT_EQ(lookup("tape"), QStringLiteral("/redfish/v1/Managers/2/VirtualMedia/1"));
}

TEST_F(AdapterManagement, InsertSendsTheVendorPartOnlyForDvd)
{
    struct Row
    {
        const char *type;
        const char *member;
        bool vendorPart;
    };
    for (const Row &r : {Row{"dvd", kDvd, true}, Row{"DVD", kDvd, true}, Row{"Floppy", kFloppy, false},
                         Row{"usbstick", kFloppy, false}}) {
        SCOPED_TRACE(r.type);
        // Each row gets a new simulator and adapter. Otherwise patches from earlier rows would be
        // counted and media would already be inserted.
        TearDown();
        SetUp();
        QString tag;
        EXPECT_EQ(make().insertVirtualMedia(kImage, QLatin1String(r.type), tag), 0);
        const auto patches = requestsAt("PATCH", r.member);
        ASSERT_EQ(patches.size(), 1u);
        Json::Value expected;
        expected["Image"] = kImage.toStdString();
        if (r.vendorPart)
            expected["Oem"]["Nvl"]["BootOnNextServerReset"] = false;
        EXPECT_EQ(parsed(patches[0].body), expected);
        EXPECT_TRUE(service->resource(r.member)["Inserted"].asBool());
        EXPECT_FALSE(tag.isEmpty()) << "the read-back's ETag";
        EXPECT_TRUE(logged(QStringLiteral("[INFO] Virtual Media path:%1").arg(QLatin1String(r.member))));
    }
}

TEST_F(AdapterManagement, InsertFailures)
{
    struct Row
    {
        const char *name;
        std::string method, path;
        int status;
        const char *message;
        const char *type;
        int result;
    };
    // The connection limit is recognised by status 400 and the message text together, without
    // regard to case. The same text with status 500 stays a plain server error. A lookup refused
    // with 400 counts as no media device, but one that fails with 500 gives the general failure.
    const Row rows[] = {
        {"connection limit in lower case", "PATCH", kDvd, 400,
         "the maximum number of connections are already established.", "DVD", CZEPAdapter::NoFreeMediaConnection},
        {"another refusal", "PATCH", kDvd, 400, "Bad image.", "DVD", CRedfishLib::BadRequest},
        {"limit text with another status", "PATCH", kDvd, 500,
         "Maximum number of connections are already established", "DVD", CRedfishLib::ServerError},
        {"lookup answered 400", "GET", kManagers, 400, "", "DVD", CZEPAdapter::NoMediaDevice},
        {"lookup answered 500", "GET", kManagers, 500, "", "DVD", CRedfishLib::Failure},
        {"no member for the type", "", "", 0, "", "Tape", CZEPAdapter::NoMediaDevice},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        // Status 0 marks the row that scripts no error: there the lookup fails because no member
        // offers a tape.
        if (r.status) {
            ctrlsim::CRedfishScript s = script(r.method, r.status, 3, r.path);
            s.message = r.message;
            service->script(s);
        }
        QString tag;
        EXPECT_EQ(make().insertVirtualMedia(kImage, QLatin1String(r.type), tag), r.result);
        // A failed lookup shows in two ways, the log line and the absence of any PATCH. In the
        // other rows the PATCH was sent and refused.
        const bool lookupFailed = r.path == kManagers || !r.status;
        EXPECT_EQ(logged(QStringLiteral("[INFO] Not able to retreive the virtual media path")), lookupFailed);
        EXPECT_EQ(requestsAt("PATCH", kDvd).empty(), lookupFailed);
    }
}

TEST_F(AdapterManagement, EjectSendsANullImage)
{
    QString tag;
    ASSERT_EQ(make().insertVirtualMedia(kImage, QStringLiteral("DVD"), tag), 0);
    EXPECT_EQ(adapter->ejectVirtualMedia(QStringLiteral("DVD")), 0);
    const auto patches = requestsAt("PATCH", kDvd);
    ASSERT_EQ(patches.size(), 2u);
    // The first patch is the insert, so the eject is the second. It must send an explicit null,
    // which differs from leaving the member out.
    EXPECT_EQ(parsed(patches[1].body), parsed("{\"Image\":null}"));
    EXPECT_FALSE(service->resource(kDvd)["Inserted"].asBool());
    EXPECT_TRUE(logged(QStringLiteral("[INFO] ret:0")));

    service->script(script("PATCH", 500, 3, kDvd));
    // The failure of the PATCH is passed on to the caller unchanged.
    EXPECT_EQ(adapter->ejectVirtualMedia(QStringLiteral("DVD")), CRedfishLib::ServerError);
}

TEST_F(AdapterManagement, TheInsertedQueryAnswersFromTheMember)
{
    CZEPAdapter &a = make();
    QString tag;
    EXPECT_FALSE(a.isVirtualMediaInserted(QStringLiteral("Floppy"), tag));
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Tesk Virtual media is mounted :NO")));
    ASSERT_EQ(a.insertVirtualMedia(kImage, QStringLiteral("Floppy"), tag), 0);
    EXPECT_TRUE(a.isVirtualMediaInserted(QStringLiteral("floppy"), tag));
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Tesk Virtual media is mounted :YES")));

    // A failed read also answers false, so a caller cannot tell it from an empty drive; only the
    // log shows the difference.
    service->script(script("GET", 500, 3, kFloppy));
    EXPECT_FALSE(a.isVirtualMediaInserted(QStringLiteral("Floppy"), tag));
    EXPECT_TRUE(logged(QStringLiteral("[INFO] GET REST call error code = 18 for %1").arg(QLatin1String(kFloppy))));
}

TEST_F(AdapterManagement, ALookupThatFindsNothingFailsEveryOperation)
{
    CZEPAdapter &a = make();
    // The link starts with a recognisable text to show that an unsuccessful search does not touch
    // it.
    QString link = QStringLiteral("unchanged");
    QString tag;
    // The result 0 says only that the reads worked. Callers must look at the link to learn whether
    // a member was found.
    EXPECT_EQ(a.findVirtualMediaPath(link, QStringLiteral("Tape"), tag), 0) << "every read succeeded";
    EXPECT_EQ(link, QStringLiteral("unchanged"));
    EXPECT_EQ(a.insertVirtualMedia(kImage, QStringLiteral("Tape"), tag), CZEPAdapter::NoMediaDevice);
    // Eject reports the missing device as 1, where insert has a result of its own for it.
    EXPECT_EQ(a.ejectVirtualMedia(QStringLiteral("Tape")), 1);
    // Insert and eject write this line once each; the inserted query words it differently, as
    // checked below.
    EXPECT_EQ(count(QStringLiteral("[INFO] Not able to retreive the virtual media path")), 2);
    EXPECT_FALSE(a.isVirtualMediaInserted(QStringLiteral("Tape"), tag));
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Unable to get Virtual Media path")));
    for (const auto &r : requests())
        EXPECT_NE(r.method, "PATCH");
}

TEST_F(AdapterManagement, ASingleMemberObjectCountsAsAList)
{
    Json::Value managers = service->resource(kManagers);
    // The array is replaced by its first element, so the adapter meets an object where it normally
    // finds a list.
    managers["Members"] = managers["Members"][0];
    service->putResource(managers);
    EXPECT_EQ(lookup("CD"), QLatin1String(kDvd));
}

TEST_F(AdapterManagement, TheLegacySearchFollowsHrefLinks)
{
    Json::Value managers = service->resource(kManagers);
    // The legacy search goes by "links" and "href" through three levels: the managers, the
    // manager's media collection and then the member. All three links are added here, and a
    // missing one would break the chain.
    managers["links"]["Member"][0]["href"] = "/redfish/v1/Managers/1";
    service->putResource(managers);
    Json::Value manager = service->resource("/redfish/v1/Managers/1");
    manager["links"]["VirtualMedia"]["href"] = "/redfish/v1/Managers/1/VirtualMedia";
    service->putResource(manager);
    Json::Value media = service->resource("/redfish/v1/Managers/1/VirtualMedia");
    media["links"]["Member"][0]["href"] = kDvd;
    service->putResource(media);
    QString link;
    QString tag;
    EXPECT_EQ(make().findVirtualMediaPathLegacy(link, QStringLiteral("DVD"), tag), 0);
    EXPECT_EQ(link, QLatin1String(kDvd));
}

TEST_F(AdapterManagement, TheControllerClock)
{
    CZEPAdapter &a = make();
    QString tag;
    EXPECT_EQ(a.readControllerDateTime(tag), QStringLiteral("2024-01-01T00:00:00+00:00"));
    Json::Value clock = service->resource("/redfish/v1/Managers/1/DateTime");
    clock["DateTime"] = "2026-12-26T21:30:00+01:00";
    service->putResource(clock);
    // The text is returned as the controller sent it. The offset +01:00 stays and nothing is
    // converted to UTC.
    EXPECT_EQ(a.readControllerDateTime(tag), QStringLiteral("2026-12-26T21:30:00+01:00"));
    service->script(script("GET", 500, 3, "/redfish/v1/Managers/1/DateTime"));
    // A failed read gives an empty string, so callers must check for that before they parse a
    // time.
    EXPECT_EQ(a.readControllerDateTime(tag), QString());
    EXPECT_TRUE(logged(QStringLiteral("[INFO] Unable to get TESK Time at this moment.")));
}

TEST_F(AdapterManagement, TheConnectionTestReadsTheManagers)
{
    CZEPAdapter &a = make();
    QString tag;
    EXPECT_TRUE(a.testConnection(tag));
    // Any failure of this one read makes the connection test false, even though the controller did
    // answer.
    service->script(script("GET", 404, 3, kManagers));
    EXPECT_FALSE(a.testConnection(tag));
}

TEST_F(AdapterManagement, ManagementDetectionSearchesEveryExternalManager)
{
    struct Row
    {
        const char *name;
        std::vector<std::string> managers; // "-": an element without "ExternalManager"
        bool appliance, cloud;
        int applianceLines;
    };
    // The names match anywhere in the text and without regard to case, but in full: "Mexar" alone
    // is not enough. In the second row the first and third elements both name the appliance, so
    // two lines are logged, which shows that the search does not end at the first match.
    const Row rows[] = {
        {"appliance name in lower case among other words", {"None", "managed by nvl mexar 7.1"}, true, false, 1},
        {"both, each element logs", {"NVL Mexar", "Skyloom", "nvl mexar"}, true, true, 2},
        {"cloud only", {"-", "SKYLOOM agent"}, false, true, 0},
        {"neither", {"Mexar", "None"}, false, false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        Json::Value serviceRoot = service->resource("/redfish/v1");
        // The simulator's own list is replaced by an empty array, so that only the row's elements
        // count.
        serviceRoot["Oem"]["Nvl"]["Manager"] = Json::Value(Json::arrayValue);
        for (const std::string &m : r.managers) {
            Json::Value element(Json::objectValue);
            if (m != "-")
                element["ExternalManager"] = m;
            serviceRoot["Oem"]["Nvl"]["Manager"].append(element);
        }
        service->putResource(serviceRoot);
        CZEPAdapter &a = make();
        EXPECT_EQ(a.isManagedByAppliance(), r.appliance);
        EXPECT_EQ(a.isManagedBySKL(), r.cloud);
        // The count is taken after both queries, so it also shows that the cloud query adds no
        // appliance line.
        EXPECT_EQ(count(QStringLiteral("[INFO] Server Managed by Mexar")), r.applianceLines);
    }
}

TEST_F(AdapterManagement, ManagementDetectionWithoutAManagerListIsFalse)
{
    Json::Value serviceRoot = service->resource("/redfish/v1");
    serviceRoot["Oem"]["Nvl"].removeMember("Manager");
    service->putResource(serviceRoot);
    CZEPAdapter &a = make();
    EXPECT_FALSE(a.isManagedByAppliance());
    // A failed read looks the same to the caller as a server that nobody manages.
    service->script(script("GET", 500, 3, "/redfish/v1/"));
    EXPECT_FALSE(a.isManagedBySKL());
}

TEST_F(AdapterManagement, CertificateAuthenticationSettings)
{
    const char kPath[] = "/redfish/v1/Managers/1/SecurityService/CertificateAuthentication";
    Json::Value settings = service->resource(kPath);
    settings["CertificateLoginEnabled"] = true;
    service->putResource(settings);
    CZEPAdapter &a = make();
    bool login = false;
    // The flags start as the opposite of what the controller reports, so both must really be
    // written by the call.
    bool strict = true;
    EXPECT_EQ(a.getCertificateAuthenticationSettings(login, strict), 0);
    EXPECT_TRUE(login);
    EXPECT_FALSE(strict);
    EXPECT_TRUE(logged(QStringLiteral("[INFO] isCertificateLoginEnabled is - 1 and isStrictCACModeEnabled is - 0")));

    service->script(script("GET", 201, 1, kPath)); // an answer without "{"
    EXPECT_EQ(a.getCertificateAuthenticationSettings(login, strict), 1);
    service->script(script("GET", 500, 3, kPath));
    // Both are set to true again because the earlier read left strict at false; a failing call
    // that cleared its outputs would now be noticed.
    login = strict = true;
    EXPECT_EQ(a.getCertificateAuthenticationSettings(login, strict), CRedfishLib::ServerError);
    EXPECT_TRUE(login && strict) << "the flags are left alone";
}

namespace {

const char kSecondLine[] = "The configuration changes for the command will be saved once the details are provided\n";
// This is the fallback, printed when none of the specific causes applies.
const QString kGeneric = QStringLiteral(
    "Communication to Tesk failed. If Tesk is configured in any of the higher security modes, then use vyn -set "
    "teskusername=<username> teskpassword=<password> to set the Tesk credentials. If Tesk is in CAC mode, then use "
    "vyn -addcertificate <path_to_certificate_file> to set the certificate details");

class AdapterDiagnosis : public CAdapterTest
{
protected:
    // Nothing is started here, because diagnose() calls startAdapterTest() itself with the
    // configuration of the case at hand.
    void SetUp() override {}

    // The console output of the first diagnosis of an adapter.
    QByteArray diagnose(const ctrlsim::CConfig &config, bool driver, bool pidFile, bool redfish = true)
    {
        startAdapterTest(config);
        // The old fakes are destroyed before the new ones are built. Assigning alone would build
        // the new object first and run the old one's destructor after it.
        fakes.reset();
        fakes = std::make_unique<CHostFakes>(root.path());
        // The faked esxcli answers any arguments. Its exit status tells the adapter whether the
        // driver is installed: 0 for yes, 1 for no.
        fakes->answer(QStringLiteral("esxcli"), {QStringLiteral("*")}, QByteArray(), driver ? 0 : 1);
        root.make(QStringLiteral("/var/run/vmware"));
        QFile pid(root.path() + QStringLiteral("/var/run/vmware/daemon-vyn-vyn.pid"));
        // An empty pid file is enough to count as a running service. For the opposite case the
        // file must be absent, so one that is left over is removed.
        EXPECT_TRUE(pidFile ? pid.open(QIODevice::WriteOnly) : !pid.exists() || pid.remove());
        CZEPAdapter &a = make(redfish);
        // The adapter is made before the capture starts, so the result holds the output of the
        // diagnosis alone.
        return standardOutputOf([&a] { a.diagnoseCommunicationFailure(); });
    }

    std::unique_ptr<CHostFakes> fakes;
};

// Minor 29 gives v2.29, just below the required v2.30, and minor 30 gives exactly the lowest
// version accepted.
ctrlsim::CConfig generation4(int minor)
{
    ctrlsim::CConfig c = controller(Production);
    c.generation = 4;
    c.firmwareMajor = 2;
    c.firmwareMinor = minor;
    return c;
}

} // namespace

TEST_F(AdapterDiagnosis, TheFirstCauseThatAppliesIsPrinted)
{
    struct Row
    {
        const char *name;
        ctrlsim::CConfig config;
        bool driver, pidFile, redfish;
        QString message;
    };
    // Each row but the production one departs from a working setup in a single condition, so its
    // message can be tied to that cause. The production row has nothing wrong that can be found
    // and gets the general advice.
    const Row rows[] = {
        {"controller too old", generation4(29), true, true, true,
         QStringLiteral("Current Tesk version is less than v2.30. Upgrade Tesk firmware to v2.30 or higher")},
        {"driver missing", generation4(30), false, true, true,
         QStringLiteral("Tesk Channel Interface Driver is not installed; VYN cannot function with out Tesk Channel "
                        "Interface Driver")},
        {"service not running", controller(Production), true, false, true,
         QStringLiteral("VYN service is not running. Execute '/etc/init.d/vyn restart' and retry the command.")},
        {"higher security state", controller(HighSecurity), true, true, true,
         QStringLiteral("Tesk is in a higher security mode. VYN needs credentials to communicate with Tesk. Use vyn -set "
                        "teskusername=<username> teskpassword=<password> to set the Tesk credentials. If Tesk is in CAC "
                        "mode, then use vyn -addcertificate <path_to_certificate_file> to set the certificate details")},
        {"production", controller(Production), true, true, true, kGeneric},
        {"legacy mode", controller(Production), true, true, false,
         QStringLiteral("Unable to read Tesk version details. Ensure that Tesk version is v2.30 or higher")},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const QByteArray printed = diagnose(r.config, r.driver, r.pidFile, r.redfish);
        // The whole output is compared, so a second cause printed after the first would fail the
        // row.
        EXPECT_EQ(printed, r.message.toUtf8() + "\n" + kSecondLine);
        EXPECT_FALSE(log->entries().contains(r.message)) << "nothing of the diagnosis goes to the log";
        EXPECT_FALSE(log->entries().contains(QLatin1String(kSecondLine).trimmed()));
        // The next row starts a new controller and root through diagnose(), so this row's must be
        // taken down first.
        TearDown();
    }
}

TEST_F(AdapterDiagnosis, ItIsPrintedOncePerAdapter)
{
    EXPECT_FALSE(diagnose(controller(Production), true, true).isEmpty());
    EXPECT_TRUE(standardOutputOf([this] { adapter->diagnoseCommunicationFailure(); }).isEmpty());
    // A copy must not print again after its original has done so. The separately made adapter
    // below keeps its own state and prints the full text.
    CZEPAdapter copy(*adapter);
    EXPECT_TRUE(standardOutputOf([&copy] { copy.diagnoseCommunicationFailure(); }).isEmpty())
        << "copies share the adapter";
    CZEPAdapter other(QString(), false, true);
    EXPECT_EQ(standardOutputOf([&other] { other.diagnoseCommunicationFailure(); }), kGeneric.toUtf8() + "\n" + kSecondLine);
}
