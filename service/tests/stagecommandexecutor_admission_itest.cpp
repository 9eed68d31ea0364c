// The STAGE command up to its start: the task-queue short cut, the admission test over the
// environment, the request state, a running update manager and the mode, and the audit log flushed
// whatever the run's end.
#include "stagecommandexecutor_itest_support.h"

using namespace stagetest;

namespace {

// Runs the STAGE command against fakes and checks how far it gets, by its result code, the lines
// it shows, the log and the settings left behind. Task-queue mode ends the run once the staging
// directory has been cleared. Otherwise environment, request state, a running update manager and
// the mode decide whether the run is admitted. Admitted runs go on to the mount and fail there
// with 40 or 43, so in these tests such a code means that admission passed.
const char kStagingStarted[] = "Staging in progress...";

using Admission = StageTest;

TEST_F(Admission, EnvironmentRequestStateUpdateManagerAndModeDecide)
{
    enum Level { None, Info, Error };
    struct Case
    {
        bool offlineEnvironment;
        const char *operationMode;
        const char *requestStatus;
        bool updateManagerRuns;
        const char *mode;
        const char *subOperation;
        const char *refusal; // "" admitted
        Level level;
        int result;
    };
    const char *const wrongOffline = "Mode is recognised as Offline, but the Environment is Online. Command will not proceed";
    const char *const wrongOnline = "Mode is recognised as Online but Environment is Offline. Command will not proceed";
    const char *const running = "An instance of KOL is already running. Staging not allowed";
    // Letter case of the operation mode does not count: offline in an offline environment is
    // admitted, OFFLINE in an online one is refused. OnDemand with Deploy is refused without a
    // text, while AutoStage with Deploy and OnDemand with StageDeploy pass. In the last row two
    // reasons meet: the text names the request state, but the result is 50, that of the running
    // update manager.
    const Case cases[] = {
        {false, "Online", "staged", false, "ondemand", "Stage", "", None, 1},
        {false, "Online", "Pending", false, "ondemand", "Ignore", "", None, 1},
        {false, "Online", "SCHEDULED", false, "ondemand", "Stage", "", None, 1},
        {false, "Online", "Staging", false, "ondemand", "Stage", "Current deploy status is Staging. Staging not allowed", Info, 15},
        {false, "Online", "Installing", false, "ondemand", "Stage", "Current deploy status is Installing. Staging not allowed", Info, 15},
        {false, "Online", "Idle", false, "ondemand", "Stage", "Current deploy status is Idle. Staging not allowed", Info, 15},
        {false, "Online", "Pending", false, "AutoStage", "Deploy", "", None, 1},
        {false, "Online", "Pending", false, "OnDemand", "StageDeploy", "", None, 1},
        {false, "Online", "Pending", false, "OnDemand", "Deploy", "", None, 15},
        {true, "offline", "Pending", false, "ondemand", "Stage", "", None, 1},
        {false, "OFFLINE", "Pending", false, "ondemand", "Stage", wrongOffline, Error, 15},
        {true, "Online", "Pending", false, "ondemand", "Stage", wrongOnline, Error, 15},
        {false, "Online", "Pending", true, "ondemand", "Stage", running, Info, 50},
        {false, "Online", "Idle", true, "ondemand", "Stage", "Current deploy status is Idle. Staging not allowed", Info, 50},
    };
    // Puts the log collector in place so that its calls are recorded; they are counted below as a
    // sign that a run went past admission.
    installGatherLogs(programDirectory());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.operationMode) + " " + c.requestStatus + " " + c.mode + " " + c.subOperation
                     + (c.offlineEnvironment ? " offline" : " online") + (c.updateManagerRuns ? " running" : ""));
        resetFakes(c.updateManagerRuns);
        prepare(members({{"Mode", c.mode}}), members({{"OperationMode", c.operationMode},
                                                      {"RequestStatus", c.requestStatus},
                                                      {"UpdateSubOperationAllowed", c.subOperation}}));
        makeExecutor(false, c.offlineEnvironment, false);
        const int collections = kol->records("gatherlogs.sh").size();
        // 1 marks an admitted run, which ends at the mount here: no image is inserted.
        const bool admitted = c.result == 1;
        // Asked before run(), which must then come to the same decision.
        EXPECT_EQ(executor->isCommandAllowed(), admitted);
        EXPECT_EQ(run(), admitted ? (c.offlineEnvironment ? 43 : 40) : c.result);
        EXPECT_EQ(shown().contains(kStagingStarted), admitted) << console.toStdString();
        EXPECT_EQ(kol->records("gatherlogs.sh").size(), collections + (admitted ? 1 : 0)) << "the end of a run";
        if (!admitted) {
            EXPECT_EQ(settingsNow()["RequestStatus"], c.requestStatus) << "the state stays";
            EXPECT_EQ(step->runs, 0);
        }
        if (*c.refusal) {
            EXPECT_TRUE(shown().contains(QLatin1String(c.refusal))) << console.toStdString();
            EXPECT_TRUE(logged(c.level == Error ? CLogger::Error : CLogger::Info, QLatin1String(c.refusal)));
        }
        if (c.result == 50) {
            EXPECT_EQ(additionalIds(), std::vector<std::string>{idOf("KolRunningInstanceFound")});
        }
        // With no text to look for, the message id in the settings is what tells why the run was
        // held back.
        if (c.result == 15 && !*c.refusal) {
            EXPECT_EQ(settingsNow()["MessageID"], "WaitingForUpdateManagerInstruction");
        }
        if (c.offlineEnvironment && admitted) {
            EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Stage Command, Mode is recognised as Offline")));
        }
    }
}

