// DEPLOYFINISH and ISSELFUPDATE of the built program against the simulator and the fakes, as the
// installation of the agent runs them: the recovery marker, an install the update manager finished
// after the agent was replaced, the agent's own update with the deploy of the rest, the service's
// first run with the marker, and the self-update answer.
#include "agenthost.h"
#include "inprocesssimulator.h"
#include "kdpimage.h"

#include <QJsonArray>

#include <csignal>
#include <map>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using e2e::CAgentHost;
using e2e::CInProcessSimulator;
using e2e::CRun;
using e2e::kRoot;
using e2e::kSettings;
using e2e::kInventory;
using e2e::kStaging;
using e2e::registerOnDemand;
using e2e::shown;

const char kPackage[] = "vyn-4.8.0.vib";
// Both the finish command and the service's first run are expected to delete this file. The tests
// create it just before the run under test, so its absence afterwards shows that the run got
// through the recovery.
const QString kMarker = QStringLiteral("/usr/local/vyn/vyn_recovery.dat");

// The simulator runs in this process, with a task queue whose expanded read fails: update mode 1,
// where a deploy takes the baseline image's path.
class DeployFinish : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The simulator has to be up first, since the registration and the member writes further
        // down go to it.
        simulator.start();
        host.answerProcesses();
        host.answerUptime(3600);
        host.fakes().answer(QStringLiteral("esxcli"), {"*"}, QByteArray());
        registerOnDemand(host, simulator);
        // The starting point of a deploy: an update already staged, with the deploy as the
        // permitted step. Tests that need another state overwrite RequestStatus after this.
        simulator.setMembers(kSettings, {{"RequestStatus", "Staged"},
                                         {"UpdateSubOperationAllowed", "Deploy"},
                                         {"DirectDeploy", true},
                                         {"SaveLogs", false},
                                         {"UriBaselineVersion", "2024.10.0"}});
        simulator.failQueueRead();
        // The working directory belongs to the whole test process, so the old one is kept for
        // TearDown to put back. Programs started through QProcess inherit the new one.
        m_savedDirectory = QDir::currentPath();
        const QString work = host.hostPath(QStringLiteral("/work"));
        QDir().mkpath(work + QStringLiteral("/logs"));
        QDir::setCurrent(work);
    }
    void TearDown() override { QDir::setCurrent(m_savedDirectory); }

    // The update manager's stand-in in the staging directory, answering the deploy so.
    void stageUpdateManager(const QJsonObject &deploy)
    {
        CKdpImageOptions options;
        // The staging path is split in two so that the image's package folder is the staging
        // directory itself: for a path /x/y the folder is "y" and the image is built in /x.
        options.packageFolder = QFileInfo(QLatin1String(kStaging)).fileName();
        CKdpImage(QFileInfo(QLatin1String(kStaging)).path(), kdpTestKey(), options);
        kol.setScenario(QJsonObject{{"version", "8.8.0"}, {"deploy", deploy}});
    }
    // The members on the controller and in the agent's local record alike, as an installation of the
    // agent finds them: its provider registration writes the local records to the controller.
    void setEverywhere(const char *path, const QString &className, const std::map<std::string, Json::Value> &members)
    {
        // The controller is written first and then read back, so the local record gets each value
        // in the form the simulator serves it. The detour through JSON text is needed because
        // jsoncpp and Qt share no value type.
        simulator.setMembers(path, members);
        const QJsonObject body =
            QJsonDocument::fromJson(QByteArray::fromStdString(Json::FastWriter().write(simulator.resource(path))))
                .object();
        QJsonObject record;
        // Only the members passed in reach the local record; the rest of the resource that was
        // read back is left out.
        for (const auto &member : members)
            record[QString::fromStdString(member.first)] = body[QString::fromStdString(member.first)];
        host.setRecordMembers(className, record);
    }
    bool exists(const QString &path) const { return QFileInfo::exists(host.hostPath(path)); }
    int installRuns() const
    {
        // An install is recognised by its encrypted input file argument, so the fake's other
        // recorded runs are not counted.
        int runs = 0;
        for (const QJsonObject &call : kol.records())
            runs += call.value("args").toArray().contains(QStringLiteral("-inputfileenc")) ? 1 : 0;
        return runs;
    }
    // The id of a process that has ended and been reaped.
    static int endedProcessId()
    {
        // The child leaves through _exit, which skips the exit handlers and buffered output copied
        // from the test process. Without the waitpid it would stay a zombie and its id would still
        // belong to an existing process.
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return int(child);
    }

    // The order of these members matters: kol is built from host.root(), so host must be declared
    // before it, and it is also destroyed after it.
    CAgentHost host;
    CKolFake kol{host.root()};
    CInProcessSimulator simulator;

