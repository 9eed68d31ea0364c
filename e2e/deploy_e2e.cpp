// DEPLOY and DEPLOYREBOOT of the built program against the simulator (update mode 1), the update
// manager's stand-in in the staging directory (staged by STAGE, or as a stage leaves it) and the
// host fakes: the states and results the controller gets, the results file in the working
// directory, the verification of an install without a reboot, the reboot request.
#include "additionalmessages.h"
#include "agenthost.h"
#include "inprocesssimulator.h"
#include "kdpimage.h"
#include "mounttable.h"

#include "ctrlsim/hostmedia.h"

#include <QDateTime>
#include <QJsonArray>

#include <csignal>

namespace {

using e2e::CAgentHost;
using e2e::CInProcessSimulator;
using e2e::CRun;
using e2e::kRoot;
using e2e::kSettings;
using e2e::kInventory;
using e2e::kProcessHeader;
using e2e::kStaging;
using e2e::registerOnDemand;
using e2e::kRebootCommand;
using e2e::shown;

const int kUptimeSeconds = 3600;
const QString kTimeFormat = QStringLiteral("yyyyMMddhhmmss");
const int kStageTimeoutMs = 240000;

// The simulator runs in this process, with a task queue whose expanded read fails: update mode 1,
// where DEPLOY takes the baseline image's path.
class Deploy : public ::testing::Test
{
protected:
    // The host's process list as ps shows it.
    explicit Deploy(const QByteArray &processes = QByteArray(kProcessHeader)) : m_processes(processes) {}
    void SetUp() override
    {
        simulator.start();
        host.answerProcesses(m_processes);
        host.answerUptime(kUptimeSeconds);
        host.answerReboot();
        registerOnDemand(host, simulator);
        simulator.setMembers(kSettings, {{"RequestStatus", "Staged"},
                                         {"UpdateSubOperationAllowed", "Deploy"},
                                         {"DirectDeploy", true},
                                         {"UriBaselineVersion", "2024.10.0"}});
        simulator.failQueueRead();
        m_savedDirectory = QDir::currentPath();
        work = host.hostPath(QStringLiteral("/work"));
        QDir().mkpath(work + QStringLiteral("/logs"));
        QDir::setCurrent(work);
    }
    void TearDown() override { QDir::setCurrent(m_savedDirectory); }

