// The older auto-mode state machine, which the tick does not use, against the simulator: the
// recovery gate, the detached verification, the scheduled run and the command each mode and
// request state asks for.
#include "nvtoolsapplication_itest_support.h"

#include "deploy/clearstagingdirectorycommandexecutor.h"
#include "deploy/schedulecommandexecutor.h"
#include "kol/stagecommandexecutor.h"

#include "fakes.h"

#include <QElapsedTimer>
#include <QThread>

namespace {

using namespace apptest;

// These tests call runAutoModeStep() directly, so the return value and the log show which command
// a step chose. The fakes answer for the host's tools below the test root. They are built after
// the base SetUp and dropped before the base TearDown, in reverse order.
class ApplicationStateMachine : public AppTest
{
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        fakes = std::make_unique<CHostFakes>(root.path());
        // Booted an hour ago.
        fakes->answer("esxcli", {"system", "stats", "uptime", "get"}, "3600000000\n");
        // STAGE clears the staging directory, then ends at the mount with 40: no image is inserted.
    }
    void TearDown() override
    {
        fakes.reset();
        AppTest::TearDown();
    }
    // Formats a time relative to the test clock, not the host's. With the simulated boot 3600 s
    // ago, lastBoot(7200) lies before that boot and so reads as a reboot since, while lastBoot(0)
    // lies after it and does not.
    QString lastBoot(qint64 secondsAgo) const
    {
        return clock.now().addSecs(-secondsAgo).toString(QStringLiteral("yyyyMMddhhmmss"));
    }

    std::unique_ptr<CHostFakes> fakes;
};

// One application serves all rows, and a row rewrites just the mode, the last boot time and the
// request state. Anything else a command leaves behind is carried into the next row, so adding or
// moving rows can change a result.
TEST_F(ApplicationStateMachine, CommandByModeAndRequestState)
{
    struct Case
    {
        const char *mode;
        const char *state;
        qint64 lastBootSecondsAgo;
        int expected;
    };
    // The expected number is the return value of the step, which tells the commands apart: 40
    // comes from STAGE, 51 from DEPLOY, 76 from VERIFY and 0 means the step ended without an
    // error. The same state can give different results by mode: Activating yields 1 under
    // autodeployreboot, where the reboot executor is reached, and 0 under autodeploy.
    const Case cases[] = {
        {"ondemand", "Idle", 0, 0},
        {"autostage", "Pending", 0, 40},
        {"autostage", "Staged", 0, 0},
        {"autodeploy", "Staged", 0, 51}, // DEPLOY ran and found no staging directory
        {"autodeployreboot", "scheduled", 0, 51},
        {"autodeploy", "InstalledPendingReboot", 7200, 76}, // VERIFY finds no staged deployment
        {"autodeployreboot", "Activating", 0, 1}, // the reboot executor's gate refuses the state
        {"autodeploy", "Activating", 0, 0},
    };
    CNVTOOLSApplication &a = makeApp();
    for (const Case &c : cases) {
        setRecordMember(kVYNData, "Mode", c.mode);
        setRecordMember(kVYNData, "LastBootUptime", lastBoot(c.lastBootSecondsAgo).toStdString());
        setRecordMember(kVYNSettingsData, "RequestStatus", c.state);
        EXPECT_EQ(a.runAutoModeStep(), c.expected) << c.mode << " " << c.state;
    }
    EXPECT_TRUE(loggedInfo("Mode is set to ondemand; nothing to do"));
    // Just the InstalledPendingReboot row has a last boot time before the simulated boot, so both
    // entries come from that one step.
    EXPECT_EQ(loggedCount(CLogger::Info, "Current boot uptime is more than last boot uptime; Reboot detected"), 2)
        << "the state machine's check, then VERIFY's";
    EXPECT_TRUE(loggedInfo("mode=autodeploy\n"));
    EXPECT_TRUE(loggedInfo("requestStatus=Activating\n"));
    EXPECT_TRUE(loggedInfo("Current deploy status is Activating. Activation cannot be performed."));
}

