// The deploy executor's gate: the environment against the operation mode, the request state, a
// running update manager, and the update mode with the appliance's sub-operation.
#include "installcommandexecutor_itest_support.h"

namespace {

using namespace installtest;

// Compared with a whole console line and also looked for in the log, so a change of wording has to
// be made in both outputs.
const char kOfflineOnline[] = "Mode is recognised as Offline, but the Environment is Online. Command will not proceed";
const char kOnlineOffline[] = "Mode is recognised as Online but Environment is Offline. Command will not proceed";

struct Row
{
    // Passed to the executor as its boot environment flag; with it set, the operation mode has to
    // be Offline.
    bool boot;
    // Lets a deploy go ahead from InstalledPendingReboot, but not from Idle.
    bool rebootAfterDeploy;
    const char *operationMode;
    const char *state;
    const char *mode;
    const char *subOperation;
    bool allowed;
    const char *shown;   // a console line, or empty
    const char *message; // Settings MessageID afterwards
};

// Refusals show in one of two ways. Those for environment or state print a console line and leave
// MessageID at Success; those for the update mode expect no console line and change MessageID. The
// spelling Offline is matched exactly, as offline passes in a running host, whereas staged is
// accepted as well as Staged. AutoStage refuses Deploy, and AutoDeploy lets Stage and Ignore
// through but waits on an empty sub-operation.
const Row kRows[] = {
    // The environment.
    {false, false, "Offline", "Staged", "ondemand", "Deploy", false, kOfflineOnline, "Success"},
    {false, false, "offline", "Staged", "ondemand", "Deploy", true, "", "Success"},
    {true, false, "Online", "Staged", "ondemand", "Deploy", false, kOnlineOffline, "Success"},
    {true, false, "Offline", "Staged", "ondemand", "Deploy", true, "", "Success"},
    // The request state.
    {false, false, "Online", "Pending", "ondemand", "Deploy", true, "", "Success"},
    {false, false, "Online", "staged", "ondemand", "Deploy", true, "", "Success"},
    {false, false, "Online", "Scheduled", "ondemand", "Deploy", true, "", "Success"},
    {false, false, "Online", "InstalledPendingReboot", "ondemand", "Deploy", false,
     "Current deploy status is InstalledPendingReboot. Deployment not allowed", "Success"},
    {false, true, "Online", "InstalledPendingReboot", "ondemand", "Deploy", true, "", "Success"},
    {false, true, "Online", "Idle", "ondemand", "Deploy", false, "Current deploy status is Idle. Deployment not allowed",
     "Success"},
    // The update mode and the appliance's sub-operation.
    {false, false, "Online", "Staged", "OnDemand", "", true, "", "Success"},
    {false, false, "Online", "Staged", "OnDemand", "Reboot", true, "", "Success"},
    {false, false, "Online", "Staged", "AutoStage", "Deploy", false, "", "HigherVYNModeIsNeeded"},
    {false, false, "Online", "Staged", "AutoStage", "Ignore", true, "", "Success"},
    {false, false, "Online", "Staged", "AutoDeploy", "Stage", true, "", "Success"},
    {false, false, "Online", "Staged", "AutoDeploy", "Ignore", true, "", "Success"},
    {false, false, "Online", "Staged", "AutoDeploy", "", false, "", "WaitingForUpdateManagerInstruction"},
    {false, false, "Online", "Staged", "AutoDeployReboot", "Reboot", false, "", "WaitingForUpdateManagerInstruction"},
};

TEST_F(InstallTest, GateByEnvironmentStateAndMode)
{
    for (const Row &row : kRows) {
        SCOPED_TRACE(std::string(row.operationMode) + " " + row.state + " " + row.mode + " '" + row.subOperation + "'"
                     + (row.boot ? " boot" : "") + (row.rebootAfterDeploy ? " reboot" : ""));
        // prepare() also makes new steps, so the run counts below belong to this row alone. Its
        // executor has both flags off, which is why another one is made with the row's flags.
        prepare(members({{"Mode", row.mode}, {"Verify", "autoVerify"}}),
                members({{"OperationMode", row.operationMode},
                         {"RequestStatus", row.state},
                         {"UpdateSubOperationAllowed", row.subOperation}}));
        makeExecutor(row.rebootAfterDeploy, row.boot);
        bool allowed = false;
        // The gate is asked directly first, with its output captured for shown().
        console = QString::fromLocal8Bit(standardOutputOf([&] { allowed = executor->isCommandAllowed(); }));
        EXPECT_EQ(allowed, row.allowed);
        if (*row.shown) {
            EXPECT_TRUE(shown(QLatin1String(row.shown))) << console.toStdString();
        }
        EXPECT_EQ(messageNow(), row.message);
        EXPECT_EQ(stateNow(), row.state) << "the state is never changed";
        // Verification is switched off only when the boot environment is also allowed to deploy;
        // the refused Online row with boot set keeps autoVerify.
        EXPECT_EQ(rootNow()["Verify"].asString(), row.boot && row.allowed ? "noVerify" : "autoVerify");
        // The same refusal through the whole command: a new executor returns 15 and neither the
        // stage nor the reboot step runs.
        if (!row.allowed) {
            makeExecutor(row.rebootAfterDeploy, row.boot);
            EXPECT_EQ(run(), 15);
            EXPECT_EQ(stage->runs + reboot->runs, 0);
        }
    }
    EXPECT_TRUE(logged(CLogger::Error, kOfflineOnline));
    // The newline is part of the logged message.
    EXPECT_TRUE(logged(CLogger::Info, "successfully set verify field to noverify\n"));
}

TEST_F(InstallTest, RunningUpdateManagerRefusesWithItsMessage)
{
    // Puts the update manager in the process list. The request from SetUp() is Online and Staged,
    // so nothing else stands in the way of the deploy.
    resetFakes(true);
    // A code of its own, unlike the 15 of the other refusals, and the one message sent carries the
    // same number.
    EXPECT_EQ(run(), 50);
    EXPECT_TRUE(shown("An instance of KOL is already running. Deployment not allowed")) << console.toStdString();
    EXPECT_EQ(messageIds(), QStringList{fullId(50)});
    EXPECT_EQ(stateNow(), "Staged");
    EXPECT_EQ(gatherRuns(), 0);
}

TEST_F(InstallTest, RefusalGathersNoLogs)
{
    stageUpdateManager();
    // Idle is refused here because prepare() makes the executor without reboot after deploy, and
    // it would be refused with it too.
    prepare(Json::Value(), members({{"SaveLogs", true}, {"RequestStatus", "Idle"}}));
    EXPECT_EQ(run(), 15);
    EXPECT_EQ(gatherRuns(), 0);
}

} // namespace
