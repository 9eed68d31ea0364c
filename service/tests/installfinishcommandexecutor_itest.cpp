// DEPLOYFINISH against the simulator: the post-installation initialisation, the branches of the run,
// the wait for the update manager's install on the test clock, and the agent's own update result.
#include "deploy_itest_support.h"
#include "installcommandexecutor_itest_support.h"

#include "app/nvtoolsapplication.h"
#include "deploy/installfinishcommandexecutor.h"
#include "hintent/cnvtoolssysteminventoryns.h"
#include "rest/zepadapter.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace installtest;

// These are paths as on the host; writeHostFile and hostExists put the test root in front of them.
// The first two files are imported and then removed, and without the third the initialisation
// fails.
const QString kBackupFile = QStringLiteral("/usr/local/vyn/vyn_cfg_bkp.dat");
const QString kUserFile = QStringLiteral("/usr/local/vyn/vyn_cfg.dat");
const QString kMarker = QStringLiteral("/usr/local/vyn/vyn_recovery.dat");
const QString kOldStaging = QStringLiteral("/opt/nv/nvvyn/stagingdirectory");
const char kPackage[] = "vyn-4.8.0.vib";
// 6 * 3600 * 1000 milliseconds, the limit of the wait for the update manager.
const qint64 kSixHoursMs = 21600000;

// The time moves only by what was slept, and the hook sees each new time; a step of the wall
// clock (offsetMs) leaves the elapsed time alone.
class CPollClock : public CClock
{
public:
    // The object registers itself as the clock in use. As a member of FinishTest it is built after
    // the InstallTest part and so takes the place of a clock registered there. The destructor
    // clears the pointer, so nothing is left pointing at a dead object.
    CPollClock() { CClock::setInstance(this); }
    ~CPollClock() override { CClock::setInstance(nullptr); }
    QDateTime now() const override { return QDateTime(QDate(2024, 5, 1), QTime(10, 0)).addMSecs(offsetMs); }
    qint64 monotonicMilliseconds() const override { return sleptMs; }
    void sleepMilliseconds(int milliseconds) override
    {
        // Both times move before the hook is called, so the hook sees the time that the sleeping
        // code will see next.
        offsetMs += milliseconds;
        sleptMs += milliseconds;
        // A sleep of another length moves the clock but not pollTimeMs, which keeps that count
        // exact: three polls of 10000 ms are 300 slices and give 30000, however many retries lie
        // between them.
        if (milliseconds == kSliceMs)
            pollTimeMs += milliseconds;
        // This is also called after a retry, with pollTimeMs unchanged, and again for the slices
        // past a threshold. A hook therefore has to bear being called when its condition already
        // held before.
        if (hook)
            hook(pollTimeMs);
    }

    // The event processing sleeps of the wait in slices of this length; others are retries.
    static constexpr int kSliceMs = 100;
    qint64 offsetMs = 0;
    qint64 sleptMs = 0;
    qint64 pollTimeMs = 0;
    std::function<void(qint64)> hook;
};

// A child process that lives until the test ends it, reaped at once. It runs a program of its own,
// so that it holds none of the test's lock files.
class CChild
{
public:
    // fork() returns in both processes: the parent keeps the pid of the child, and the child finds
    // 0 and becomes the sleep program. _exit() is reached only if execl() fails, and keeps the
    // child from going on with the test as a second copy of it.
    CChild() : pid(::fork())
    {
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "3600", static_cast<char *>(nullptr));
            ::_exit(127);
        }
    }
    ~CChild() { end(); }
    // A copy would hold the same pid and signal it again after the first owner had reaped the
    // process.
    CChild(const CChild &) = delete;
    CChild &operator=(const CChild &) = delete;
    // Kills the child and waits for it. Without the wait it would remain as a zombie, whose pid
    // still exists, and a check by pid could take it for a running process. It may be called
    // repeatedly, as the hooks and the destructor do.
    void end()
    {
        // After a failed fork() the pid is -1, and kill() with -1 would signal every process the
        // user may signal. A pid already reaped can belong to another process by now, hence the
        // test of ended.
        if (pid <= 0 || ended)
            return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ended = true;
    }

    const pid_t pid;
    bool ended = false;
};

