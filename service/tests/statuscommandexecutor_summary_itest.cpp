// STATUS: the report on the console, and with "serversettings" the summary chosen by the
// controller's security state: the production summary with its offline check (golden outputs, the
// task states, the force, downgrade and rewrite rows), the high-security one with the USB medium.
#include "report_itest_support.h"

#include "deploy/statuscommandexecutor.h"
#include "mounttable.h"

namespace {

using namespace reporttest;

// Starts each test from one baseline: a Redfish adapter in the production state, a Staged deploy
// record, an appliance request, Downgrade on, Rewrite off and an empty task list. A test changes
// parts of it, calls status() and checks the result, the console text or the log. The record and
// the settings are kept as members and written back whole, so changes add up within a test.
class Status : public ReportTest
{
protected:
    void SetUp() override
    {
        ReportTest::SetUp();
        remake(true);
        Json::Value mx(Json::objectValue);
        mx["InstallState"]["State"] = "Staged";
        // The user and password are here so that the production summary can be checked for not
        // printing ":p@".
        mx["BaselineUri"] = "https://u:p@appliance/kdp.iso";
        mx["ForceInstall"] = false;
        mx["ApplianceUri"] = "https://mexar.example/";
        mx["InstallType"] = "FirmwareAndOSDrivers";
        writeRecord(kMXData, mx);
        mxMembers = mx;
        setApplianceRequest(true);
        settingsMembers["InstallationOptions"]["Downgrade"] = true;
        settingsMembers["InstallationOptions"]["Rewrite"] = false;
        store();
        setTasks({});
    }

    int status(bool serverSettings)
    {
        CStatusCommandExecutor executor(false, false, metadata.get(), false, serverSettings);
        return run(executor);
    }
    // The appliance's task list on the controller: (type, state) pairs; a null type leaves "Type" out.
    void setTasks(const std::vector<std::pair<const char *, const char *>> &tasks)
    {
        // Starts from the stored resource and replaces just its task list, so the other members
        // stay as they were.
        Json::Value resource = service->resource(kApplianceTasks);
        resource["TaskSettings"] = Json::Value(Json::arrayValue);
        for (const auto &task : tasks) {
            Json::Value entry;
            entry["Properties"]["BaselineSettings"]["ProgramName"] = "Settings";
            entry["Properties"]["BaselineSettings"]["Order"] = 1;
            if (task.first)
                entry["Properties"]["BaselineSettings"]["Type"] = task.first;
            entry["Properties"]["TaskResults"]["TaskState"] = task.second;
            resource["TaskSettings"].append(entry);
        }
        service->putResource(resource);
        if (!zep)
            return;
        // The summary reads the copy that the appliance sync of the boot environment took.
        manageBy("NVL Mexar");
        QString etag;
        // A failed assertion leaves this helper but not the calling test, which goes on with the
        // failure recorded.
        ASSERT_EQ(zep->syncOperationRequestor(false, true, false, false, etag), 0);
    }
    void setMx(const std::string &key, const Json::Value &value)
    {
        mxMembers[key] = value;
        writeRecord(kMXData, mxMembers);
    }
    // A new metadata interface over an adapter with or without Redfish, the controller in that state.
    // The controller interface is the boot environment's, which reads the appliance's task list.
    void remake(bool redfish, int securityState = sessiontest::Production)
    {
        sim->controller().setSecurityState(securityState);
        // metadata holds raw pointers to zep and json, and json one to the adapter, so they are
        // dropped in this order before make() supplies the next adapter.
        metadata.reset();
        json.reset();
        zep = std::make_unique<CZEPInterface>(&make(redfish), true, false);
        json = std::make_unique<CJsonInterface>(false, true, adapter.get());
        metadata = std::make_unique<CVYNMetadataInterface>(zep.get(), json.get());
    }