private:
    QString m_savedDirectory;
};

TEST_F(DeployFinish, AnInstallTheUpdateManagerFinishedIsActivated)
{
    // The agent's deploy started the update manager, whose install needs a reboot; then the agent was replaced.
    stageUpdateManager(QJsonObject{{"exit", 1}});
    // A complete deploy runs first so that the update manager's results are really there. The
    // state is then turned back to "Installing" with the id of an ended process, so the
    // "InstalledPendingReboot" expected below can only come from the finish.
    ASSERT_EQ(host.run({QStringLiteral("-deploy")}).status, 0);
    simulator.setMembers(kSettings, {{"RequestStatus", "Installing"}});
    simulator.setMembers(kRoot, {{"NVKOLPID", endedProcessId()}});
    host.writeFile(kMarker);

    const CRun run = host.run({QStringLiteral("-deployfinish"), QStringLiteral("vynreturncode=1")});
    EXPECT_EQ(run.status, 0) << run.out.toStdString();
    EXPECT_FALSE(exists(kMarker));
    EXPECT_GE(host.logIndex(QStringLiteral("vyn"), QStringLiteral("KOL process finished")), 0);
    EXPECT_EQ(simulator.member(kSettings, "RequestStatus"), "InstalledPendingReboot");
    EXPECT_EQ(simulator.resource(kRoot)["NVKOLPID"].asInt(), 0);
    // The progress line of a deploy must be absent: the finish takes over the existing result
    // instead of installing again.
    EXPECT_FALSE(run.out.contains(QStringLiteral("Deployment in progress..."))) << run.out.toStdString();
}

// A finish killed while it waits for the update manager keeps the marker, so that the next one
// finishes the install; while it runs, it holds the run lock and other commands are told to retry.
TEST_F(DeployFinish, AFinishKilledWhileItWaitsIsFinishedByTheNext)
{
    stageUpdateManager(QJsonObject{{"exit", 1}});
    ASSERT_EQ(host.run({QStringLiteral("-deploy")}).status, 0);
    // A sleeping process plays the update manager that is still installing. Its id goes into
    // NVKOLPID, which keeps the finish waiting for as long as the process lives.
    QProcess updateManager;
    updateManager.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    ASSERT_TRUE(updateManager.waitForStarted());
    setEverywhere(kSettings, QStringLiteral("CVYNSettingsData"), {{"RequestStatus", "Installing"}});
    setEverywhere(kRoot, QStringLiteral("CVYNData"), {{"NVKOLPID", int(updateManager.processId())}});
    host.writeFile(kMarker);

    QProcess finish;
    finish.start(host.program(), {QStringLiteral("-deployfinish"), QStringLiteral("vynreturncode=1")});
    ASSERT_TRUE(finish.waitForStarted(-1));
    const auto waitingLogged = [this] {
        return host.logIndex(QStringLiteral("vyn"), QStringLiteral("Waiting for KOL to exit")) >= 0;
    };
    // The result is kept and asserted only after both processes have been ended. A failing ASSERT
    // returns from the test at once and would skip that cleanup.
    const bool waiting = CAgentHost::waitFor(waitingLogged, 240000);
    // This has to run before the kill, while the finish still holds the run lock.
    const CRun other = host.run({QStringLiteral("-status")});
    ::kill(pid_t(finish.processId()), SIGKILL);
    finish.waitForFinished(-1);
    // Ended and reaped before the second finish, which then finds the recorded process gone and
    // need not wait.
    updateManager.kill();
    updateManager.waitForFinished();
    ASSERT_TRUE(waiting) << host.log(QStringLiteral("vyn")).toStdString();
    EXPECT_EQ(other.status, 1);
    EXPECT_TRUE(shown(other, QStringLiteral("VYN initialization is in progress, please retry the command later.")))
        << other.out.toStdString();
    EXPECT_TRUE(exists(kMarker)) << "the marker goes last";
    EXPECT_EQ(simulator.member(kSettings, "RequestStatus"), "Installing");

    const CRun again = host.run({QStringLiteral("-deployfinish"), QStringLiteral("vynreturncode=1")});
    EXPECT_EQ(again.status, 0) << again.out.toStdString();
    EXPECT_FALSE(exists(kMarker));
    EXPECT_EQ(simulator.member(kSettings, "RequestStatus"), "InstalledPendingReboot");
    EXPECT_EQ(simulator.resource(kRoot)["NVKOLPID"].asInt(), 0);
}

