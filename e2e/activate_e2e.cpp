// ACTIVATE and CLEARSTAGING of the built program against the simulator and the host fakes: the
// operator's answer on standard input, the states the controller gets, the host's reboot request,
// and the staging directory emptied or kept.
#include "agenthost.h"

#include "ctrlsim/embeddeddefault.h"
#include "ctrlsim/taskqueue.h"

#include <QDateTime>

#include <map>
#include <memory>

namespace {

using e2e::CAgentHost;
using e2e::CRun;
using e2e::kRoot;
using e2e::kSettings;
using e2e::kStaging;
using e2e::kRebootCommand;

const char kAppliance[] = "/redfish/v1/systems/1/nvserversettings/firmwaredriverbaselinesettings";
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
        std::string error;
        ASSERT_TRUE(simulator->start(&error)) << error;
        staging = host.hostPath(QLatin1String(kStaging));
        QDir().mkpath(staging);
        host.fakes().answer(QStringLiteral("esxcli"), {"system", "stats", "uptime", "get"},
                            QByteArray::number(qint64(kUptimeSeconds) * 1000000));
        // A first command registers the agent's tree with the controller.
        ASSERT_EQ(host.run({QStringLiteral("-clearstaging")}).status, 0);
        setMembers(kRoot, {{"OperationRequestor", "OS Administrator"},
                           {"Mode", "ondemand"},
                           {"StagingDirectory", kStaging},
                           {"LastBootUptime", QDateTime::currentDateTime().toString("yyyyMMddhhmmss").toStdString()}});
        setMembers(kSettings, {{"RequestStatus", "InstalledPendingReboot"}});
        queue.setStates({"Pending"});
        queue.fail(true, {500, "", false, 100});
    }
    // The simulator ends before the queue its service answers through.
    void TearDown() override { simulator.reset(); }

    CRun activate(const QByteArray &input, const QStringList &extra = {})
    {
        return host.runWithInput(QStringList{QStringLiteral("-activate")} + extra, input);
    }

    void setMembers(const char *path, const std::map<std::string, Json::Value> &members)
    {
        Json::Value body = simulator->service().resource(path);
        ASSERT_TRUE(body.isObject()) << path;
        for (const auto &member : members)
            body[member.first] = member.second;
        simulator->service().putResource(body);
    }
    std::string member(const char *path, const char *name)
    {
        return simulator->service().resource(path)[name].asString();
    }
    // The states the run wrote to the controller's settings, in order.
    QStringList writtenStates()
    {
        QStringList states;
        for (const ctrlsim::CHttpRequestSeen &request : simulator->service().requests()) {
            if (ctrlsim::CRedfishService::normalise(request.target) != kSettings
                || (request.method != "PATCH" && request.method != "PUT"))
                continue;
            const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
            if (body.contains(QStringLiteral("RequestStatus")))
                states << body.value(QStringLiteral("RequestStatus")).toString();
        }
        return states;
    }
    void answerReboot(int code, const QByteArray &out = QByteArray())
    {
        host.fakes().answer(QStringLiteral("esxcli"), kRebootCommand + QStringList{"*"}, out, code, out);
    }
    QList<QStringList> rebootCalls()
    {
        QList<QStringList> found;
        for (const QStringList &call : host.fakes().calls(QStringLiteral("esxcli")))
            if (call.mid(0, 3) == kRebootCommand)
                found << call;
        return found;
    }
    bool shown(const CRun &run, const QString &line) const
    {
        return run.out.split(QLatin1Char('\n')).contains(line);
    }

    CAgentHost host;
    std::unique_ptr<ctrlsim::CEmbeddedDefault> simulator = std::make_unique<ctrlsim::CEmbeddedDefault>();
    ctrlsim::CTaskQueue queue{simulator->service()};
    QString staging;
};

TEST_F(Activate, AYesRebootsAfterActivatingIsWritten)
{
    answerReboot(0);
    const CRun run = activate("yes\n");
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    // The answer is not echoed: the notice follows the question on its line.
    EXPECT_TRUE(run.out.contains(kQuestion + QStringLiteral("System is going to be rebooted in 60 seconds\n")))
        << run.out.toStdString();
    EXPECT_TRUE(writtenStates().contains(QStringLiteral("Activating"))) << writtenStates().join(',').toStdString();
    ASSERT_EQ(rebootCalls().size(), 1);
    EXPECT_EQ(rebootCalls().first(), kRebootCommand + QStringList({"-d", "60", "-r", "Rebooting this server"}));
}

