// STATUS run by the program against the simulator: the staged report after the dispatcher's sync,
// silent or not; the server-settings summary from the records that run left; no secret in the logs.
#include "agenthost.h"

namespace {

using e2e::CAgentHost;
using e2e::CRun;
using e2e::kAppliance;
using e2e::kApplianceTasks;
using e2e::kInventory;
using e2e::kRoot;
using e2e::kSettings;

const QString kDateTime = QStringLiteral("/redfish/v1/Managers/1/DateTime");
const QString kSecret = QStringLiteral("secret");

QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

QString golden(const QString &name)
{
    QFile file(QDir::cleanPath(QStringLiteral(VYN_TEST_FIXTURES "/../../service/tests/fixtures/report/") + name
                               + QStringLiteral(".txt")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<no golden>");
}

class Status : public ::testing::Test
{
protected:
    void SetUp() override { host.startSimulator(scenario()); }
    virtual QByteArray scenario() const { return QByteArray(); }

    // A first run registers the agent and writes its tree; then the controller holds a staged request.
    void prepareStaged()
    {
        ASSERT_EQ(host.run({QStringLiteral("-status")}).status, 0);
        ASSERT_TRUE(host.patchResource(kRoot, object(R"({"OperationRequestor": "nvmexar", "Mode": "autodeploy",
            "PollingIntervalInMinutes": 5, "StagingDirectory": "/staging", "ServiceState": "Running"})")));
        ASSERT_TRUE(host.patchResource(kSettings, object(R"({"RequestStatus": "Staged",
            "UriBaseline": "http://admin:secret@repo/baseline.iso", "UriBaselineVersion": "2026.03.0",
            "InstallationOptions": {"Downgrade": true, "Rewrite": false, "FirmwareOnly": false, "SoftwareOnly": false},
            "OptionalComponents": {"QDA": false, "SNMP": false, "WBEM": false},
            "Schedule": {"DateTime": "2026-06-01T12:10:00+00:00", "ScheduleStatus": "WAITING", "Recurrence": 0,
                         "ScheduleType": "", "ScheduleOptions": ""},
            "EnableTeskQueuedUpdates": false, "OperationMode": "Online", "UpdateSubOperationAllowed": "Ignore",
            "DirectDeploy": false, "AdditionalMessageIDs": []})")));
        ASSERT_TRUE(host.patchResource(kInventory, object(R"({"HasFailedDependencies": false,
            "HasOmittedComponents": false, "RebootRequiredAfterDeploy": true, "ComponentCount": 4,
            "SoftwareAndDriverComponentCount": 2, "FirmwareComponentCount": 1, "ComponentInventory": [
              {"ComponentFileName": "tool.zip", "ComponentName": "Tool", "ComponentType": "Software",
               "DeploymentResult": "Pending", "InstalledVersion": "1.0", "PreviousInstalledVersion": "0.9",
               "RebootRequired": false, "VersionInBaseline": "1.1"},
              {"ComponentFileName": "nic.vib", "ComponentName": "NIC driver", "ComponentType": "DRIVER",
               "InstalledVersion": "3.0", "RebootRequired": true, "VersionInBaseline": ""},
              {"ComponentFileName": "ssd.fwpkg", "ComponentName": "SSD firmware", "ComponentType": "firmware",
               "InstalledVersion": "5", "RebootRequired": true, "VersionInBaseline": "6"},
              {"ComponentFileName": "bios.bin", "ComponentName": "System BIOS", "ComponentType": "BIOS",
               "InstalledVersion": "2.1", "RebootRequired": true, "VersionInBaseline": "2.2"}]})")));
        // The appliance agrees: the same request staged, the same schedule; it sends Downgrade and Rewrite.
        ASSERT_TRUE(host.patchResource(kAppliance, object(R"({"ApplianceUri": "https://mexar.example/",
            "InstallType": "FirmwareAndOSDrivers", "BaselineUri": "https://u:p@appliance/kdp.iso",
            "ForceInstall": false, "Downgrade": true, "Rewrite": false, "EnableTeskQueuedUpdates": false,
            "InstallState": {"State": "Staged"},
            "InstallSchedule": {"DateTime": "2026-06-01T12:10:00+00:00", "ScheduleOptions": ""}})")));
        ASSERT_TRUE(host.patchResource(kApplianceTasks, object(R"({"TaskSettings": []})")));
        ASSERT_TRUE(host.patchResource(kDateTime, object(R"({"DateTime": "2026-06-01T12:00:00+00:00"})")));
    }

    CAgentHost host;
};

// The record holds the default staging directory as a host path, as its readers expect: nothing is
// made at the host root put in front twice.
TEST_F(Status, AFirstRunKeepsTheDefaultStagingDirectoryAsAHostPath)
{
    ASSERT_EQ(host.run({QStringLiteral("-status")}).status, 0);
    EXPECT_EQ(host.record(QStringLiteral("CVYNData"))["StagingDirectory"].toString(), QLatin1String(e2e::kStaging));
    EXPECT_EQ(host.member(kRoot, QStringLiteral("StagingDirectory")), QLatin1String(e2e::kStaging));
    EXPECT_FALSE(QFileInfo::exists(host.hostPath(host.root())));
}

TEST_F(Status, TheStagedReportIsPrintedAfterTheSyncSilentOrNot)
{
    prepareStaged();
    for (const QStringList &arguments : {QStringList{"-status"}, QStringList{"-status", "--silent"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const CRun run = host.run(arguments);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, golden("staged_synced"));
    }
    EXPECT_GE(host.logIndex(QStringLiteral("vyn"), QStringLiteral("Mode of update is detected as 84.")), 0);
    for (const QString &file : QDir(host.hostPath(QStringLiteral("/opt/vyn/tmp"))).entryList({"*.log"}, QDir::Files)) {
        QFile log(host.hostPath(QStringLiteral("/opt/vyn/tmp/") + file));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        EXPECT_FALSE(text.contains(kSecret.toUtf8())) << file.toStdString();
        EXPECT_FALSE(text.contains("admin:")) << file.toStdString();
    }
}

TEST_F(Status, TheServerSettingsSummaryReadsTheRecordsAnEarlierRunLeft)
{
    prepareStaged();
    ASSERT_EQ(host.run({QStringLiteral("-status")}).status, 0);
    CRun run = host.run({QStringLiteral("-status"), QStringLiteral("serversettings")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, golden("summary_production"));

    ASSERT_TRUE(host.patchResource(kAppliance, object(R"({"InstallState": {"State": "Activated"}})")));
    ASSERT_EQ(host.run({QStringLiteral("-status")}).status, 0);
    run = host.run({QStringLiteral("-status"), QStringLiteral("serversettings")});
    EXPECT_EQ(run.status, 1) << run.out.toStdString();
    EXPECT_GE(host.logIndex(QStringLiteral("vyn"), QStringLiteral("Cannot proceed offline update wit Deploy: Activated")),
              0);
}

// One queued entry whose expanded read fails: update mode 1, the dispatcher syncs no appliance.
class StatusUnreadQueue : public Status
{
protected:
    QByteArray scenario() const override
    {
        return R"({"taskQueue": [{"Name": "NIC driver", "Filename": "nic-driver.zip", "Command": "ApplyUpdate",
                                   "State": "Pending"}],
                    "taskQueueFaults": {"expanded": 1000}})";
    }
};

TEST_F(StatusUnreadQueue, InUpdateModeOneTheStagedReportIsPrintedAsStored)
{
    prepareStaged();
    const CRun run = host.run({QStringLiteral("-status")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, golden("staged"));
    EXPECT_GE(host.logIndex(QStringLiteral("vyn"), QStringLiteral("Mode of update is detected as 1.")), 0);
}

} // namespace