// The return code the installation of the agent's package gave, and what the agent's entry gets.
struct CSelfUpdateOutcome
{
    // returnCode is passed on the command line; installed and result are the InstalledVersion and
    // DeploymentResult expected in the agent's inventory entry. The result also names the test
    // case.
    const char *returnCode;
    const char *installed;
    const char *result;
};

class SelfUpdateFinish : public DeployFinish, public ::testing::WithParamInterface<CSelfUpdateOutcome>
{
};

TEST_P(SelfUpdateFinish, TheAgentsOwnUpdateIsRecordedAndTheRestDeployed)
{
    const CSelfUpdateOutcome &r = GetParam();
    stageUpdateManager(QJsonObject{{"exit", 0}});
    host.writeFile(QString::fromLatin1(kStaging) + "/" + kPackage);
    host.writeFile(kMarker);
    // The state in the middle of a self-update: the agent's own package is named in VYNCompName
    // and its status is still "InProgress".
    setEverywhere(kRoot, QStringLiteral("CVYNData"),
                  {{"OperationRequestor", "OS Administrator"}, {"Mode", "ondemand"}, {"StagingDirectory", kStaging},
                   {"IsSelfUpdate", true}, {"SelfUpdateStatus", "InProgress"}, {"VYNCompName", kPackage}});
    setEverywhere(kSettings, QStringLiteral("CVYNSettingsData"),
                  {{"RequestStatus", "Staged"}, {"UpdateSubOperationAllowed", "Deploy"}, {"DirectDeploy", true}});
    Json::Value components(Json::arrayValue);
    // The agent's package comes second, and the check after the run reads it back at index 1. Both
    // entries start at 4.7.0 with 4.8.0 in the baseline: return code 1 moves the agent's entry to
    // 4.8.0, return code 0 leaves its installed version empty.
    for (const char *file : {"a.kpak", kPackage}) {
        Json::Value component;
        component["ComponentFileName"] = file;
        component["InstalledVersion"] = "4.7.0";
        component["VersionInBaseline"] = "4.8.0";
        components.append(component);
    }
    setEverywhere(kInventory, QStringLiteral("CSystemInventory"), {{"ComponentInventory", components}});

    const CRun run = host.run({QStringLiteral("-deployfinish"), QStringLiteral("vynreturncode=") + r.returnCode});
    EXPECT_EQ(run.status, 1) << run.out.toStdString();
    EXPECT_FALSE(exists(kMarker));
    // "Completed" is expected for both return codes: it says that the self-update is over, while
    // success or failure is in the entry's DeploymentResult.
    EXPECT_EQ(simulator.member(kRoot, "SelfUpdateStatus"), "Completed");
    EXPECT_FALSE(simulator.resource(kRoot)["IsSelfUpdate"].asBool());
    EXPECT_FALSE(exists(QString::fromLatin1(kStaging) + "/" + kPackage));
    const Json::Value agent = simulator.resource(kInventory)["ComponentInventory"][1];
    EXPECT_EQ(agent["InstalledVersion"].asString(), r.installed) << simulator.resource(kInventory).toStyledString();
    EXPECT_EQ(agent["DeploymentResult"].asString(), r.result);
    // The fixture is new for each test and nothing was deployed before, so the single install
    // counted here was started by the finish.
    EXPECT_EQ(installRuns(), 1) << "the deploy of the rest";
    EXPECT_TRUE(shown(run, QStringLiteral("Deployment successful"))) << run.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(ReturnCodes, SelfUpdateFinish,
                         ::testing::Values(CSelfUpdateOutcome{"1", "4.8.0", "Success"},
                                           CSelfUpdateOutcome{"0", "", "Failed"}),
                         [](const ::testing::TestParamInfo<CSelfUpdateOutcome> &info) {
                             // GoogleTest needs unique alphanumeric suffixes, which "Success" and
                             // "Failed" are.
                             return std::string(info.param.result);
                         });

TEST_F(DeployFinish, WithoutTheMarkerTheRequestStateIsNotLookedAt)
{
    simulator.setMembers(kSettings, {{"RequestStatus", "Installing"}});
    const CRun run = host.run({QStringLiteral("-deployfinish"), QStringLiteral("vynreturncode=1")});
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(run.out.contains(QStringLiteral("Invalid KOL pid found"))) << run.out.toStdString();
    // A negative index means that the message is not in the log, so the run ended before it
    // detected the update mode.
    EXPECT_LT(host.logIndex(QStringLiteral("vyn"), QStringLiteral("update mode is detected as")), 0);
}

TEST_F(DeployFinish, TheServiceFinishesTheInitialisationInItsFirstRun)
{
    simulator.setMembers(kSettings, {{"RequestStatus", "Idle"}});
    host.writeFile(kMarker);
    QProcess service;
    // The service's output goes straight to the test's own, so no pipe has to be read while it
    // runs.
    service.setProcessChannelMode(QProcess::ForwardedChannels);
    service.start(host.program(), {QStringLiteral("/svc")});
    ASSERT_TRUE(service.waitForStarted(10000));
    const QString log = QStringLiteral("vynservice");
    // This message is the last of the four compared below, so once it appears the earlier ones can
    // be checked too.
    const bool ran = CAgentHost::waitFor(
        [&] { return host.logIndex(log, QStringLiteral("Mode of update is detected as")) >= 0; }, 120000);
    ::kill(pid_t(service.processId()), SIGTERM);
    // The service gets 15 seconds to end on SIGTERM and is killed after that, before any assertion
    // can leave the test with it still running.
    if (!service.waitForFinished(15000)) {
        service.kill();
        service.waitForFinished();
    }
    ASSERT_TRUE(ran) << host.log(log).toStdString();
    EXPECT_FALSE(exists(kMarker));
    const int recovery = host.logIndex(log, QStringLiteral("Performing recovery of initialisation"));
    const int removed = host.logIndex(log, QStringLiteral("Recovery file successfully deleted after initialisation"));
    const int provider = host.logIndex(log, QStringLiteral("The provider type from ZEP is"));
    // This first check anchors the chain: each later message must have a greater index than the
    // one before, so a missing one, with its negative index, fails as well.
    EXPECT_GE(recovery, 0);
    EXPECT_GT(removed, recovery);
    EXPECT_GT(provider, removed);
    EXPECT_GT(host.logIndex(log, QStringLiteral("Mode of update is detected as")), provider);
}

// The dispatcher drops "--silent": the answer is printed still.
TEST_F(DeployFinish, TheSelfUpdateAnswerIsPrintedAndTheStatusIsOne)
{
    struct Row
    {
        bool selfUpdate;
        QStringList arguments;
        const char *answer;
    };
    // The status is 1 for "yes" and "no" alike, so only the printed text tells the answers apart.
    // The flag is written for each row, so the second does not inherit the first one's value.
    for (const Row &r : {Row{true, {"-isselfupdate"}, "yes"}, Row{false, {"-isselfupdate", "--silent"}, "no"}}) {
        SCOPED_TRACE(r.answer);
        simulator.setMembers(kRoot, {{"IsSelfUpdate", r.selfUpdate}});
        const CRun run = host.run(r.arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(shown(run, QLatin1String(r.answer))) << run.out.toStdString();
    }
}

} // namespace