// Adds the executor under test to InstallTest. prepareFinish comes first, then installedBefore or
// storeInventory, which need the metadata and the pages it sets up, and runFinish last, which also
// captures the output for shown().
class FinishTest : public InstallTest
{
protected:
    void SetUp() override
    {
        InstallTest::SetUp();
        prepareFinish();
    }
    void TearDown() override
    {
        // The executor holds plain pointers to the metadata, the adapter and zep, so it goes
        // before the base class tears down. prepareFinish drops it before prepare() for the same
        // reason.
        finish.reset();
        InstallTest::TearDown();
    }

    // The root and Settings with these members, fresh steps and a new executor.
    void prepareFinish(const Json::Value &rootMembers = Json::Value(),
                       const Json::Value &settingsMembers = Json::Value(),
                       bool importConfiguration = false, const QString &returnCode = QStringLiteral("1"))
    {
        finish.reset();
        prepare(rootMembers, settingsMembers);
        // New steps start with a run count of zero, so a row can compare runs with 0 or 1 without
        // regard to the rows before it. The deploy step answers 34, the registration 0.
        registerProvider = QSharedPointer<CScriptedStep>::create(0);
        deployStep = QSharedPointer<CScriptedStep>::create(34);
        makeFinish(importConfiguration, returnCode);
    }
    // Without finishAdapter the fixture's own adapter is used. One that is passed in stays with
    // the caller and has to live as long as the executor is run.
    CInstallFinishCommandExecutor &makeFinish(bool importConfiguration, const QString &returnCode,
                                              CZEPAdapter *finishAdapter = nullptr)
    {
        finish = std::make_unique<CInstallFinishCommandExecutor>(
            false, false, metadata.get(), finishAdapter ? finishAdapter : adapter.get(), zep.get(), reboot,
            registerStep, verify, registerProvider, deployStep, returnCode, importConfiguration);
        return *finish;
    }
    // console is replaced with each call, so checks on the output have to stand between the run
    // they belong to and the next one.
    int runFinish(const std::function<int()> &action)
    {
        int result = -1;
        console = QString::fromLocal8Bit(standardOutputOf([&] { result = action(); }));
        return result;
    }
    int runFinish()
    {
        return runFinish([this] { return finish->execute(); });
    }
    // Creates the folder if needed and replaces an existing file. If the file cannot be opened,
    // ASSERT_TRUE leaves just this function; the failure is recorded, but the calling test goes
    // on.
    void writeHostFile(const QString &path, const QByteArray &text) const
    {
        root.make(QFileInfo(path).path());
        QFile file(root.path() + path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    bool hostExists(const QString &path) const { return QFileInfo::exists(root.path() + path); }
    // The update manager's install ran before the agent restarted: its results are left behind.
    void installedBefore(const QJsonObject &deploy, bool debranded = true)
    {
        CKdpImageOptions options;
        options.debranded = debranded;
        stageUpdateManager(options);
        scenario(QJsonObject{{"version", "8.8.0"}, {"deploy", deploy}});
        // The install records its own process; the one waited for stays the test's stand-in.
        const int waitedFor = metadata->getInteger(QStringLiteral("NVVYN"), QStringLiteral("NVKOLPID"));
        CNVKOLAdapter(staging, staging, metadata.get(), false, debranded).install();
        metadata->setInteger(QStringLiteral("NVVYN"), QStringLiteral("NVKOLPID"), waitedFor);
    }
    // The inventory with the agent's own entry between two others, alike in the record and on the
    // controller.
    static Json::Value inventoryWithAgent(const char *installedVersion = "4.7.0")
    {
        Json::Value inventory(Json::objectValue);
        const char *const entries[][3] = {
            {"a.kpak", "1.0", "1.1"}, {kPackage, installedVersion, "4.8.0"}, {"b.kpak", "", "2.0"}};
        for (const auto &entry : entries) {
            Json::Value component;
            component["ComponentFileName"] = entry[0];
            component["InstalledVersion"] = entry[1];
            component["VersionInBaseline"] = entry[2];
            component["PreviousInstalledVersion"] = "";
            component["DeploymentResult"] = "";
            inventory["ComponentInventory"].append(component);
        }
        return inventory;
    }
    // The scripted refusals left over answered by requests of the test's own.
    void drainScripts()
    {
        // Refusals not used up by one case would otherwise meet the requests of the next. The
        // requests stop at the first 200, and the bound of 20 ends the loop even if none comes.
        for (int i = 0; i < 20 && serve("PUT", kInventory, "{}").status != 200; ++i) {
        }
    }
    void storeInventory(const Json::Value &inventory)
    {
        writeRecord(kSystemInventory, inventory);
        seed(kInventory, inventory);
    }

    CPollClock pollClock;
    deploytest::CAuditTrail audit;
    QSharedPointer<CScriptedStep> registerProvider, deployStep;
    std::unique_ptr<CInstallFinishCommandExecutor> finish;
};

// ---- the post-installation initialisation ----

TEST_F(FinishTest, ImportKeepsWhatFailedAndLeavesTheMarkerToTheEndOfTheRun)
{
    // The values index texts below, so the enumerators and the texts have to keep the same order.
    enum File { Absent, Imports, Fails };
    const QByteArray texts[] = {QByteArray(), "# settings\n", "x\n"}; // a value before any keyword fails
    for (File backup : {Absent, Imports, Fails}) {
        for (File user : {Absent, Imports, Fails}) {
            for (bool marker : {true, false}) {
                SCOPED_TRACE(
                    QStringLiteral("backup %1 user %2 marker %3").arg(backup).arg(user).arg(marker).toStdString());
                prepareFinish(Json::Value(), members({{"RequestStatus", "Idle"}}), true);
                // Files outlast prepareFinish, and a failed import leaves its file in place, so
                // each of the 3 * 3 * 2 = 18 combinations starts by removing all three.
                for (const QString &path : {kBackupFile, kUserFile, kMarker})
                    QFile::remove(root.path() + path);
                if (backup != Absent)
                    writeHostFile(kBackupFile, texts[backup]);
                if (user != Absent)
                    writeHostFile(kUserFile, texts[user]);
                if (marker)
                    writeHostFile(kMarker, QByteArray());
                // An absent file is no failure: with the marker and neither file the answer is 1.
                // A failure of one file does not stop the other: if the backup fails and the user
                // file imports, the backup stays, the user file goes and the answer is 0.
                const bool answer = marker && backup != Fails && user != Fails;
                EXPECT_EQ(runFinish([this] { return int(finish->importPostInstallConfiguration()); }), int(answer));
                EXPECT_EQ(hostExists(kBackupFile), backup == Fails);
                EXPECT_EQ(hostExists(kUserFile), user == Fails);
                // The marker stays even after a success, because execute() is what removes it, as
                // the next test checks. The provider is registered whatever became of the imports.
                EXPECT_EQ(hostExists(kMarker), marker);
                EXPECT_EQ(registerProvider->runs, 1);
            }
        }
    }
    EXPECT_TRUE(logged(CLogger::Info, "Performing the initialization related to installation"));
    EXPECT_TRUE(logged(CLogger::Info, "Importing backup config"));
    EXPECT_TRUE(logged(CLogger::Info, "Importing user config"));
    EXPECT_TRUE(logged(CLogger::Info, "Backup config file successfully deleted after import"));
    EXPECT_TRUE(logged(CLogger::Info, "User config file successfully deleted after import"));
}

TEST_F(FinishTest, AFailedInitialisationEndsTheRunBeforeTheRequestState)
{
    prepareFinish(Json::Value(), members({{"RequestStatus", "Installing"}}), true);
    EXPECT_EQ(runFinish(), 1) << "no marker";
    // The result 1 alone would not prove an early end, since a wait with an invalid pid returns 1
    // as well. That neither line about the pid is in the log shows that the Installing state was
    // not acted on.
    EXPECT_FALSE(logged(CLogger::Info, "Check for KOL PID 0"));
    EXPECT_FALSE(log->contains(CLogger::Error, "Invalid KOL pid found"));

    writeHostFile(kMarker, QByteArray());
    prepareFinish(Json::Value(), members({{"RequestStatus", "Activated"}}), true);
    EXPECT_EQ(runFinish(), 0) << "both files absent, the marker removed, the state looked at";
    EXPECT_FALSE(hostExists(kMarker));
    EXPECT_TRUE(logged(CLogger::Info, "Recovery file successfully deleted after initialisation"));
}

TEST_F(FinishTest, AutoStageIsAppliedAgainOnlyOverRedfishWhenTheServiceIsDisabled)
{
    struct Row
    {
        bool redfish;
        const char *mode;
        const char *serviceState;
        bool set;
    };
    // The mode is set again if three things hold: Redfish, autostage and a disabled service. The
    // last three rows break one of them each.
    const Row rows[] = {
        {true, "autostage", "disabled", true},
        {true, "AutoStage", "Running", false},
        {true, "ondemand", "Disabled", false},
        {false, "autostage", "Disabled", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.mode) + " " + r.serviceState + (r.redfish ? "" : " no redfish"));
        prepareFinish(members({{"Mode", r.mode}, {"ServiceState", r.serviceState}}),
                      members({{"RequestStatus", "Idle"}}));
        // An adapter without Redfish. It ends with this pass while the executor keeps a pointer to
        // it, so the executor must not be run after the pass.
        CZEPAdapter plain(QString(), false, false);
        makeFinish(true, "1", r.redfish ? adapter.get() : &plain);
        audit.records.clear();
        // The log still holds the lines of earlier rows, so the row is judged by the increase.
        const int sets = log->messagesOf(CLogger::Info).filter("command object is created successfully").size();
        runFinish([this] { return int(finish->importPostInstallConfiguration()); });
        EXPECT_EQ(log->messagesOf(CLogger::Info).filter("command object is created successfully").size() - sets,
                  r.set ? 1 : 0);
        const QString record =
            QStringLiteral("Current Mode is %1 current service state  is %2 \n").arg(r.mode, r.serviceState);
        // The audit record goes with Redfish alone: it is written even in the rows where the mode
        // is not set again.
        EXPECT_EQ(audit.records.contains(record), r.redfish);
    }
    EXPECT_TRUE(logged(CLogger::Info, "Mode is offline or system is not Mk10 or above"));
}

// ---- the branches of the run ----

TEST_F(FinishTest, RequestStateSelfUpdateAndModeDecide)
{
    struct Row
    {
        const char *state;
        const char *selfUpdateStatus;
        const char *mode;
        const char *occurredVia;
        int result;
        bool deployed;
        bool waited;
        bool selfUpdateRecorded;
    };
    // Installing leads to the wait, which ends with 1 here because no pid is set. Staged or
    // Scheduled with a self-update in progress first records that update and then deploys, if the
    // mode is on demand or the earlier stage came about by one of the two on-demand ways. The 34
    // of the deploy step is not passed on: those rows return 1 too. Activated and Idle return 0
    // and change nothing.
    const Row rows[] = {
        {"Installing", "", "ondemand", "", 1, false, true, false},
        {"Staged", "inprogress", "OnDemand", "", 1, true, false, true},
        {"Scheduled", "InProgress", "autodeploy", "DeployedInOnDemandTeskQueuedMode", 1, true, false, true},
        {"staged", "InProgress", "autodeploy", "deployedinondemandmode", 1, true, false, true},
        {"Staged", "InProgress", "autodeploy", "DeployedInAutoMode", 1, false, false, true},
        {"Staged", "Completed", "ondemand", "", 1, false, false, false},
        {"Activated", "InProgress", "ondemand", "", 0, false, false, false},
        {"Idle", "", "ondemand", "", 0, false, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.state) + " " + r.selfUpdateStatus + " " + r.mode + " " + r.occurredVia);
        prepareFinish(members({{"SelfUpdateStatus", r.selfUpdateStatus}, {"Mode", r.mode}, {"VYNCompName", kPackage}}),
                      members({{"RequestStatus", r.state}, {"InstallOrStageOccurredViaMode", r.occurredVia}}));
        storeInventory(inventoryWithAgent());
        // The local record holds 2024.10.0, so finding 2025.1.0 there after the run proves that
        // the controller's data was copied over. The rows that neither wait nor record a
        // self-update must leave the old value.
        Json::Value controllerSettings = settingsNow();
        controllerSettings["UriBaselineVersion"] = "2025.1.0"; // on the controller only
        seed(kSettings, controllerSettings);
        const int waits = log->messagesOf(CLogger::Error).count("Invalid KOL pid found");
        const int exits = log->messagesOf(CLogger::Info).count("Mode is not ondemand; so exiting");

        EXPECT_EQ(runFinish(), r.result);
        EXPECT_EQ(deployStep->runs, r.deployed ? 1 : 0);
        EXPECT_EQ(log->messagesOf(CLogger::Error).count("Invalid KOL pid found") - waits, r.waited ? 1 : 0);
        EXPECT_EQ(log->messagesOf(CLogger::Info).count("Mode is not ondemand; so exiting") - exits,
                  r.selfUpdateRecorded && !r.deployed ? 1 : 0);
        EXPECT_EQ(rootNow()["SelfUpdateStatus"].asString(), r.selfUpdateRecorded ? "Completed" : r.selfUpdateStatus);
        EXPECT_EQ(inventoryNow()["ComponentInventory"][1]["DeploymentResult"].asString(),
                  r.selfUpdateRecorded ? "Success" : "");
        EXPECT_EQ(record(kVYNSettingsData)["UriBaselineVersion"].asString(),
                  r.waited || r.selfUpdateRecorded ? "2025.1.0" : "2024.10.0")
            << "the local records synchronised first";
    }
}

