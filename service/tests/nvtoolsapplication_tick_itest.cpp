// The service's tick on the test clock against the simulator: when the auto mode runs, the
// polling-interval limit and its schedule rule, the self-update wait, and the credentials reload.
#include "nvtoolsapplication_itest_support.h"

#include "app/nvtools.h"
#include "fakes.h"
#include "logger/multiplelinesyslog.h"
#include "wallclockstep.h"

#include <QProcess>

#include <csignal>
#include <cstring>

#include <unistd.h>

namespace {

using namespace apptest;

// The trailing newline keeps the two messages apart: the entry written on service start does not
// contain this text, so autoModeRuns() leaves out the run of the first tick.
const QString kRunning = QStringLiteral("Running automode\n");
const QString kOnStart = QStringLiteral("Running automode on service start\n");

// Time moves here only as the test clock is advanced, so hours of polling take no real waiting. A
// test creates the application with makeApp(), runs the first tick with pollOnce() and the later
// ones with tickAfter(). The log then tells whether a tick ran the auto mode.
class ApplicationTick : public AppTest
{
protected:
    void SetUp() override
    {
        AppTest::SetUp();
        fakes = std::make_unique<CHostFakes>(root.path());
    }
    void TearDown() override
    {
        fakes.reset();
        AppTest::TearDown();
    }

    // The local root record and the controller's root with the member.
    void setRoot(const char *member, const Json::Value &value)
    {
        setRecordMember(kVYNData, member, value);
        // The controller's page is read, changed and seeded back whole, so several setRoot() calls
        // in a row add up instead of replacing one another.
        Json::Value r = service->resource(kRoot);
        r[member] = value;
        seed(kRoot, r);
    }
    // One tick after the clock has moved on that far.
    void tickAfter(qint64 milliseconds)
    {
        // The clock moves before the tick, so the tick sees the new time. It works on the current
        // application, so after app.reset() a new makeApp() has to come first.
        clock.advance(milliseconds);
        app->pollOnce();
    }
    // Counts over the whole log of the test, which outlives app.reset(). A test that creates
    // several applications therefore compares with a count taken earlier, or expects the running
    // total.
    int autoModeRuns() const { return loggedCount(CLogger::Info, kRunning); }

