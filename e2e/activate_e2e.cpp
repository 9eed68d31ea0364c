// ACTIVATE and CLEARSTAGING of the built program against the simulator and the host fakes: the
// operator's answer on standard input, the states the controller gets, the host's reboot request,
// and the staging directory emptied or kept.
#include "agenthost.h"
#include "inprocesssimulator.h"

#include <QDateTime>

namespace {

using e2e::CAgentHost;
using e2e::CInProcessSimulator;
using e2e::CRun;
using e2e::kAppliance;
using e2e::kRoot;
using e2e::kSettings;
using e2e::kStaging;
using e2e::registerOnDemand;
using e2e::kRebootCommand;
using e2e::shown;

const QString kQuestion = QStringLiteral("Ready to activate need to reboot the server proceed with reboot?[yes/no]:");
// The host was booted this long ago; the saved boot time lies well after it.
const int kUptimeSeconds = 3600;

// The simulator runs in this process, so that a test can give it states the agent only reads and a task
// queue (answering in place of the default one) whose expanded read fails: update mode 1, where
// ACTIVATE is not in task-queue mode.
class Activate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        simulator.start();
        staging = host.hostPath(QLatin1String(kStaging));
        QDir().mkpath(staging);
        host.answerUptime(kUptimeSeconds);
        registerOnDemand(host, simulator);
        simulator.setMembers(
            kRoot, {{"LastBootUptime", QDateTime::currentDateTime().toString("yyyyMMddhhmmss").toStdString()}});
        simulator.setMembers(kSettings, {{"RequestStatus", "InstalledPendingReboot"}});
        simulator.failQueueRead();
    }

    CRun activate(const QByteArray &input, const QStringList &extra = {})
    {
        return host.runWithInput(QStringList{QStringLiteral("-activate")} + extra, input);
    }

    QList<QStringList> rebootCalls() const { return host.calls(QStringLiteral("esxcli"), kRebootCommand); }

    CAgentHost host;
    CInProcessSimulator simulator;
    QString staging;
};

TEST_F(Activate, AYesRebootsAfterActivatingIsWritten)
{
    host.answerReboot(0);
    const CRun run = activate("yes\n");
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    // The answer is not echoed: the notice follows the question on its line.
    EXPECT_TRUE(run.out.contains(kQuestion + QStringLiteral("System is going to be rebooted in 60 seconds\n")))
        << run.out.toStdString();
    EXPECT_TRUE(simulator.writtenStates().contains(QStringLiteral("Activating")))
        << simulator.writtenStates().join(',').toStdString();
    ASSERT_EQ(rebootCalls().size(), 1);
    EXPECT_EQ(rebootCalls().first(), kRebootCommand + QStringList({"-d", "60", "-r", "Rebooting this server"}));
}

TEST_F(Activate, ANoAbortsWithoutAReboot)
{
    host.answerReboot(0);
    const CRun run = activate("no\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains(kQuestion + QStringLiteral("Activate aborted\n"))) << run.out.toStdString();
    EXPECT_TRUE(rebootCalls().isEmpty());
    EXPECT_FALSE(simulator.writtenStates().contains(QStringLiteral("Activating")));
}

TEST_F(Activate, ForceAsksNothingAndReboots)
{
    host.answerReboot(0);
    const CRun run = activate(QByteArray(), {QStringLiteral("force")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(QStringLiteral("proceed with reboot?")));
    EXPECT_TRUE(shown(run, QStringLiteral("System is going to be rebooted in 60 seconds"))) << run.out.toStdString();
    EXPECT_EQ(rebootCalls().size(), 1);
}

TEST_F(Activate, ARefusedRebootIsReportedAsFailedActivation)
{
    host.answerReboot(1, "Host refused the reboot\n");
    const CRun run = activate("yes\n");
    EXPECT_EQ(run.status, 1) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(kQuestion + QStringLiteral("Reboot Failed\n"))) << run.out.toStdString();
    EXPECT_EQ(rebootCalls().size(), 1);
    EXPECT_EQ(simulator.writtenStates().mid(simulator.writtenStates().size() - 2),
              QStringList({QStringLiteral("Activating"), QStringLiteral("ActivateFailed")}));
    EXPECT_EQ(simulator.member(kSettings, "RequestStatus"), "ActivateFailed");
    EXPECT_EQ(simulator.member(kSettings, "MessageID"), "RebootError");
}

// In task-queue mode the appliance's request is copied in first, and no state is written.
TEST_F(Activate, TheAppliancesPendingRebootIsActivatedWithoutStates)
{
    simulator.queue().setStates({});
    Json::Value installState(Json::objectValue);
    installState["State"] = "InstalledPendingReboot";
    simulator.setMembers(kAppliance, {{"EnableTeskQueuedUpdates", true}, {"InstallState", installState}});
    simulator.setMembers(kSettings, {{"RequestStatus", "Idle"}});
    host.answerReboot(0);
    const CRun run = activate("yes\n");
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_GE(host.logIndex(QStringLiteral("vyn"), QStringLiteral("Mode of update is detected as 84.")), 0);
    EXPECT_EQ(simulator.member(kRoot, "OperationRequestor"), "NVMexar");
    EXPECT_EQ(simulator.member(kSettings, "RequestStatus"), "InstalledPendingReboot");
    EXPECT_FALSE(simulator.writtenStates().contains(QStringLiteral("Activating")))
        << simulator.writtenStates().join(',').toStdString();
    EXPECT_EQ(rebootCalls().size(), 1);
}

TEST_F(Activate, ClearStagingEmptiesTheDirectoryUnlessStaged)
{
    QDir(staging).mkpath(QStringLiteral("component/inner"));
    QFile(staging + QStringLiteral("/component/inner/package.rpm")).open(QIODevice::WriteOnly);
    QFile(staging + QStringLiteral("/report.xml")).open(QIODevice::WriteOnly);

    simulator.setMembers(kSettings, {{"RequestStatus", "Staged"}});
    CRun run = host.run({QStringLiteral("-clearstaging")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(shown(run, QStringLiteral("Current deploy status is Staged. Staging directory cannot be cleared in "
                                          "this state")))
        << run.out.toStdString();
    EXPECT_TRUE(QFile::exists(staging + QStringLiteral("/component/inner/package.rpm")));

    simulator.setMembers(kSettings, {{"RequestStatus", "Idle"}});
    run = host.run({QStringLiteral("-clearstaging")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_TRUE(shown(run, QStringLiteral("Cleared Staging directory"))) << run.out.toStdString();
    EXPECT_TRUE(QFileInfo(staging).isDir());
    EXPECT_TRUE(QDir(staging).isEmpty());
}

} // namespace