    // The update manager's stand-in (debranded) in the staging directory with one component,
    // answering the deploy and the verification so.
    void stageUpdateManager(const QJsonObject &deploy, const QJsonObject &verify = QJsonObject())
    {
        CKdpImageOptions options;
        options.components = {{"a.kpak"}};
        options.packageFolder = QFileInfo(QLatin1String(kStaging)).fileName();
        CKdpImage(QFileInfo(QLatin1String(kStaging)).path(), kdpTestKey(), options);
        kol.setScenario(QJsonObject{{"version", "8.8.0"}, {"deploy", deploy}, {"verify", verify}});
    }
    // The baseline image as virtual media that the host mounts, staged by the program with the
    // update manager answering that version, ready for the deploy.
    void stageFromVirtualMedia(const QString &version = QStringLiteral("8.8.0"))
    {
        simulator.setMembers(kSettings, {{"RequestStatus", "Pending"},
                                         {"OperationMode", "Online"},
                                         {"UpdateSubOperationAllowed", "Stage"},
                                         {"UriBaseline", "http://images.example/kdp/baseline.iso"},
                                         {"StageRetryCount", 0},
                                         {"SaveLogs", false},
                                         {"DirectDeploy", false},
                                         {"EnableTeskQueuedUpdates", false}});
        CKdpImageOptions options;
        options.components = {{"a.kpak", 2048, 1, true}, {"b.kpak", 1024, 1, false}};
        const CKdpImage image(QStringLiteral("/run/media/KDP"), kdpTestKey(), options);
        CMountTable table(host.hostPath(QStringLiteral("/mtab")));
        table.setLines({"/dev/sda1 on / type ext4 (rw,relatime)"});
        Json::Value media;
        media["device"] = "sr1";
        media["mountTable"] = table.path().toStdString();
        media["imageDir"] = host.hostPath(QStringLiteral("/run/media/KDP")).toStdString();
        ctrlsim::CHostMedia(media).attach(simulator.service());
        kol.setScenario(QJsonObject{{"version", version}});
        const CRun run = host.run({QStringLiteral("-stage")}, kStageTimeoutMs);
        ASSERT_EQ(run.status, 0) << run.out.toStdString();
        ASSERT_EQ(simulator.member(kSettings, "RequestStatus"), "Staged");
        simulator.setMembers(kSettings, {{"UpdateSubOperationAllowed", "Deploy"}});
    }
    // A deploy whose update manager asked for a reboot, run between the two times: the console, the
    // controller's state, inventory and saved boot time, and the results file with the full
    // inventory.
    void expectPendingReboot(const CRun &run, const QDateTime &before, const QDateTime &after)
    {
        EXPECT_EQ(run.status, 0) << run.out.toStdString();
        const QString results = work + QStringLiteral("/logs/vyn_deploy_results.txt");
        for (const QString &line : {QStringLiteral("Deploying using baseline 2024.10.0"),
                                    QStringLiteral("Deployment successful"), QStringLiteral("Reboot required"),
                                    QStringLiteral("For more details use vyn -status command or review ") + results})
            EXPECT_TRUE(shown(run, line)) << line.toStdString() << "\n" << run.out.toStdString();
        EXPECT_EQ(simulator.member(kSettings, "RequestStatus"), "InstalledPendingReboot");
        EXPECT_EQ(simulator.member(kSettings, "MessageID"), "Success");
        const Json::Value inventory = simulator.resource(kInventory);
        EXPECT_FALSE(inventory["DeployStartTime"].asString().empty()) << inventory.toStyledString();
        EXPECT_FALSE(inventory["DeployEndTime"].asString().empty());
        EXPECT_TRUE(inventory.isMember("TotalDeployTimeInSecs"));
        EXPECT_FALSE(inventory.isMember("FailedComponents"));
        // The boot time is the uptime back from the moment it was read (in whole seconds).
        const QDateTime saved =
            QDateTime::fromString(QString::fromStdString(simulator.member(kRoot, "LastBootUptime")), kTimeFormat);
        EXPECT_LE(saved.secsTo(before.addSecs(-kUptimeSeconds)), 1) << simulator.member(kRoot, "LastBootUptime");
        EXPECT_GE(saved.secsTo(after.addSecs(-kUptimeSeconds)), -1) << simulator.member(kRoot, "LastBootUptime");
        QFile file(results);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray report = file.readAll();
        EXPECT_TRUE(report.contains("Deploy:InstalledPendingReboot")) << report.toStdString();
        EXPECT_TRUE(report.contains("[ INVENTORY REPORT ]\n")) << report.toStdString();
        EXPECT_TRUE(report.contains("DeploymentResult")) << report.toStdString();
        EXPECT_TRUE(rebootCalls().isEmpty());
    }
    Json::Value resource(const char *path) { return simulator.resource(path); }
    QStringList additionalMessages() { return ::additionalMessages(resource(kSettings)); }
    QList<QStringList> rebootCalls() const { return host.calls(QStringLiteral("esxcli"), kRebootCommand); }