    // The full deploy record as last written; setMx() changes one key here and writes all of it,
    // which keeps the other keys.
    Json::Value mxMembers;
};

TEST_F(Status, WithoutServerSettingsTheReportIsPrintedAndTheResultIsZero)
{
    setApplianceRequest(false);
    settingsMembers["InstallationOptions"]["Downgrade"] = false;
    store();
    EXPECT_EQ(status(false), 0);
    EXPECT_EQ(console, golden("fresh"));
}

TEST_F(Status, TheProductionSummaryOnARedfishControllerShowsAStagedDeployAsPending)
{
    EXPECT_EQ(status(true), 0);
    EXPECT_EQ(console, golden("summary_production"));
    EXPECT_FALSE(console.contains(":p@"));
}

// The same Staged record gives 0 on a Redfish controller and 1 here. The log line shows empty
// storage and BIOS states because there are no tasks.
TEST_F(Status, WithoutRedfishAStagedDeployCannotProceedOffline)
{
    setApplianceRequest(false);
    settingsMembers["InstallationOptions"]["Downgrade"] = false;
    store();
    remake(false);
    EXPECT_EQ(status(true), 1);
    EXPECT_EQ(console, golden("summary_staged"));
    EXPECT_TRUE(logged(CLogger::Error, "Cannot proceed offline update wit Deploy: Staged, LocalStorage: , Bios: "));
}

TEST_F(Status, APendingTaskLetsAnOfflineUpdateProceed)
{
    setMx("InstallState", parsed(R"({"State": "Activated"})"));
    EXPECT_EQ(status(true), 1);
    EXPECT_TRUE(logged(CLogger::Error, "Cannot proceed offline update wit Deploy: Activated, LocalStorage: , Bios: "));
    // Activated alone was refused above, so the 0 comes from the task. One pending task of either
    // type is enough, and type and state match whatever their case.
    for (const char *type : {"STORAGE", "bios"}) {
        setTasks({{type, "pending"}});
        EXPECT_EQ(status(true), 0) << type;
    }
}

TEST_F(Status, TheTaskStatusShowsTheLastBiosAndStorageTasks)
{
    // The later "BIOS" entry replaces the earlier "bios" one, so Pending becomes Activated. The
    // entry without a type and the NIC one leave no trace, and the Staged deploy itself reads as
    // Pending.
    setTasks({{"bios", "Pending"}, {nullptr, "Failed"}, {"Storage", "Staged"}, {"BIOS", "Activated"}, {"NIC", "x"}});
    EXPECT_EQ(status(true), 0);
    EXPECT_TRUE(console.contains("Task Status.............................: Bios:Activated; LocalStorage:Staged; "
                                 "Deploy:Pending\n"));
    // Installing is shown as Pending too, and types without a task read N/A instead of keeping the
    // earlier values.
    setMx("InstallState", parsed(R"({"State": "Installing"})"));
    setTasks({});
    status(true);
    EXPECT_TRUE(console.contains(": Bios:N/A; LocalStorage:N/A; Deploy:Pending")) << console.toStdString();
}

TEST_F(Status, ForceDowngradeAndRewriteFollowTheApplianceAndTheInstallationOptions)
{
    struct Row
    {
        bool newer;
        bool forceInstall;
        bool rewrite;
        const char *force;
        const char *downgrade; // null: no line
        const char *rewriteLine;
    };
    // Without the newer appliance request, force is "Yes" when either ForceInstall or Rewrite is
    // set, and the other two lines are left out. With it, force stays "No" even when ForceInstall
    // is true, and Rewrite gets its own line.
    const Row rows[] = {
        {false, false, true, "Yes", nullptr, nullptr}, {false, false, false, "No", nullptr, nullptr},
        {false, true, false, "Yes", nullptr, nullptr}, {true, false, false, "No", "No", "No"},
        {true, true, true, "No", "No", "Yes"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.newer << r.forceInstall << r.rewrite);
        setApplianceRequest(r.newer);
        setMx("ForceInstall", r.forceInstall);
        settingsMembers["InstallationOptions"]["Downgrade"] = false;
        settingsMembers["InstallationOptions"]["Rewrite"] = r.rewrite;
        store();
        status(true);
        EXPECT_EQ(valueOf("Force Deploy"), r.force);
        EXPECT_EQ(valueOf("Downgrade"), r.downgrade ? r.downgrade : "<absent>");
        EXPECT_EQ(valueOf("Rewrite"), r.rewriteLine ? r.rewriteLine : "<absent>");
    }
}

// A record without the state is not an error: the result is 0, and the log alone tells why the
// console is empty.
TEST_F(Status, AMissingInstallStatePrintsNothing)
{
    mxMembers.removeMember("InstallState");
    writeRecord(kMXData, mxMembers);
    EXPECT_EQ(status(true), 0);
    EXPECT_EQ(console, "");
    EXPECT_TRUE(logged(CLogger::Info, "Unable to read InstallState from nvserversettings namespace"));
}

TEST_F(Status, AHigherSecurityStateGetsTheHighSecuritySummaryFromTheUsbMedia)
{
    CMountTable table{root.path() + "/mtab"};
    const QString withFile = root.make("/run/media/usb1");
    const QString without = root.make("/run/media/usb2");
    for (int state : {sessiontest::Fips, sessiontest::Cnsa, sessiontest::HighSecurity}) {
        SCOPED_TRACE(state);
        remake(true, state);
        table.setLines({});
        EXPECT_EQ(status(true), 0);
        EXPECT_EQ(console, golden("summary_highsecurity")) << "no medium";
        table.addLine(QStringLiteral("/dev/sdc1 on %1 type vfat (rw,uhelper=udisks2)").arg(without));
        EXPECT_EQ(status(true), 0);
        EXPECT_EQ(console, golden("summary_highsecurity")) << "a medium without the file";
        // An empty file will do, since its presence alone changes the summary. The medium without
        // it stays in the mount table, so the search has to get past that entry.
        QFile file(withFile + "/installset.json");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        table.addLine(QStringLiteral("/dev/sdb1 on %1 type vfat (rw,uhelper=udisks2)").arg(withFile));
        EXPECT_EQ(status(true), 0);
        EXPECT_EQ(console, golden("summary_highsecurity_usb"));
        // The directories outlive the loop's pass, so the file must go or the next state would not
        // start without one.
        QFile::remove(withFile + "/installset.json");
    }
}

TEST_F(Status, AnUnreadableSecurityStateCountsAsProduction)
{
    // A directory in place of the lock file cannot be opened as a file, which makes the security
    // state unreadable. The old file goes first because mkpath() fails on a path that a file
    // occupies.
    const QString lock = root.path() + QStringLiteral("/opt/vyn/tmp/teskrest.lock");
    QFile::remove(lock);
    ASSERT_TRUE(QDir().mkpath(lock));
    remake(true);
    EXPECT_EQ(status(true), 0);
    EXPECT_TRUE(console.contains("Tesk Security Mode......................: Production")) << console.toStdString();
    EXPECT_TRUE(console.contains(": Bios:N/A; LocalStorage:N/A; Deploy:Pending"));
}

} // namespace