TEST_F(Activate, ANoAbortsWithoutAReboot)
{
    answerReboot(0);
    const CRun run = activate("no\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.contains(kQuestion + QStringLiteral("Activate aborted\n"))) << run.out.toStdString();
    EXPECT_TRUE(rebootCalls().isEmpty());
    EXPECT_FALSE(writtenStates().contains(QStringLiteral("Activating")));
}

TEST_F(Activate, ForceAsksNothingAndReboots)
{
    answerReboot(0);
    const CRun run = activate(QByteArray(), {QStringLiteral("force")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(QStringLiteral("proceed with reboot?")));
    EXPECT_TRUE(shown(run, QStringLiteral("System is going to be rebooted in 60 seconds"))) << run.out.toStdString();
    EXPECT_EQ(rebootCalls().size(), 1);
}

TEST_F(Activate, ARefusedRebootIsReportedAsFailedActivation)
{
    answerReboot(1, "Host refused the reboot\n");
    const CRun run = activate("yes\n");
    EXPECT_EQ(run.status, 1) << run.out.toStdString();
    EXPECT_TRUE(run.out.contains(kQuestion + QStringLiteral("Reboot Failed\n"))) << run.out.toStdString();
    EXPECT_EQ(rebootCalls().size(), 1);
    EXPECT_EQ(writtenStates().mid(writtenStates().size() - 2),
              QStringList({QStringLiteral("Activating"), QStringLiteral("ActivateFailed")}));
    EXPECT_EQ(member(kSettings, "RequestStatus"), "ActivateFailed");
    EXPECT_EQ(member(kSettings, "MessageID"), "RebootError");
}

// In task-queue mode the appliance's request is copied in first, and no state is written.
TEST_F(Activate, TheAppliancesPendingRebootIsActivatedWithoutStates)
{
    queue.setStates({});
    Json::Value installState(Json::objectValue);
    installState["State"] = "InstalledPendingReboot";
    setMembers(kAppliance, {{"EnableTeskQueuedUpdates", true}, {"InstallState", installState}});
    setMembers(kSettings, {{"RequestStatus", "Idle"}});
    answerReboot(0);
    const CRun run = activate("yes\n");
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_GE(host.logIndex(QStringLiteral("vyn"), QStringLiteral("Mode of update is detected as 84.")), 0);
    EXPECT_EQ(member(kRoot, "OperationRequestor"), "NVMexar");
    EXPECT_EQ(member(kSettings, "RequestStatus"), "InstalledPendingReboot");
    EXPECT_FALSE(writtenStates().contains(QStringLiteral("Activating"))) << writtenStates().join(',').toStdString();
    EXPECT_EQ(rebootCalls().size(), 1);
}

TEST_F(Activate, ClearStagingEmptiesTheDirectoryUnlessStaged)
{
    QDir(staging).mkpath(QStringLiteral("component/inner"));
    QFile(staging + QStringLiteral("/component/inner/package.rpm")).open(QIODevice::WriteOnly);
    QFile(staging + QStringLiteral("/report.xml")).open(QIODevice::WriteOnly);

    setMembers(kSettings, {{"RequestStatus", "Staged"}});
    CRun run = host.run({QStringLiteral("-clearstaging")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(shown(run, QStringLiteral("Current deploy status is Staged. Staging directory cannot be cleared in "
                                          "this state")))
        << run.out.toStdString();
    EXPECT_TRUE(QFile::exists(staging + QStringLiteral("/component/inner/package.rpm")));

    setMembers(kSettings, {{"RequestStatus", "Idle"}});
    run = host.run({QStringLiteral("-clearstaging")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_TRUE(shown(run, QStringLiteral("Cleared Staging directory"))) << run.out.toStdString();
    EXPECT_TRUE(QFileInfo(staging).isDir());
    EXPECT_TRUE(QDir(staging).isEmpty());
}

} // namespace