TEST_F(FinishTest, AQueuedUpdateInProgressRunsTheQueuedUpdateWithTheReturnCode)
{
    // The direct call gives the result to compare with. The queue and the request are then set up
    // afresh, so that execute() starts from the same point; the two creation lines in the log are
    // one for each way in.
    queue->setStates({"InProgress"});
    prepareFinish(Json::Value(), members({{"RequestStatus", "Installing"}}), false, QStringLiteral("7"));
    const int direct = runFinish(
        [this] { return runTeskQueuedUpdate(true, metadata.get(), adapter.get(), zep.get(), false, "7"); });
    queue->setStates({"InProgress"});
    prepareFinish(Json::Value(), members({{"RequestStatus", "Installing"}}), false, QStringLiteral("7"));
    EXPECT_EQ(runFinish(), direct);
    EXPECT_TRUE(logged(CLogger::Info, "update mode is detected as : 88"));
    EXPECT_EQ(log->messagesOf(CLogger::Info).count("teskqueuedupdate object creation successful"), 2);
    EXPECT_FALSE(log->contains(CLogger::Error, "Invalid KOL pid found")) << "the request state is not looked at";
}

// ---- the wait for the update manager ----

TEST_F(FinishTest, AnInvalidPidEndsTheWaitAndStillResetsTheFlags)
{
    for (int pid : {0, -1}) {
        SCOPED_TRACE(pid);
        // IsSelfUpdate starts as true and the pid of the second pass is -1, so the false and the 0
        // found afterwards must have been written by the run.
        prepareFinish(members({{"NVKOLPID", pid}, {"IsSelfUpdate", true}}), members({{"RequestStatus", "Installing"}}));
        EXPECT_EQ(runFinish(), 1);
        EXPECT_TRUE(shown("Invalid KOL pid found"));
        EXPECT_FALSE(rootNow()["IsSelfUpdate"].asBool());
        EXPECT_EQ(rootNow()["NVKOLPID"].asInt(), 0);
    }
}