    std::unique_ptr<CHostFakes> fakes;
};

// The default interval is five minutes, 300000 ms. The tick at 300000 still sees the small elapsed
// time stored by the first tick and does nothing but store the new one. The tick at 305000 sees
// that value and runs the auto mode, and the one at 310000 finds a restarted timer.
TEST_F(ApplicationTick, FirstTickRunsTheAutoModeWithTheDetailsBoxAndLaterTicksAtTheLimit)
{
    fakes->answer("vmware", {"-v"}, "VMware ESXi 7.0.3 build-21930508\n");
    makeApp().pollOnce();
    EXPECT_TRUE(loggedInfo(kOnStart));
    EXPECT_TRUE(loggedInfo("PollingIntervalInMinutes=5 minutes\n"));
    EXPECT_EQ(loggedCount(CLogger::Info, "Mode of update is detected as 84."), 1);
    const QStringList box = messages(CLogger::Info).filter(QStringLiteral("OSandTeskdetails:"));
    ASSERT_EQ(box.size(), 1);
    EXPECT_TRUE(box[0].contains(QStringLiteral("|TESKType:Tesk5")));
    EXPECT_TRUE(box[0].contains(QStringLiteral("|OSVersion:7.0.3")));

    const size_t requests = total();
    tickAfter(300000);
    EXPECT_EQ(autoModeRuns(), 0) << "the limit is judged by the elapsed time the previous tick stored";
    EXPECT_EQ(total(), requests) << "a tick below the limit sends nothing";
    tickAfter(5000);
    EXPECT_EQ(autoModeRuns(), 1);
    EXPECT_TRUE(loggedInfo("Polling interval reached\n"));
    tickAfter(5000);
    EXPECT_EQ(autoModeRuns(), 1) << "the poll timer restarted";
}

// Each limit is probed by three ticks: for the interval 20 with a pending schedule these come at
// 599998, 599999 and 600000 ms, and just the last may run the auto mode.
TEST_F(ApplicationTick, LimitByIntervalAndPendingSchedule)
{
    struct Case
    {
        int interval;
        bool schedule;
        qint64 limit;
    };
    // A pending schedule shortens 20 minutes to 10 but leaves 14 minutes as they are, at 840000
    // ms. Without a schedule 15 and 1440 minutes are used unchanged, 1440 being the upper end of
    // the range. The values 0, -4 and 1441 lie outside it and fall back to five minutes, 300000
    // ms.
    const Case cases[] = {{20, true, 600000},     {14, true, 840000},  {15, false, 900000},
                          {1440, false, 86400000}, {0, false, 300000}, {-4, false, 300000},
                          {1441, false, 300000}};
    for (const Case &c : cases) {
        setRecordMember(kVYNData, "PollingIntervalInMinutes", c.interval);
        CNVTOOLSApplication &a = makeApp();
        a.pollOnce();
        // Written again so that the interval under test is in the record whatever the first tick
        // left there. The schedule is set only now too, so the first tick does not see it.
        setRecordMember(kVYNData, "PollingIntervalInMinutes", c.interval);
        if (c.schedule)
            a.jsonInterface()->setScheduleStatus(CZEPInterface::SchedulePending);
        const int before = autoModeRuns();
        tickAfter(c.limit - 2);
        tickAfter(1);
        EXPECT_EQ(autoModeRuns(), before) << c.interval;
        tickAfter(1);
        EXPECT_EQ(autoModeRuns(), before + 1) << c.interval;
        // The next case needs a new application, whose poll timer starts from its own first tick.
        app.reset();
    }
    EXPECT_TRUE(loggedInfo("Polling interval is 20 and there is a schedule deploy pending, sync will happen in every "
                           "10 minutes."));
    EXPECT_FALSE(loggedInfo("Polling interval is 14 and there is a schedule deploy pending, sync will happen in every "
                            "10 minutes."));
}

// The tick repairs a stage that an ended process left "Staging" (its schedule not waiting: missed),
// then runs the scheduled deploy, before its own decision.
TEST_F(ApplicationTick, APendingScheduleRunsAfterTheRecoveryOfAnInterruptedStage)
{
    setRoot("Mode", "autodeploy");
    // The interrupted state is put into the local record and on the controller's settings page, so
    // both sides agree when the first tick compares or refreshes them.
    setRecordMember(kVYNSettingsData, "RequestStatus", "Staging");
    Json::Value settingsPage = service->resource(kSettings);
    settingsPage["RequestStatus"] = "Staging";
    seed(kSettings, settingsPage);
    CNVTOOLSApplication &a = makeApp();
    a.jsonInterface()->setScheduleStatus(CZEPInterface::SchedulePending);
    a.pollOnce();
    EXPECT_TRUE(loggedInfo(kOnStart));
    EXPECT_TRUE(loggedInfo("Schedule current State = Pending."));
    const int recovered = positionOf(QStringLiteral("State successfully set to ScheduleFailed"));
    // Without this check a message that was never logged, given a negative position, would let the
    // order check below pass.
    EXPECT_GE(recovered, 0);
    EXPECT_GT(positionOf(QStringLiteral("Schedule current State = Pending.")), recovered);
}

// Six ticks see the value 0 and log one warning, then the new value 3000 logs its own. All of it
// takes 30 seconds of test time, far below the five-minute fallback, so no auto mode run is due.
// The record is rewritten before every tick to keep the bad value in place.
TEST_F(ApplicationTick, IntervalOutsideTheRangeWarnsOncePerValue)
{
    setRecordMember(kVYNData, "PollingIntervalInMinutes", 0);
    makeApp().pollOnce();
    for (int tick = 0; tick < 5; ++tick) {
        setRecordMember(kVYNData, "PollingIntervalInMinutes", 0);
        tickAfter(5000);
    }
    const QString warning = QStringLiteral("PollingIntervalInMinutes %1 is outside 2 to 1440 minutes; 5 minutes are "
                                           "used");
    EXPECT_EQ(loggedCount(CLogger::Warn, warning.arg(0)), 1);
    EXPECT_EQ(autoModeRuns(), 0);
    setRecordMember(kVYNData, "PollingIntervalInMinutes", 3000);
    tickAfter(5000);
    EXPECT_EQ(loggedCount(CLogger::Warn, warning.arg(3000)), 1);
}

TEST_F(ApplicationTick, SelfUpdateAtStartHoldsTheAutoModeBackUntilTheRefreshShowsItsEnd)
{
    setRoot("SelfUpdateStatus", "InProgress");
    makeApp().pollOnce();
    EXPECT_TRUE(loggedInfo("Self update is in progress; skipping automode execution\n"));
    EXPECT_FALSE(loggedInfo(kOnStart));

    tickAfter(30000);
    tickAfter(5000);
    EXPECT_TRUE(loggedInfo("Self update is in progress; waiting for completion before resuming normal auto mode "
                           "execution.\n"));
    EXPECT_EQ(autoModeRuns(), 0);

    // Only the controller's page changes, not the local record, so the application can learn of
    // the end solely by asking the controller again.
    Json::Value r = service->resource(kRoot);
    r["SelfUpdateStatus"] = "Completed";
    seed(kRoot, r);
    const QString completed = QStringLiteral("Self update process is completed and VYN Service is going to resume the "
                                             "normal mode of operation");
    tickAfter(30000);
    EXPECT_FALSE(loggedInfo(completed)) << "the controller is asked again only every 30 seconds";
    tickAfter(5000);
    EXPECT_TRUE(loggedInfo(completed));
    // Just 70 seconds have passed since the first tick (30 + 5 + 30 + 5), well below the
    // five-minute limit. The run is therefore caused by the end of the self-update and not by the
    // poll timer.
    EXPECT_EQ(autoModeRuns(), 1) << "the auto mode runs on the tick that saw the end";
}

TEST_F(ApplicationTick, SelfUpdateWaitEndsAfterSixHours)
{
    setRoot("SelfUpdateStatus", "InProgress");
    // The test's own process id names a process that is certain to be running.
    setRoot("NVKOLPID", int(::getpid())); // an update manager at work: the self-update is not given up
    makeApp().pollOnce();
    for (int hour = 1; hour < 6; ++hour)
        tickAfter(3600000);
    EXPECT_EQ(autoModeRuns(), 0);
    tickAfter(3600000);
    EXPECT_EQ(autoModeRuns(), 1) << "after six hours the wait ends and the limit has long been reached";
    // These two ticks reach 305 seconds after the last run, which is enough for another run in the
    // first test of this fixture. That none follows shows that the new wait holds it back.
    tickAfter(5000);
    tickAfter(300000);
    EXPECT_EQ(autoModeRuns(), 1) << "still in progress on a later tick: a new wait";
}

// The wall clock is stepped separately from the test clock that tickAfter() advances, so a timer
// that read the time of day would show up. Two ticks follow each step because the poll limit is
// judged by the time the tick before stored; a single tick could miss a wrong elapsed time.
TEST_F(ApplicationTick, AStepOfTheTimeOfDayMovesNeitherThePollTimerNorTheSelfUpdateTimer)
{
    CWallClockStep wall;
    makeApp().pollOnce();
    wall.step(-3600000);
    tickAfter(300000);
    tickAfter(5000);
    EXPECT_EQ(autoModeRuns(), 1) << "set back: the interval still passed after 305 s";
    wall.step(7 * 3600000);
    tickAfter(5000);
    tickAfter(5000);
    EXPECT_EQ(autoModeRuns(), 1) << "set forward: the interval did not pass";
    app.reset();

    setRoot("SelfUpdateStatus", "InProgress");
    makeApp().pollOnce();
    // Seven hours exceed the six-hour wait, so a wait measured by the time of day would end here
    // and let the auto mode run a second time.
    wall.step(7 * 3600000);
    tickAfter(5000);
    tickAfter(5000);
    EXPECT_EQ(autoModeRuns(), 1) << "the six hours of the self-update wait did not pass";
}

// The service as the entry runs it: a host clock set back an hour during the wait between ticks
// delays neither the next tick nor the auto mode at its two-minute interval.
TEST_F(ApplicationTick, AClockSetBackDuringTheServiceDelaysNeitherTheTicksNorTheAutoMode)
{
    root.make(QStringLiteral("/var/run/vmware"));
    setRoot("PollingIntervalInMinutes", 2);
    CNVTOOLSApplication &a = makeApp();
    CWallClockStep wall;
    const qint64 start = clock.monotonicMilliseconds();
    const auto elapsed = [&] { return clock.monotonicMilliseconds() - start; };
    int ticks = 0;
    qint64 ranAt = -1;
    CServiceSteps steps = applicationServiceSteps(a);
    const auto tick = steps.tick;
    // The real tick is wrapped: the first one arranges for the clock to be set back within the
    // wait that follows it. SIGTERM ends the service loop once the auto mode has run. The bound of
    // 600000 ms ends it too if that never happens, and ranAt then stays -1 and fails the checks
    // below.
    steps.tick = [&] {
        tick();
        if (++ticks == 1)
            wall.stepAtNextSleep(-3600000);
        if (ranAt < 0 && autoModeRuns() == 1)
            ranAt = elapsed();
        if (ranAt >= 0 || elapsed() > 600000)
            ::raise(SIGTERM);
    };
    EXPECT_EQ(startOnLinuxAsService(steps), 0);
    // The signal raised above is cleared so that a later service run in the same process does not
    // find it still set.
    clearKillSignal();
    EXPECT_GE(ranAt, 120000);
    EXPECT_LE(ranAt, 180000);
    // At one tick every five seconds the two minutes hold 24 waits (120 / 5), which makes 25 ticks
    // with the first one.
    EXPECT_GE(ticks, 25) << "a tick about every five seconds";
}

// A self-update still in progress after six hours with nothing installing it fails the request,
// naming the agent's package, and ends the wait for good.
TEST_F(ApplicationTick, ASelfUpdateNothingCarriesOutFailsAfterSixHours)
{
    // The process list holds its heading and no process, so nothing appears to be installing the
    // update. In the six-hour test above a live process id keeps the self-update from being given
    // up.
    fakes->answer("ps", {}, "  PID TTY          TIME CMD\n");
    setRoot("SelfUpdateStatus", "InProgress");
    setRoot("IsSelfUpdate", true);
    setRoot("VYNCompName", "vyn-4.8.0.vib");
    setRecordMember(kVYNSettingsData, "RequestStatus", "Staged");
    Json::Value s = service->resource(kSettings);
    s["RequestStatus"] = "Staged";
    seed(kSettings, s);
    makeApp().pollOnce();
    for (int hour = 1; hour < 6; ++hour)
        tickAfter(3600000);
    EXPECT_EQ(service->resource(kSettings)["RequestStatus"].asString(), "Staged");
    tickAfter(3600000);
    const Json::Value settings = service->resource(kSettings);
    EXPECT_EQ(settings["RequestStatus"].asString(), "InstallFailed");
    QStringList additional;
    for (const Json::Value &entry : settings["AdditionalMessageIDs"])
        additional << QString::fromStdString(entry["MessageID"].asString() + " " + entry["MessageArgs"][0].asString());
    EXPECT_TRUE(additional.contains("VYN.4.7.0.ComponentFailedToDeploy vyn-4.8.0.vib"))
        << additional.join(',').toStdString();
    EXPECT_EQ(service->resource(kRoot)["SelfUpdateStatus"].asString(), "Completed");
    EXPECT_FALSE(service->resource(kRoot)["IsSelfUpdate"].asBool());
    // The sixth hour may already have logged a run, so the count is taken after it. The 310
    // seconds that follow contain exactly one more, which a new wait would have held back.
    const int runs = autoModeRuns();
    tickAfter(5000);
    tickAfter(300000);
    tickAfter(5000);
    EXPECT_EQ(autoModeRuns(), runs + 1) << "no new wait";
}

// A second agent process stores other credentials while the tick's reload loads the stored ones:
// the syslog copy of the reload's entry starts it.
std::atomic<bool> g_storeOnReload{false};

// Runs as the syslog hook while the application is logging. The text is checked before the flag is
// exchanged, so other lines do not use the flag up, and the exchange lets just the first matching
// line start the program.
void storeDuringReload(int, const char *line)
{
    if (!std::strstr(line, "Loading tesk credentials") || !g_storeOnReload.exchange(false))
        return;
    // execute() waits for the program to end, so the new credentials are stored before the hook
    // returns.
    QProcess::execute(QStringLiteral(ZEPADAPTER_CREDENTIALS),
                      {QStringLiteral("store"), QStringLiteral("operator"), QStringLiteral("n3w-pa55")});
}

class ApplicationTickCredentials : public ApplicationTick
{
protected:
    // Before any host root: the crypto library is looked for below it.
    static void SetUpTestSuite() { ASSERT_EQ(CGlobal::loadLibcrypto3(), 0); }