TEST_F(Admission, ARunningUpdateManagerThatCannotBeReportedGives1)
{
    resetFakes(true);
    prepare(members({{"OperationRequestor", "NVMexar"}}));
    // Makes the service answer GET with 500, so the running instance cannot be reported and 1
    // replaces the 50 of the table. Here 1 is what run() gives, not the table's mark for an
    // admitted run.
    service->script(script("GET", 500, 10, kAppliance));
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(shown().contains("An instance of KOL is already running. Staging not allowed"));
}

TEST_F(Admission, TaskQueueModeOnlyClearsTheStagingDirectory)
{
    // 0 is a cleared directory, 1 and 7 are failures; a failure adds a line in front and leaves
    // the result as it is.
    for (int cleared : {0, 1, 7}) {
        SCOPED_TRACE(cleared);
        // Staging is a request state that ordinary admission refuses with 15, so the result 1
        // shows that admission does not decide here.
        prepare(Json::Value(), members({{"RequestStatus", "Staging"}, {"MessageID", "StagedInAutoMode"}}));
        step->result = cleared;
        makeExecutor(false, false, true);
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(step->runs, 1);
        QStringList expected{"Tesk queued updates mode is enabled, staging operation is not required"};
        if (cleared != 0)
            expected.prepend("Failed to clear staging directory");
        EXPECT_EQ(shown(), expected);
        EXPECT_EQ(settingsNow()["RequestStatus"], "Staging") << "no state written";
        EXPECT_EQ(settingsNow()["MessageID"], "StagedInAutoMode");
    }
}

TEST_F(Admission, EveryRunFlushesTheAuditLog)
{
    struct Case
    {
        const char *name;
        bool taskQueue;
        const char *requestStatus;
        const char *lastLine;
    };
    const Case cases[] = {
        {"task queue", true, "Pending", "Tesk queued updates mode is enabled, staging operation is not required"},
        {"refused", false, "Idle", "Current deploy status is Idle. Staging not allowed"},
        {"admitted", false, "Pending", "ISO Mounting failed; Staging Failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        prepare(Json::Value(), members({{"RequestStatus", c.requestStatus}}));
        makeExecutor(false, false, c.taskQueue);
        // A pending audit entry, too small to be sent by itself.
        VYN_LOG(CLogger::Warn, QStringLiteral("pending audit entry"));
        // Taken after the entry was logged, so that only what is handed over during run() raises
        // the count.
        const int before = audit.count();
        run();
        // The last line proves which of the three ways out the run took, before the flush is
        // judged.
        EXPECT_EQ(shown().last(), c.lastLine);
        EXPECT_GT(audit.count(), before) << "the pending entry was handed over";
    }
}

} // namespace
