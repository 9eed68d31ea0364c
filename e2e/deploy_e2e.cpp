// DEPLOY and DEPLOYREBOOT of the built program against the simulator (update mode 1), the update
// manager's stand-in in the staging directory as a stage leaves it, and the host fakes: the states
// and results the controller gets, the results file in the working directory, the reboot request.
#include "agenthost.h"
#include "kdpimage.h"

#include "ctrlsim/embeddeddefault.h"
#include "ctrlsim/taskqueue.h"

#include <QDateTime>
#include <QJsonArray>

#include <map>
#include <memory>

namespace {

using e2e::CAgentHost;
using e2e::CRun;

const char kRoot[] = "/redfish/v1/systems/1/nvvyn";
const char kSettings[] = "/redfish/v1/systems/1/nvvyn/settings";
const char kInventory[] = "/redfish/v1/systems/1/nvvyn/systeminventory";
const char kStaging[] = "/opt/vyn/tmp/stagingdirectory";
const QStringList kRebootCommand{"system", "shutdown", "reboot"};
const int kUptimeSeconds = 3600;

// The simulator runs in this process, with a task queue whose expanded read fails: update mode 1,
// where DEPLOY takes the baseline image's path.
class Deploy : public ::testing::Test
{
protected:
    // The host's process list as ps shows it: the machine's own would show the update managers of
    // tests that run beside this one.
    explicit Deploy(const QByteArray &processes = QByteArray("  PID TTY          TIME CMD\n"))
        : m_processes(processes)
    {
    }
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(simulator->start(&error)) << error;
        host.fakes().answer(QStringLiteral("ps"), {}, m_processes);
        host.fakes().answer(QStringLiteral("ps"), {"*"}, QByteArray("UID          PID    PPID  C STIME TTY          TIME CMD\n"));
        host.fakes().answer(QStringLiteral("esxcli"), {"system", "stats", "uptime", "get"},
                            QByteArray::number(qint64(kUptimeSeconds) * 1000000));
        host.fakes().answer(QStringLiteral("esxcli"), kRebootCommand + QStringList{"*"}, QByteArray());
        // A first command registers the agent's tree with the controller.
        ASSERT_EQ(host.run({QStringLiteral("-clearstaging")}).status, 0);
        setMembers(kRoot, {{"OperationRequestor", "OS Administrator"}, {"Mode", "ondemand"}, {"StagingDirectory", kStaging}});
        setMembers(kSettings, {{"RequestStatus", "Staged"},
                               {"UpdateSubOperationAllowed", "Deploy"},
                               {"DirectDeploy", true},
                               {"UriBaselineVersion", "2024.10.0"}});
        queue.setStates({"Pending"});
        queue.fail(true, {500, "", false, 100});
        m_savedDirectory = QDir::currentPath();
        work = host.hostPath(QStringLiteral("/work"));
        QDir().mkpath(work + QStringLiteral("/logs"));
        QDir::setCurrent(work);
    }
    void TearDown() override
    {
        QDir::setCurrent(m_savedDirectory);
        simulator.reset();
    }

    // The update manager's stand-in in the staging directory, answering the deploy so.
    void stageUpdateManager(const QJsonObject &deploy, const QString &version = QStringLiteral("8.8.0"),
                            bool debranded = true)
    {
        CKdpImageOptions options;
        options.debranded = debranded;
        options.packageFolder = QFileInfo(QLatin1String(kStaging)).fileName();
        CKdpImage(QFileInfo(QLatin1String(kStaging)).path(), kdpTestKey(), options);
        kol.setScenario(QJsonObject{{"version", version}, {"deploy", deploy}});
    }
    void setMembers(const char *path, const std::map<std::string, Json::Value> &members)
    {
        Json::Value body = simulator->service().resource(path);
        ASSERT_TRUE(body.isObject()) << path;
        for (const auto &member : members)
            body[member.first] = member.second;
        simulator->service().putResource(body);
    }
    Json::Value resource(const char *path) { return simulator->service().resource(path); }
    std::string member(const char *path, const char *name) { return resource(path)[name].asString(); }
    QStringList additionalMessages()
    {
        QStringList ids;
        const Json::Value settings = resource(kSettings);
        for (const Json::Value &entry : settings["AdditionalMessageIDs"]) {
            if (entry["MessageID"].asString().empty())
                continue;
            QStringList args;
            for (const Json::Value &arg : entry["MessageArgs"])
                args << QString::fromStdString(arg.asString());
            ids << QString::fromStdString(entry["MessageID"].asString())
                       + (args.isEmpty() ? QString() : " " + args.join('|'));
        }
        return ids;
    }
    QList<QStringList> rebootCalls()
    {
        QList<QStringList> found;
        for (const QStringList &call : host.fakes().calls(QStringLiteral("esxcli")))
            if (call.mid(0, 3) == kRebootCommand)
                found << call;
        return found;
    }
    static bool shown(const CRun &run, const QString &line) { return run.out.split(QLatin1Char('\n')).contains(line); }

    CAgentHost host;
    CKolFake kol{host.root()};
    std::unique_ptr<ctrlsim::CEmbeddedDefault> simulator = std::make_unique<ctrlsim::CEmbeddedDefault>();
    ctrlsim::CTaskQueue queue{simulator->service()};
    QString work;

private:
    QByteArray m_processes;
    QString m_savedDirectory;
};