    CAgentHost host;
    CKolFake kol{host.root()};
    CInProcessSimulator simulator;
    QString work;

private:
    QByteArray m_processes;
    QString m_savedDirectory;
};

class DeployBesideARunningUpdateManager : public Deploy
{
protected:
    DeployBesideARunningUpdateManager()
        : Deploy(QByteArray(kProcessHeader) + " 4242 ?        00:00:01 kol_service_x64\n")
    {
    }
};

TEST_F(Deploy, ABaselineStagedByTheProgramInstallsAndWaitsForTheReboot)
{
    stageFromVirtualMedia();
    kol.setScenario(QJsonObject{{"version", "8.8.0"}, {"deploy", QJsonObject{{"exit", 1}}}});
    const QDateTime before = QDateTime::currentDateTime();
    const CRun run = host.run({QStringLiteral("-deploy")});
    expectPendingReboot(run, before, QDateTime::currentDateTime());
    // The stage's components with the install's results merged in.
    const Json::Value inventory = simulator.resource(kInventory);
    QStringList results;
    for (const Json::Value &component : inventory["ComponentInventory"])
        results << QString::fromStdString(component["ComponentFileName"].asString() + ":"
                                          + component["DeploymentResult"].asString());
    EXPECT_EQ(results, QStringList({"a.kpak:Success", "b.kpak:Success"}));
}

TEST_F(Deploy, AnInstallNeedingARebootThenTheRebootOnly)
{
    stageUpdateManager(QJsonObject{{"exit", 1}});
    const QDateTime before = QDateTime::currentDateTime();
    CRun run = host.run({QStringLiteral("-deploy")});
    expectPendingReboot(run, before, QDateTime::currentDateTime());

    // The host has been up for longer since, by more than the time between the runs: the boot time
    // has not moved, so only the reboot step runs, asking nothing.
    host.answerUptime(kUptimeSeconds + 24 * 3600);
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

// An install that needs no reboot: "Activating", the verification by the update manager, then its
// outcome.
struct CVerifiedCase
{
    const char *name;
    QJsonArray pending; // the components the verification finds not yet in effect
    int status;
    const char *state;
    const char *message;
};

void PrintTo(const CVerifiedCase &c, std::ostream *out)
{
    *out << c.name;
}

class DeployVerified : public Deploy, public ::testing::WithParamInterface<CVerifiedCase>
{
};

TEST_P(DeployVerified, TheVerificationDecidesTheActivation)
{
    const CVerifiedCase &c = GetParam();
    stageUpdateManager(QJsonObject{{"exit", 0}}, QJsonObject{{"exit", 0}, {"components", c.pending}});
    const CRun run = host.run({QStringLiteral("-deploy")});
    EXPECT_EQ(run.status, c.status) << run.out.toStdString();
    EXPECT_TRUE(shown(run, QStringLiteral("Deployment successful"))) << run.out.toStdString();
    EXPECT_FALSE(shown(run, QStringLiteral("Reboot required"))) << run.out.toStdString();
    const QJsonValue verifyInput(host.hostPath(kStaging) + "/verifyinputfile.txt");
    int verifications = 0;
    for (const QJsonObject &record : kol.records(QStringLiteral("kol_bin_x64")))
        verifications += record.value("args").toArray().contains(verifyInput);
    EXPECT_EQ(verifications, 1);
    // "Activating" first, the verification's outcome last.
    const QStringList states = simulator.writtenStates();
    const int activating = states.indexOf(QStringLiteral("Activating"));
    EXPECT_TRUE(activating >= 0 && activating < states.size() - 1) << states.join(',').toStdString();
    EXPECT_EQ(states.value(states.size() - 1), QLatin1String(c.state)) << states.join(',').toStdString();
    EXPECT_EQ(simulator.member(kSettings, "RequestStatus"), std::string(c.state));
    EXPECT_EQ(simulator.member(kSettings, "MessageID"), std::string(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, DeployVerified,
    ::testing::Values(CVerifiedCase{"Activated", QJsonArray(), 0, "Activated", "Success"},
                      CVerifiedCase{"ActivateFailed",
                                    QJsonArray{QJsonObject{{"filename", "a.kpak"}, {"name", "A"}, {"version", "2.0"}}},
                                    1, "ActivateFailed", "ActivationFailed"}),
    [](const ::testing::TestParamInfo<CVerifiedCase> &info) { return std::string(info.param.name); });

TEST_F(Deploy, FailedComponentsOnTheDebrandedImage)
{
    QJsonArray failed;
    for (const char *name : {"a.kpak", "b.kpak"})
        failed.append(QJsonObject{{"filename", name}, {"name", name}, {"success", false}});
    stageUpdateManager(QJsonObject{{"exit", 253}, {"components", failed}});
    const CRun run = host.run({QStringLiteral("-deploy")});
    EXPECT_EQ(run.status, 1) << run.out.toStdString();
    EXPECT_EQ(simulator.member(kSettings, "RequestStatus"), "InstallFailed");
    EXPECT_EQ(simulator.member(kSettings, "MessageID"), "KOLDeploymentFailed");
    EXPECT_TRUE(additionalMessages().contains("VYN.4.7.0.ComponentFailedToDeploy a.kpak,b.kpak"))
        << additionalMessages().join(',').toStdString();
}

// The staged update manager answers 7.3.0 only after the stage, which refuses it itself.
TEST_F(Deploy, AnUpdateManagerBelow74IsRefused)
{
    stageFromVirtualMedia();
    kol.setScenario(QJsonObject{{"version", "7.3.0"}, {"deploy", QJsonObject{{"exit", 0}}}});
    const CRun run = host.run({QStringLiteral("-deploy")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(shown(run, QStringLiteral("Version of KOL in the baseline ISO is lower than 7.4; Deploy Failed")))
        << run.out.toStdString();
    EXPECT_EQ(simulator.member(kSettings, "RequestStatus"), "InstallFailed");
    EXPECT_EQ(simulator.member(kSettings, "MessageID"), "NVKOLVersionMismatch");
}

// A deploy killed with its update manager while it installs: the update manager's id was recorded,
// a deploy beside the running one is refused by its lock, and the next command that the stuck state
// would refuse repairs it first.
TEST_F(Deploy, AKilledDeployIsRepairedBeforeTheNextCommand)
{
    stageUpdateManager(QJsonObject{{"hang", true}});
    QProcess deploy;
    deploy.start(host.program(), {QStringLiteral("-deploy")});
    ASSERT_TRUE(deploy.waitForStarted(-1));
    // The install's own record: the update manager run with its encrypted input file.
    const auto installProcess = [this] {
        for (const QJsonObject &record : kol.records(QStringLiteral("kol_bin_x64")))
            if (record.value("args").toArray().contains(QStringLiteral("-inputfileenc")))
                return record.value("pid").toInt();
        return 0;
    };
    ASSERT_TRUE(CAgentHost::waitFor(
        [&] { return installProcess() > 0 && resource(kRoot)["NVKOLPID"].asInt() > 0; }, 240000));
    const int updateManager = resource(kRoot)["NVKOLPID"].asInt();
    EXPECT_EQ(updateManager, installProcess());
    EXPECT_EQ(simulator.member(kSettings, "RequestStatus"), "Installing");

    const CRun beside = host.run({QStringLiteral("-deploy")});
    EXPECT_EQ(beside.status, 1);
    const QString refusal = QStringLiteral("A stage or deploy of VYN is already in progress. Deployment not allowed");
    EXPECT_TRUE(shown(beside, refusal)) << beside.out.toStdString();
    EXPECT_EQ(simulator.member(kSettings, "RequestStatus"), "Installing") << "the running deploy is no interruption";

    ::kill(pid_t(deploy.processId()), SIGKILL);
    deploy.waitForFinished(-1);
    ::kill(pid_t(updateManager), SIGKILL);
    const CRun clear = host.run({QStringLiteral("-clearstaging")});
    EXPECT_EQ(clear.status, 0) << clear.out.toStdString();
    EXPECT_TRUE(shown(clear, QStringLiteral("Cleared Staging directory"))) << clear.out.toStdString();
    EXPECT_EQ(simulator.member(kSettings, "RequestStatus"), "InstallFailed");
    EXPECT_EQ(simulator.member(kSettings, "MessageID"), "RecoveryDeployFailed");
}

// The controller names the staging directory: what no staging directory may be is refused with
// nothing removed; a directory the agent did not make loses only what the agent stages there.
TEST_F(Deploy, ClearStagingEmptiesOnlyAStagingDirectory)
{
    simulator.setMembers(kSettings, {{"RequestStatus", "Idle"}});
    host.writeFile(QStringLiteral("/home/admin/notes.txt"), "kept");
    for (const char *refused : {"/opt/vyn/vital", "/opt/vyn", ".", "/opt/vyn/tmp/stagingdirectory/../../vital"}) {
        SCOPED_TRACE(refused);
        const QStringList vital = QDir(host.hostPath(QStringLiteral("/opt/vyn/vital"))).entryList(QDir::Files);
        simulator.setMembers(kRoot, {{"StagingDirectory", refused}});
        const CRun run = host.run({QStringLiteral("-clearstaging")});
        EXPECT_EQ(run.status, 1) << run.out.toStdString();
        EXPECT_TRUE(shown(run, QStringLiteral("Clear staging: %1 is not a staging directory; nothing is removed")
                                   .arg(QLatin1String(refused))))
            << run.out.toStdString();
        EXPECT_EQ(QDir(host.hostPath(QStringLiteral("/opt/vyn/vital"))).entryList(QDir::Files), vital);
        EXPECT_TRUE(QFileInfo::exists(host.program()));
        EXPECT_EQ(host.fileBytes(QStringLiteral("/home/admin/notes.txt")), QByteArray("kept"));
    }

    const QString other = QStringLiteral("/srv/updates");
    const QStringList staged{"x64/kol_bin_x64", "db/BaselineDB.pdb", "a.zip", "b.vmexe", "c.rpm", "c.rpm.compsig",
                             "bp_baseline.xml", "deployinputfile.txt", "KOL_Combined_Report_1.xml",
                             "vynsystemreboot.log"};
    for (const QString &entry : staged)
        host.writeFile(other + "/" + entry);
    host.writeFile(other + QStringLiteral("/readme.txt"), "kept");
    simulator.setMembers(kRoot, {{"StagingDirectory", other.toStdString()}});
    CRun run = host.run({QStringLiteral("-clearstaging")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_EQ(QDir(host.hostPath(other)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{"readme.txt"});
    EXPECT_GE(host.logIndex(QStringLiteral("vyn"),
                            QStringLiteral("Clear staging: %1/readme.txt is kept").arg(host.hostPath(other))),
              0);

    host.writeFile(QString::fromLatin1(kStaging) + QStringLiteral("/anything.txt"));
    simulator.setMembers(kRoot, {{"StagingDirectory", kStaging}});
    run = host.run({QStringLiteral("-clearstaging")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_TRUE(QDir(host.hostPath(kStaging)).isEmpty()) << "the agent's own directory is emptied whole";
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
    EXPECT_EQ(simulator.member(kSettings, "RequestStatus"), "Staged");
}

} // namespace