TEST_F(FinishTest, TheWaitEndsWithTheProcessThenActivatesWhatItInstalled)
{
    struct Row
    {
        int polls; // -1: ended before the first check
        int exit;
        const char *state;
        int result;
    };
    // A poll takes 10000 ms and prints one dot, so the second row ends the process at 30000 and
    // expects three dots. With -1 the process is gone before the first check: no progress line and
    // no time polled. Exit 1 leaves a pending reboot and exit 0 activates, and both return 34.
    const Row rows[] = {{-1, 1, "InstalledPendingReboot", 34}, {3, 1, "InstalledPendingReboot", 34},
                        {1, 0, "Activated", 34}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.polls);
        CChild child;
        if (r.polls < 0)
            child.end();
        prepareFinish(members({{"NVKOLPID", int(child.pid)}}), members({{"RequestStatus", "Installing"}}));
        installedBefore(QJsonObject{{"exit", r.exit}});
        pollClock.pollTimeMs = 0;
        // The process is killed from within the last slice of its final poll, so the check right
        // after that poll finds it gone.
        pollClock.hook = [&](qint64 now) {
            if (now >= qint64(r.polls) * 10000)
                child.end();
        };
        EXPECT_EQ(runFinish(), r.result);
        // The hook refers to child and r, which end with this pass, so it must not stay in the
        // clock.
        pollClock.hook = nullptr;
        const QString dots = r.polls > 0 ? QString(r.polls, QLatin1Char('.')) : QString();
        EXPECT_EQ(console.startsWith("Deployment in progress..." + dots), r.polls >= 0) << console.toStdString();
        // Together with the line above this pins the number of dots: as many as there were polls,
        // and not one more.
        EXPECT_FALSE(console.startsWith("Deployment in progress..." + dots + ".")) << console.toStdString();
        EXPECT_EQ(console.contains("Deployment in progress..."), r.polls >= 0);
        // qMax turns the -1 of a process already gone into zero polls.
        EXPECT_EQ(pollClock.pollTimeMs, qint64(qMax(r.polls, 0)) * 10000);
        EXPECT_EQ(stateNow(), r.state);
        EXPECT_EQ(reboot->runs, 0) << "no reboot after this deploy";
        EXPECT_EQ(rootNow()["NVKOLPID"].asInt(), 0);
    }
    EXPECT_TRUE(logged(CLogger::Info, "KOL process finished"));
    EXPECT_TRUE(logged(CLogger::Info, "Waiting for KOL to exit"));
}

