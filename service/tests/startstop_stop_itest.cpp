// STOP: its gate over the update mode, the requestor and the request state, the service's states
// before and after the stop request, the pending wait and its limit, the service state it records,
// the audit records, and the request lock held around the stop request.
#include "lockprobe.h"
#include "startstop_itest_support.h"
#include "wallclockstep.h"

#include <QProcess>

namespace {

using namespace startstoptest;

// Runs STOP against scripted service states and follows it from the gate to the recorded service
// state. A refusal returns 15 before any state read; otherwise the state is read, a running
// service is asked to stop under the request lock, and 20 s later it is read again. While it
// answers 14, stop pending, STOP sleeps and reads again up to a limit. Only a service found
// stopped, state 10, gets its state written to the controller and the local record, with an audit
// record. The clock and the audit records belong to the fixture object and outlive the TearDown
// and SetUp calls between rows.
const QString kAccepted = QStringLiteral("VYN Service accepted the stop request successfully");
const QString kNotRunning = QStringLiteral("VYN is not running as a service");
const QString kStopped = QStringLiteral("VYN Service stopped successfully");

TEST_F(StartStop, StopGateOverUpdateModeRequestorAndRequestState)
{
    struct Row
    {
        const char *name;
        int updateMode;
        const char *requestor;
        const char *status;
        bool selfUpdate;
        int result;
        QStringList shown;
    };
    const QString queued = QStringLiteral("Stop command is not allowed when Tesk queued update is in progress");
    auto refusal = [](const char *status) {
        return QStringLiteral("Current deploy status is %1. stop command is not allowed").arg(QLatin1String(status));
    };
    // An update in progress from the queue, mode 88, blocks STOP unless the requestor is NVMexar
    // or it is a self-update; that self-update passes without the acceptance line. Past that
    // check, Staging is refused in mode 88 but passes in 84 and 86, and Installing passes only as
    // a self-update.
    const Row rows[] = {
        {"queued update of the administrator", 88, "OS Administrator", "Idle", false, 15, {queued}},
        {"queued update, self-update", 88, "OS Administrator", "Installing", true, 0, {kNotRunning}},
        {"queued update of the appliance", 88, "NVMexar", "Idle", false, 0, {kAccepted, kNotRunning}},
        {"queued update of the appliance, staging", 88, "NVMexar", "Staging", false, 15, {refusal("Staging")}},
        {"installing, mode unknown", 85, "OS Administrator", "Installing", false, 15, {refusal("Installing")}},
        {"installing, self-update", 85, "OS Administrator", "Installing", true, 0, {kAccepted, kNotRunning}},
        {"staging, pending task", 86, "OS Administrator", "Staging", false, 0, {kAccepted, kNotRunning}},
        {"staging, empty queue", 84, "OS Administrator", "Staging", false, 0, {kAccepted, kNotRunning}},
        {"pending", 85, "OS Administrator", "Pending", false, 0, {kAccepted, kNotRunning}},
        {"activating", 85, "OS Administrator", "activating", false, 0, {kAccepted, kNotRunning}},
        {"idle", 85, "OS Administrator", "Idle", false, 0, {kAccepted, kNotRunning}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row needs fresh metadata and records, or an update mode set by one row would still
        // hold in the next.
        TearDown();
        SetUp();
        // 85 is the mode before any queue check. setUpdateMode cannot produce it: it would set an
        // empty queue and get 84.
        if (r.updateMode != 85)
            setUpdateMode(r.updateMode);
        setLocal(kVYNData, "OperationRequestor", r.requestor);
        setLocal(kVYNData, "IsSelfUpdate", r.selfUpdate);
        setStatus(r.status);
        // An already stopped service ends an allowed STOP at the first read, so reads is 1 when
        // the gate lets it through and 0 when it refuses.
        auto manager = scripted({10});
        EXPECT_EQ(runStop(manager), r.result);
        EXPECT_EQ(shown(), r.shown);
        EXPECT_EQ(manager->reads, r.result == 15 ? 0 : 1);
    }
}

TEST_F(StartStop, StopWarnsOfAScheduledDeployBeforeTheAcceptance)
{
    Json::Value schedule;
    schedule["DateTime"] = "2026-12-28T02:00:00";
    setLocal(kVYNSettingsData, "Schedule", schedule);
    setStatus("Scheduled");
    // The schedule only adds a warning ahead of the acceptance; the service is still stopped, from
    // 9 to 10.
    auto manager = scripted({9, 10});
    EXPECT_EQ(runStop(manager), 0);
    EXPECT_EQ(shown(), (QStringList{"A deploy request has been Scheduled at 2026-12-28T02:00:00. Scheduled deploy request "
                                    "will not be processed when the service is stopped.",
                                    kAccepted, "VYN Service is running; stopping it", kStopped}));
    EXPECT_EQ(manager->stops, 1);
}

TEST_F(StartStop, StopGateAllowsAnUnregisteredAgentAndAFailedVersionCheck)
{
    setStatus("Installing");
    // Without the root resource the agent counts as unregistered and the gate is passed over.
    // Installing would otherwise return 15, and the acceptance line is absent here too.
    service->removeResource(kRoot);
    EXPECT_EQ(runStop(scripted({10})), 0);
    EXPECT_EQ(shown(), QStringList{kNotRunning});

    useOldController();
    // Set again because useOldController has just seeded the settings record anew.
    setStatus("Installing");
    EXPECT_EQ(runStop(scripted({10})), 0);
    EXPECT_EQ(shown(), QStringList{kNotRunning});
}

TEST_F(StartStop, StopByTheServiceStates)
{
    const QString notStopped = QStringLiteral("VYN Service could not be stopped");
    const QString stopping = QStringLiteral("VYN Service is running; stopping it");
    const QString onDemand = QStringLiteral("This operation is not allowed as the mode is onDemand");
    struct Row
    {
        const char *name;
        const char *mode;
        std::deque<int> states;
        int result;
        QStringList shown;
        std::string serviceState; // empty: not written
    };
    // The mode is compared without regard to case and decides what is recorded: Disabled when on
    // demand, otherwise Stopped. State 11 is a failure at the first read and also after a wait.
    const Row rows[] = {
        {"not running", "autostage", {10}, 0, {kNotRunning}, "Stopped"},
        {"not running, on demand", "ondemand", {10}, 0, {kNotRunning}, "Disabled"},
        {"stopped", "autostage", {9, 10}, 0, {stopping, kStopped}, "Stopped"},
        {"stopped, on demand", "onDemand", {9, 10}, 0, {stopping, kStopped}, "Disabled"},
        {"stopped after a wait", "autostage", {9, 14, 14, 10}, 0,
         {stopping, "Waiting for VYN Service to stop", kStopped}, "Stopped"},
        {"gone after a wait", "autostage", {9, 14, 11}, 1, {stopping, "Waiting for VYN Service to stop", notStopped}, ""},
        {"not stopped", "autostage", {9, 9}, 1, {stopping, notStopped}, ""},
        {"files missing", "autostage", {11}, 1, {}, ""},
        {"files missing, on demand", "ondemand", {11}, 1, {onDemand}, ""},
        {"start pending", "autostage", {13}, 1, {}, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The log checks below expect some messages to be absent after rows that logged them, so
        // the log too has to begin afresh.
        TearDown();
        SetUp();
        setLocal(kVYNData, "Mode", r.mode);
        // The audit list is not emptied by SetUp, so earlier rows' records are skipped by count.
        const int before = audit.texts().size();
        auto manager = scripted(r.states);
        EXPECT_EQ(runStop(manager), r.result);
        EXPECT_EQ(shown(), QStringList{kAccepted} + r.shown);
        const bool recorded = !r.serviceState.empty();
        // Disabled is also the value before the run, so in the on-demand rows it is the audit
        // record and the log entry that show the state was recorded.
        EXPECT_EQ(controllerServiceState(), recorded ? r.serviceState : "Disabled");
        EXPECT_EQ(localServiceState(), recorded ? r.serviceState : "Disabled");
        EXPECT_EQ(audit.texts().mid(before), recorded ? QStringList{kStopped} : QStringList());
        EXPECT_EQ(logged(CLogger::Info, kStopped), recorded);
        EXPECT_EQ(logged(CLogger::Warn,
                         "Failed to get details of VYN Service; VYN may not be registered as a service"),
                  r.states.front() == 11);
    }
}

TEST_F(StartStop, StopPendingToTheLimitLeavesTheServiceStateToTheService)
{
    // Neither the initial Disabled nor the Stopped that STOP would write, so any write shows.
    setLocal(kVYNData, "ServiceState", "Running");
    auto manager = scripted({9, 14});
    // Reaching the limit is no failure: the stop was requested and is still under way, so the
    // result is 0.
    EXPECT_EQ(runStop(manager), 0);
    EXPECT_EQ(shown(), (QStringList{kAccepted, "VYN Service is running; stopping it", "Waiting for VYN Service to stop",
                                    "VYN Service is performing an operation, Check the service status after the "
                                    "operation is completed"}));
    EXPECT_EQ(localServiceState(), "Running");
    EXPECT_TRUE(audit.texts().isEmpty());
    EXPECT_FALSE(logged(CLogger::Info, kStopped));
    // 20 s processing events, then 10 s sleeps until more than 299,999 ms have passed on the clock.
    const int pendingSleeps = int(std::count(clock.sleeps.begin(), clock.sleeps.end(), 10000));
    // After 29 sleeps 290,000 ms have passed, which is within the limit; the 30th makes 300,000,
    // more than 299,999, and ends the wait.
    EXPECT_EQ(pendingSleeps, 30);
    // One read before the request, one after the 20 s and one after each sleep: 32.
    EXPECT_EQ(manager->reads, 2 + pendingSleeps);
    EXPECT_EQ(clock.slept(), 20000 + 300000);
}

TEST_F(StartStop, StopPendingLimitIsElapsedTimeWhateverTheTimeOfDayDoes)
{
    CWallClockStep wall;
    // An hour either way in milliseconds. Measured by the time of day, the forward step would end
    // the wait after one sleep and the backward step would prolong it by an hour.
    for (const qint64 step : {-3600000LL, 3600000LL}) {
        SCOPED_TRACE(step);
        clock.sleeps.clear();
        // The clock runs on through both passes, so the second one measures from where the first
        // ended.
        const qint64 start = clock.slept();
        // Stepped at the first sleep of the pending wait, after the 20 s of events.
        clock.hook = [&] {
            // The hook runs before the sleep is added, so the first pending sleep sees exactly
            // 20,000 ms, the next 30,000; the equality holds once and the time of day is stepped
            // once.
            if (clock.slept() == start + 20000)
                wall.step(step);
        };
        EXPECT_EQ(runStop(scripted({9, 14})), 0);
        EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 10000), 30);
    }
}

// Another agent process's controller request (its hold of the request lock) waits while STOP
// requests the stop, and goes on once it is made.
TEST_F(StartStop, StopRequestsTheStopUnderTheRequestLock)
{
    const QString lockFile = root.path() + QStringLiteral("/opt/vyn/tmp/teskrest.lock");
    // Declared outside the hook so that the process outlives the stop request and can be waited
    // for afterwards.
    QProcess other;
    auto manager = scripted({9, 10});
    manager->onStop = [&] {
        // flock waits for the lock, runs true once it has it and exits with 0, so its end tells
        // when the lock was obtained.
        other.start(QStringLiteral("flock"), {lockFile, QStringLiteral("true")});
        ASSERT_TRUE(other.waitForStarted());
        // Still waiting after 500 ms, because the hook runs inside stopService while STOP holds
        // the lock.
        EXPECT_FALSE(other.waitForFinished(500)) << "the other process got the lock";
    };
    EXPECT_EQ(runStop(manager), 0);
    ASSERT_TRUE(other.waitForFinished(10000));
    EXPECT_EQ(other.exitCode(), 0);
}

TEST_F(StartStop, AStopRequestThatThrowsReleasesTheRequestLock)
{
    auto manager = scripted({9, 10});
    manager->onStop = [] { throw std::runtime_error("thrown while stopping"); };
    CStopCommandExecutor stop(false, false, manager, adapter.get(), metadata.get());
    EXPECT_THROW(stop.execute(), std::runtime_error);
    // The executor is still in scope here, so the lock must have been released as the exception
    // left execute, not by the executor's destructor.
    EXPECT_TRUE(flockIsFree(root.path() + QStringLiteral("/opt/vyn/tmp/teskrest.lock")));
}

} // namespace