// The recovery repairs (57, 58) or finds nothing to repair (28) and the step goes on; a refused
// state write stops it.
TEST_F(ApplicationStateMachine, FailedRecoveryStopsTheStep)
{
    // The state an interrupted run left behind, and the state expected after the step. In ondemand
    // mode the step itself has nothing to do, so a changed state can be put down to the recovery.
    struct Case
    {
        const char *state;
        const char *repaired;
    };
    const Case cases[] = {{"Staging", "StageFailed"}, {"Installing", "InstallFailed"}, {"Idle", "Idle"}};
    setRecordMember(kVYNData, "Mode", "ondemand");
    CNVTOOLSApplication &a = makeApp();
    for (const Case &c : cases) {
        setRecordMember(kVYNSettingsData, "RequestStatus", c.state);
        EXPECT_EQ(a.runAutoModeStep(), 0) << c.state;
        EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], c.repaired);
    }
    EXPECT_EQ(loggedCount(CLogger::Info, "mode=ondemand\n"), 3);
    EXPECT_FALSE(logged(CLogger::Error, "VYN Recovery failed"));

    // The loop has repaired this state, so it is set again before the store is blocked. That gives
    // the recovery something to write, and this write is the one that fails.
    setRecordMember(kVYNSettingsData, "RequestStatus", "Staging");
    const QString lock = root.path() + QStringLiteral("/opt/vyn/vital/records.lock");
    // The lock file has to go first, because mkpath() cannot create a directory where a file of
    // that name exists.
    QFile::remove(lock);
    QDir().mkpath(lock); // the record store refuses every write
    EXPECT_EQ(a.runAutoModeStep(), 1);
    EXPECT_TRUE(logged(CLogger::Error, "VYN Recovery failed"));
    EXPECT_EQ(loggedCount(CLogger::Info, "mode=ondemand\n"), 3) << "stopped before the mode";
}

// The same mode and state without a schedule return 51 from DEPLOY in the table test above. The 0
// here therefore shows that the scheduled run took the place of the mode's own command.
TEST_F(ApplicationStateMachine, ActiveScheduleRunsTheScheduledDeploy)
{
    setRecordMember(kVYNData, "Mode", "autodeploy");
    setRecordMember(kVYNSettingsData, "RequestStatus", "Staged");
    CNVTOOLSApplication &a = makeApp();
    a.jsonInterface()->setScheduleStatus(CZEPInterface::ScheduleWaitingForDeploy);
    EXPECT_EQ(a.runAutoModeStep(), 0) << "the scheduled run, not DEPLOY";
    EXPECT_EQ(loggedCount(CLogger::Info, "Schedule current State = WaitingForDeploy."), 1) << "run once";
}

// Idle, could-not-honor and completed all count as no active schedule. The three mode entries show
// that each step went on to the mode, and the missing schedule message shows that none entered the
// scheduled run on the way.
TEST_F(ApplicationStateMachine, NoActiveScheduleRunsNoScheduledDeploy)
{
    setRecordMember(kVYNData, "Mode", "autodeploy");
    setRecordMember(kVYNSettingsData, "RequestStatus", "Activated");
    CNVTOOLSApplication &a = makeApp();
    for (int status : {CZEPInterface::ScheduleIdle, CZEPInterface::ScheduleCouldNotHonor,
                       CZEPInterface::ScheduleCompleted}) {
        a.jsonInterface()->setScheduleStatus(status);
        EXPECT_EQ(a.runAutoModeStep(), 0) << status;
    }
    EXPECT_EQ(loggedCount(CLogger::Info, "mode=autodeploy\n"), 3);
    EXPECT_FALSE(logged(CLogger::Info, "Nothing to do... Schedule request completed or discarded."));
}

// Under autodeploy the state InstalledPendingReboot runs VERIFY within the step and returns its
// code. In ondemand mode the step starts the installed program with -verify instead and returns 0
// without waiting for its result.
TEST_F(ApplicationStateMachine, VerificationRunsDetachedOutsideTheAutoModes)
{
    const QString program = root.make(QStringLiteral("/opt/vyn/bin")) + QStringLiteral("/vyn");
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The arguments go to verify.new, which is then renamed within the same directory. The poll
    // below looks for verify.txt and so cannot find it half written.
    script.write("#!/bin/sh\necho \"$@\" > \"$VYN_ROOT/verify.new\" && mv \"$VYN_ROOT/verify.new\" \"$VYN_ROOT/verify.txt\"\n");
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setRecordMember(kVYNData, "Mode", "ondemand");
    setRecordMember(kVYNSettingsData, "RequestStatus", "InstalledPendingReboot");

    EXPECT_EQ(makeApp().runAutoModeStep(), 0);

    // The program runs detached: its file is waited for, whole once it is there.
    QFile verify(root.path() + QStringLiteral("/verify.txt"));
    QElapsedTimer timer;
    timer.start();
    // The wait is bounded at 20 seconds of real time, so a program that was never started fails
    // the open below instead of hanging the test.
    while (!verify.exists() && timer.elapsed() < 20000)
        QThread::msleep(20);
    ASSERT_TRUE(verify.open(QIODevice::ReadOnly));
    EXPECT_EQ(verify.readAll(), QByteArray("-verify\n"));
    EXPECT_TRUE(loggedInfo(QStringLiteral("In verify; programName=%1 ").arg(program)));
}

} // namespace