TEST_F(FinishTest, AProcessAliveForSixHoursTimesOut)
{
    for (bool debranded : {true, false}) {
        SCOPED_TRACE(debranded);
        // pollTimeMs adds up over the passes, so without this the second would end at twelve
        // hours.
        pollClock.pollTimeMs = 0;
        // Pid 1 counts as alive whoever runs the test.
        prepareFinish(members({{"NVKOLPID", 1}}), members({{"RequestStatus", "Installing"}}));
        // The branding is known to the finish run through the staged image alone, and it decides
        // between 103 and 48.
        CKdpImageOptions options;
        options.debranded = debranded;
        stageUpdateManager(options);
        EXPECT_EQ(runFinish(), debranded ? 103 : 48);
        EXPECT_EQ(pollClock.pollTimeMs, kSixHoursMs);
        EXPECT_TRUE(console.contains("KOL process is still running after 6 hour; timeout happened"));
        EXPECT_EQ(stateNow(), "InstallFailed");
        EXPECT_EQ(rootNow()["NVKOLPID"].asInt(), 0);
    }
}

// The six hours are the time waited: a step of the wall clock after the first poll neither ends the
// wait of a running install nor stretches it.
TEST_F(FinishTest, AWallClockStepNeitherEndsNorStretchesTheWait)
{
    const qint64 hourMs = 3600000;
    struct Row
    {
        qint64 stepMs;
        bool ends; // the process ends after three polls, else it outlives the limit
        int result;
        qint64 polledMs;
        const char *state;
    };
    // Seven hours forward is past the limit, so a wait measured by the wall clock would end after
    // the first poll; here it goes on until the process ends at 30000. Ten hours back would
    // stretch such a wait to sixteen hours; here it still times out after six.
    const Row rows[] = {{7 * hourMs, true, 34, 30000, "InstalledPendingReboot"},
                        {-10 * hourMs, false, 103, kSixHoursMs, "InstallFailed"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.stepMs);
        CChild child;
        prepareFinish(members({{"NVKOLPID", int(child.pid)}}), members({{"RequestStatus", "Installing"}}));
        installedBefore(QJsonObject{{"exit", 1}});
        pollClock.pollTimeMs = 0;
        bool stepped = false;
        pollClock.hook = [&](qint64 polled) {
            // The hook is called again for the slices that follow, so without stepped the clock
            // would jump every 100 ms. Just offsetMs is changed; sleptMs, which the monotonic time
            // is read from, goes on evenly.
            if (!stepped && polled >= 10000) {
                pollClock.offsetMs += r.stepMs;
                stepped = true;
            }
            if (r.ends && polled >= 30000)
                child.end();
        };
        EXPECT_EQ(runFinish(), r.result);
        pollClock.hook = nullptr;
        EXPECT_EQ(pollClock.pollTimeMs, r.polledMs);
        EXPECT_EQ(stateNow(), r.state);
    }
}

