// The service steps run by the program against the simulator and the esxcli fake: a mode change
// that registers and starts the service, REGISTER in an on-demand mode, DEREGISTER for the
// installer, and a mode change on an ESXi 7.0.0 host.
#include "agenthost.h"

namespace {

using e2e::CAgentHost;
using e2e::CHostOptions;
using e2e::CRun;
using e2e::expectInOrder;
using e2e::kRoot;
using e2e::kStaging;

// Runs the service steps with esxcli and the service played by the host. The constructor takes
// options so that a derived fixture can choose another system version and keep the same SetUp().
class ServiceSteps : public ::testing::Test
{
protected:
    explicit ServiceSteps(const CHostOptions &options = CHostOptions()) : host(options) {}

    void SetUp() override
    {
        host.startSimulator();
        host.playService();
        // A first run registers the agent and writes its tree.
        ASSERT_EQ(host.run({QStringLiteral("-set"), QStringLiteral("savelogs=true")}).status, 0);
    }

    // Changes the mode on the controller only. The agent's local record keeps its old value until
    // a program run refreshes it, which matters to steps that read the record.
    void storeMode(const char *mode)
    {
        ASSERT_TRUE(host.patchResource(kRoot, {{QStringLiteral("Mode"), QLatin1String(mode)}}));
    }
    int daemonCalls(const char *action) const
    {
        return host.calls(QStringLiteral("esxcli"), {"daemon", "control", QLatin1String(action)}).size();
    }