    // Reads the local record rather than the application's memory, so it shows what the other
    // process stored.
    QString storedUser() const
    {
        return QString::fromStdString(record(QLatin1String(kDetails))["username"].asString());
    }
    bool isRead() const { return record(QLatin1String(kDetails))["isread"].asBool(); }
};

// The first tick loads the old credentials while new ones arrive. It must neither write the old
// ones back nor mark the new ones as read, since it has not loaded them. The second tick then
// finds them unread, loads them and sets the flag.
TEST_F(ApplicationTickCredentials, CredentialsStoredByAnotherProcessDuringTheReloadAreKept)
{
    make();
    ASSERT_EQ(adapter->storeCredentials(QLatin1String(sessiontest::kUser), QLatin1String(sessiontest::kPassword)), 0);
    ASSERT_FALSE(isRead());
    makeApp();
    g_storeOnReload = true;
    const SyslogFunction previous = setSyslogFunction(storeDuringReload);
    app->pollOnce();
    // The hook is taken out right after the tick, so the second tick logs through the previous
    // function again.
    setSyslogFunction(previous);
    ASSERT_FALSE(g_storeOnReload) << "the reload loaded the stored credentials";

    EXPECT_EQ(storedUser(), QStringLiteral("operator"));
    EXPECT_FALSE(isRead()) << "the reload loaded the older credentials";
    tickAfter(5000);
    EXPECT_EQ(storedUser(), QStringLiteral("operator"));
    EXPECT_TRUE(isRead());
    EXPECT_TRUE(loggedInfo("Successfully set the isread flag to true"));
}

} // namespace

namespace {

using namespace apptest;

// A controller that no longer answers gets no audit records at the stop; one that answers does.
TEST_F(ApplicationTick, TheStopFlushesTheAuditRecordsOnlyToAControllerThatAnswered)
{
    const QString skipped = QStringLiteral("The controller did not answer; the audit records are not flushed\n");
    root.make(QStringLiteral("/var/run/vmware"));
    // The answering pass has to come first: the simulator is stopped in the other one, and the
    // message logged there would stay in the log that both passes share.
    for (const bool answering : {true, false}) {
        SCOPED_TRACE(answering);
        CNVTOOLSApplication &a = makeApp();
        CServiceSteps steps = applicationServiceSteps(a);
        const auto tick = steps.tick;
        // The simulator stops after the real tick has finished, so the tick itself was answered
        // and the controller is gone just for the stop.
        steps.tick = [&] {
            tick();
            if (!answering)
                sim->stop();
            ::raise(SIGTERM);
        };
        EXPECT_EQ(startOnLinuxAsService(steps), 0);
        clearKillSignal();
        EXPECT_EQ(loggedInfo(skipped), !answering);
        app.reset();
    }
}

} // namespace