TEST_F(FinishTest, LogsAreGatheredAfterASelfUpdateWaitWhenAskedFor)
{
    struct Row
    {
        bool selfUpdate;
        bool saveLogs;
    };
    for (const Row &r : {Row{true, true}, Row{true, false}, Row{false, true}}) {
        SCOPED_TRACE(std::to_string(r.selfUpdate) + std::to_string(r.saveLogs));
        // A pid of 0 ends the wait at once, leaving the steps after it to be seen. Logs need both
        // flags, yet IsSelfUpdate is false at the end of each row, so the run has to look at the
        // flag before it resets it.
        prepareFinish(members({{"IsSelfUpdate", r.selfUpdate}, {"NVKOLPID", 0}}),
                      members({{"RequestStatus", "Installing"}, {"SaveLogs", r.saveLogs}}));
        stageUpdateManager();
        runFinish();
        const QList<QJsonObject> gathered = kol->records(QStringLiteral("gatherlogs.sh"));
        EXPECT_EQ(gathered.size(), r.selfUpdate && r.saveLogs ? 1 : 0);
        EXPECT_FALSE(rootNow()["IsSelfUpdate"].asBool());
    }
}

TEST_F(FinishTest, TheOldStagingDirectoryLosesItsImmutableAttribute)
{
    struct Row
    {
        bool present;
        int exit;
        const char *line;
    };
    const Row rows[] = {{true, 0, "nvvyn staging directory lock successfully removed"},
                        {true, 1, "Could not remove nvvyn staging directory lock"},
                        {false, 0, "Old staging directory is not present"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        // The calls of chattr are compared as a whole list, so those of the row before must not be
        // in it.
        resetFakes();
        fakes->answer("chattr", {"*"}, "", r.exit);
        QDir(root.path() + kOldStaging).removeRecursively();
        if (r.present)
            root.make(kOldStaging);
        finish->removeStagingImmutableFlag();
        const QString directory = root.path() + kOldStaging;
        // With -R and -i chattr takes the immutable attribute from the directory and what is in
        // it. If the directory is absent, chattr must not be called at all; if chattr fails, that
        // shows in the logged line.
        const QList<QStringList> expected =
            r.present ? QList<QStringList>{{"-R", "-i", directory}} : QList<QStringList>();
        EXPECT_EQ(fakes->calls("chattr"), expected);
        EXPECT_TRUE(logged(CLogger::Info, r.line));
        if (r.present) {
            // The two spaces before the directory belong to the logged text, which is compared as
            // it is.
            const QString line =
                "Removing the lock created on nvvyn staging directory using chattr -R -i  " + directory;
            EXPECT_TRUE(logged(CLogger::Info, line));
        }
    }
}

// ---- the agent's own update ----

TEST_F(FinishTest, SelfUpdateResultByReturnCodeModeAndInventory)
{
    enum Inventory { Readable, Unreadable, WriteRefused };
    // The code is read as a number and only 1 is a success. "01" therefore succeeds, while "abc"
    // reads as 0 and fails just as "0" does.
    for (const char *code : {"1", "0", "abc", "01"}) {
        for (bool queued : {false, true}) {
            for (Inventory inventory : {Readable, Unreadable, WriteRefused}) {
                SCOPED_TRACE(
                    QStringLiteral("%1 queued %2 inventory %3").arg(code).arg(queued).arg(inventory).toStdString());
                queue->setStates(queued ? std::vector<std::string>{"InProgress"} : std::vector<std::string>{});
                prepareFinish(members({{"IsSelfUpdate", true}, {"SelfUpdateStatus", "InProgress"},
                                       {"VYNCompName", kPackage}}),
                              Json::Value(), false, QString::fromLatin1(code));
                storeInventory(inventoryWithAgent());
                // Just the local record is emptied, after storeInventory has filled both copies.
                // The controller keeps the full list, and the checks below find it unchanged
                // there.
                if (inventory == Unreadable)
                    writeRecord(kSystemInventory, Json::Value(Json::objectValue));
                if (inventory == WriteRefused)
                    service->script(script("PUT", 500, 10, kInventory));
                writeHostFile(kStagingDirectory + "/" + kPackage, "package");
                const int errors = log->messagesOf(CLogger::Error).size();

                runFinish([this] {
                    finish->updateSelfUpdateResult();
                    return 0;
                });

                // A queued update leaves the inventory alone, and one that cannot be read cannot
                // be changed. A refused write still counts as recorded, because the local record
                // has taken the result.
                const bool recorded = !queued && inventory != Unreadable;
                const bool success = QString(code).toInt() == 1;
                // After a refused write the controller still has the old entries, so the outcome
                // is looked for in the local record.
                const Json::Value written = inventory == WriteRefused ? record(kSystemInventory) : inventoryNow();
                const Json::Value &agent = written["ComponentInventory"][1];
                // For code 1 the entry goes from 4.7.0 to 4.8.0 and keeps 4.7.0 as the previous
                // version. For a failed update the installed version is emptied, the previous one
                // stays empty and the result is Failed.
                EXPECT_EQ(agent["InstalledVersion"].asString(), !recorded ? "4.7.0" : success ? "4.8.0" : "");
                EXPECT_EQ(agent["PreviousInstalledVersion"].asString(), recorded && success ? "4.7.0" : "");
                EXPECT_EQ(agent["DeploymentResult"].asString(), !recorded ? "" : success ? "Success" : "Failed");
                if (inventory != Unreadable) {
                    EXPECT_EQ(written["ComponentInventory"][0], inventoryWithAgent()["ComponentInventory"][0]);
                    EXPECT_EQ(written["ComponentInventory"][2], inventoryWithAgent()["ComponentInventory"][2]);
                }
                // The status becomes Completed and the package is removed in all 24 combinations,
                // even where the result could not be recorded.
                EXPECT_EQ(rootNow()["SelfUpdateStatus"].asString(), "Completed");
                EXPECT_EQ(rootNow()["IsSelfUpdate"].asBool(), queued) << "mode 88 leaves it";
                EXPECT_EQ(shown("Failed to update deploy results"), recorded && inventory == WriteRefused);
                // mid() leaves out the errors of earlier combinations, which are still in the log.
                const QStringList newErrors = log->messagesOf(CLogger::Error).mid(errors);
                EXPECT_EQ(newErrors.contains("Failed to read the System Inventory name space"),
                          !queued && inventory == Unreadable);
                EXPECT_FALSE(hostExists(kStagingDirectory + "/" + kPackage));
                if (inventory == WriteRefused)
                    drainScripts();
            }
        }
    }
    EXPECT_TRUE(logged(CLogger::Info, "VYN is in quarrin mode, not setting self-update flag to false"));
    EXPECT_TRUE(logged(CLogger::Info, "VYN installation failed"));
    EXPECT_TRUE(logged(CLogger::Error, "Failed to update the VYN deployment result in System Inventory namespace"));
}

TEST_F(FinishTest, TheAgentEntryWithoutAnInstalledVersionHadNone)
{
    prepareFinish(members({{"VYNCompName", kPackage}}));
    // The return code is "1" by default, so the update is recorded as a success. An empty
    // InstalledVersion is not carried over as it is: the previous version has to read
    // NotInstalled.
    storeInventory(inventoryWithAgent(""));
    runFinish([this] {
        finish->updateSelfUpdateResult();
        return 0;
    });
    EXPECT_EQ(inventoryNow()["ComponentInventory"][1]["PreviousInstalledVersion"].asString(), "NotInstalled");
    EXPECT_EQ(inventoryNow()["ComponentInventory"][1]["InstalledVersion"].asString(), "4.8.0");
}

TEST_F(FinishTest, OnlyAPlainPackageNameIsLookedForAndRemoved)
{
    // Joined to the staging directory, "" and "." name the directory itself and ".." its parent,
    // and the last two lead out of it or into a subfolder. Removing a file by such a name could
    // hit something other than the package, so each must give one error and remove nothing.
    const char *const names[] = {"", ".", "..", "../outside.vib", "sub/vyn.vib"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        prepareFinish(members({{"VYNCompName", name}}));
        storeInventory(inventoryWithAgent());
        writeHostFile("/opt/vyn/tmp/outside.vib", "keep");
        // This file exists under exactly the name in the last row, so its survival shows that the
        // name was turned down for its form and not because nothing was found.
        writeHostFile(kStagingDirectory + "/sub/vyn.vib", "keep");
        const int errors = log->messagesOf(CLogger::Error).size();
        runFinish([this] {
            finish->updateSelfUpdateResult();
            return 0;
        });
        EXPECT_TRUE(hostExists("/opt/vyn/tmp/outside.vib"));
        EXPECT_TRUE(hostExists(kStagingDirectory + "/sub/vyn.vib"));
        EXPECT_TRUE(QDir(staging).exists());
        EXPECT_EQ(log->messagesOf(CLogger::Error).mid(errors).filter("no plain file name").size(), 1);
        if (!*name) {
            EXPECT_EQ(inventoryNow()["ComponentInventory"], inventoryWithAgent()["ComponentInventory"])
                << "no entry changed, written back unchanged";
        }
    }
}

TEST_F(FinishTest, AnEmptyComponentListIsLeftAlone)
{
    prepareFinish(members({{"VYNCompName", kPackage}}));
    // This inventory is built here and not read from metadata, so it has no component list. The
    // call must report that and add no entry, even though it is told that the update succeeded.
    CNVToolsSystemInventoryNS inventory;
    finish->updateVYNStatus(inventory, true);
    bool ok = false;
    EXPECT_TRUE(inventory.getHIntentList("ComponentInventory", ok).isEmpty());
    EXPECT_TRUE(logged(CLogger::Error, "Component inventory is empty"));
}

} // namespace