    CAgentHost host;
};

TEST_F(ServiceSteps, AnAutomaticModeFromOnDemandRegistersAndStartsTheService)
{
    // The starting mode must be on-demand, since it is the change to an automatic mode that brings
    // the registration and start.
    storeMode("OnDemand");
    const CRun run = host.run({QStringLiteral("-set"), QStringLiteral("mode=autodeploy")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    expectInOrder(run.out, {QStringLiteral("Set Mode: autodeploy\n"), QStringLiteral("Service will be registered and started\n"),
                            QStringLiteral("Service already registered\n"),
                            QStringLiteral("VYN Service started successfully\n"),
                            QStringLiteral("Registration successful\n")});
    // The new mode has to arrive in both the controller's resource and the local record.
    EXPECT_EQ(host.member(kRoot, QStringLiteral("Mode")), QStringLiteral("autodeploy"));
    EXPECT_EQ(host.record(QStringLiteral("CVYNData")).value(QStringLiteral("Mode")).toString(), QStringLiteral("autodeploy"));
    // Counts the commands while the next line looks at the process, so neither a repeated start
    // nor a start without effect goes unnoticed.
    EXPECT_EQ(daemonCalls("start"), 1);
    EXPECT_TRUE(host.serviceRuns());
    EXPECT_TRUE(host.blackboxText().contains(QStringLiteral("VYN's mode of operation is changing from OnDemand to Automatic")));
}

TEST_F(ServiceSteps, RegisterInAnOnDemandModeLeavesTheServiceAloneAndMakesTheStagingFolder)
{
    // REGISTER reads the local records: a run that refreshes them from the controller comes first.
    ASSERT_TRUE(host.patchResource(kRoot, {{QStringLiteral("Mode"), QStringLiteral("ondemand")},
                                           {QStringLiteral("StagingDirectory"), kStaging}}));
    ASSERT_EQ(host.run({QStringLiteral("-set"), QStringLiteral("savelogs=false")}).status, 0);
    // Confirms the precondition: with an older mode in the record, the registration below would
    // test another case.
    ASSERT_EQ(host.record(QStringLiteral("CVYNData")).value(QStringLiteral("Mode")).toString(), QStringLiteral("ondemand"));
    // Earlier runs may have made the folder, so it is removed first; finding it afterwards then
    // proves that REGISTER created it.
    QDir(host.hostPath(kStaging)).removeRecursively();
    const CRun run = host.run({QStringLiteral("-register")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("Registration successful\n"))) << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(QStringLiteral("Service already registered")));
    EXPECT_TRUE(QFileInfo(host.hostPath(kStaging)).isDir());
    EXPECT_EQ(daemonCalls("start"), 0);
}

TEST_F(ServiceSteps, DeregisterForTheInstallerStopsTheServiceRemovesTheProviderAndTheLockFiles)
{
    ASSERT_TRUE(QProcess::startDetached(host.hostPath(QLatin1String(e2e::kServiceStandIn)), {}));
    // A detached start returns before the process is necessarily visible. Without this wait the
    // program could find no service to stop.
    ASSERT_TRUE(CAgentHost::waitFor([this] { return host.serviceRuns(); }, 60000));
    for (const char *lock : {"/opt/vyn/service.lock", "/opt/vyn/tmp/teskrest.lock"})
        host.writeFile(QLatin1String(lock));
    // The list must hold something beforehand, since the empty list expected at the end would
    // otherwise prove nothing.
    ASSERT_FALSE(host.resource(QStringLiteral("/redfish/v1/providers"))["Members"].toArray().isEmpty());

    const CRun run = host.run({QStringLiteral("-deregister"), QStringLiteral("-installer")}, 180000);
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    expectInOrder(run.out, {QStringLiteral("Service deregistration successful\n"),
                            QStringLiteral("Successfully removed VYN ZEP Provider\n")});
    EXPECT_FALSE(run.out.contains(QStringLiteral("VYN is not running as a service")));
    // One stop request is enough, and the next line checks that the process really ended.
    EXPECT_EQ(daemonCalls("stop"), 1);
    EXPECT_FALSE(host.serviceRuns());
    EXPECT_TRUE(host.resource(QStringLiteral("/redfish/v1/providers"))["Members"].toArray().isEmpty());
    for (const char *record : {"CVYNData", "CVYNSettingsData", "CSystemInventory"})
        EXPECT_FALSE(QFile::exists(host.hostPath(QStringLiteral("/opt/vyn/vital/%1.json").arg(QLatin1String(record)))))
            << record;
    // The two lock files fare differently: the service's lock goes, while teskrest.lock under tmp
    // is expected to stay.
    EXPECT_FALSE(QFile::exists(host.hostPath(QStringLiteral("/opt/vyn/service.lock"))));
    EXPECT_TRUE(QFile::exists(host.hostPath(QStringLiteral("/opt/vyn/tmp/teskrest.lock"))));
}

CHostOptions esxi700()
{
    CHostOptions options;
    options.osVersion = QStringLiteral("7.0.0");
    return options;
}

// Passes the other version through the base constructor and inherits SetUp(), so simulator, played
// service and first run are the same as in the base fixture.
class ServiceStepsOnEsxi700 : public ServiceSteps
{
protected:
    ServiceStepsOnEsxi700() : ServiceSteps(esxi700()) {}
};

TEST_F(ServiceStepsOnEsxi700, AnAutomaticModeRecordsTheServiceRunningWithoutAnEsxcliCall)
{
    storeMode("OnDemand");
    // The setup may already have called esxcli, so the test compares with this count and not with
    // zero. It covers every esxcli command, not just the daemon ones.
    const int calls = host.fakes().calls(QStringLiteral("esxcli")).size();
    const CRun run = host.run({QStringLiteral("-set"), QStringLiteral("mode=autodeploy")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(QStringLiteral("Set Mode: autodeploy\n"))) << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(QStringLiteral("Service will be registered")));
    QThread::msleep(500); // esxcli would run detached
    EXPECT_EQ(host.fakes().calls(QStringLiteral("esxcli")).size(), calls);
    // The controller is still told that the service runs, although esxcli was not asked to start
    // it.
    EXPECT_EQ(host.member(kRoot, QStringLiteral("ServiceState")), QStringLiteral("Running"));
}

} // namespace