class DeployBesideARunningUpdateManager : public Deploy
{
protected:
    DeployBesideARunningUpdateManager()
        : Deploy("  PID TTY          TIME CMD\n 4242 ?        00:00:01 kol_service_x64\n")
    {
    }
};

TEST_F(Deploy, AnInstallNeedingARebootThenTheRebootOnly)
{
    stageUpdateManager(QJsonObject{{"exit", 1}});
    const QDateTime before = QDateTime::currentDateTime();
    CRun run = host.run({QStringLiteral("-deploy")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    const QString results = work + QStringLiteral("/logs/vyn_deploy_results.txt");
    for (const QString &line : {QStringLiteral("Deploying using baseline 2024.10.0"), QStringLiteral("Deployment successful"),
                                QStringLiteral("Reboot required"),
                                QStringLiteral("For more details use vyn -status command or review ") + results})
        EXPECT_TRUE(shown(run, line)) << line.toStdString() << "\n" << run.out.toStdString();
    EXPECT_EQ(member(kSettings, "RequestStatus"), "InstalledPendingReboot");
    EXPECT_EQ(member(kSettings, "MessageID"), "Success");
    const Json::Value inventory = resource(kInventory);
    EXPECT_FALSE(inventory["DeployStartTime"].asString().empty()) << inventory.toStyledString();
    EXPECT_FALSE(inventory["DeployEndTime"].asString().empty());
    EXPECT_TRUE(inventory.isMember("TotalDeployTimeInSecs"));
    EXPECT_FALSE(inventory.isMember("FailedComponents"));
    const QDateTime saved = QDateTime::fromString(QString::fromStdString(member(kRoot, "LastBootUptime")),
                                                  QStringLiteral("yyyyMMddhhmmss"));
    EXPECT_LE(qAbs(saved.secsTo(before.addSecs(-kUptimeSeconds))), 60) << member(kRoot, "LastBootUptime");
    QFile file(results);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray report = file.readAll();
    EXPECT_TRUE(report.contains("Deploy:InstalledPendingReboot")) << report.toStdString();
    EXPECT_TRUE(rebootCalls().isEmpty());

    // The saved boot time is the host's still (a margin for the slow start of a run under the
    // sanitizers): only the reboot step runs, asking nothing.
    setMembers(kRoot, {{"LastBootUptime", QDateTime::currentDateTime()
                                              .addSecs(120 - kUptimeSeconds)
                                              .toString(QStringLiteral("yyyyMMddhhmmss"))
                                              .toStdString()}});
    const auto updateManagerRuns = [this] {
        return kol.records().size() - kol.records(QStringLiteral("gatherlogs.sh")).size();
    };
    const auto installs = updateManagerRuns();
    run = host.run({QStringLiteral("-deployreboot")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    ASSERT_EQ(rebootCalls().size(), 1);
    EXPECT_EQ(rebootCalls().first().mid(3, 2), QStringList({"-d", "60"}));
    EXPECT_FALSE(run.out.contains(QStringLiteral("proceed with reboot?")));
    EXPECT_EQ(updateManagerRuns(), installs) << "no update-manager run";
}

TEST_F(Deploy, FailedComponentsOnTheDebrandedImage)
{
    QJsonArray failed;
    for (const char *name : {"a.kpak", "b.kpak"})
        failed.append(QJsonObject{{"filename", name}, {"name", name}, {"success", false}});
    stageUpdateManager(QJsonObject{{"exit", 253}, {"components", failed}});
    const CRun run = host.run({QStringLiteral("-deploy")});
    EXPECT_EQ(run.status, 1) << run.out.toStdString();
    EXPECT_EQ(member(kSettings, "RequestStatus"), "InstallFailed");
    EXPECT_EQ(member(kSettings, "MessageID"), "KOLDeploymentFailed");
    EXPECT_TRUE(additionalMessages().contains("VYN.4.7.0.ComponentFailedToDeploy a.kpak,b.kpak"))
        << additionalMessages().join(',').toStdString();
}

TEST_F(Deploy, AnUpdateManagerBelow74IsRefused)
{
    stageUpdateManager(QJsonObject{{"exit", 0}}, QStringLiteral("7.3.0"));
    const CRun run = host.run({QStringLiteral("-deploy")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(shown(run, QStringLiteral("Version of KOL in the baseline ISO is lower than 7.4; Deploy Failed")))
        << run.out.toStdString();
    EXPECT_EQ(member(kSettings, "RequestStatus"), "InstallFailed");
    EXPECT_EQ(member(kSettings, "MessageID"), "NVKOLVersionMismatch");
}

TEST_F(DeployBesideARunningUpdateManager, TheDeployIsRefused)
{
    stageUpdateManager(QJsonObject{{"exit", 0}});
    const CRun run = host.run({QStringLiteral("-deploy")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(shown(run, QStringLiteral("An instance of KOL is already running. Deployment not allowed")))
        << run.out.toStdString();
    EXPECT_TRUE(additionalMessages().contains("VYN.4.7.0.KolRunningInstanceFound"))
        << additionalMessages().join(',').toStdString();
    EXPECT_EQ(member(kSettings, "RequestStatus"), "Staged");
}

} // namespace
