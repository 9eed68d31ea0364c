// The scheduled deploy with scripted stage and deploy steps against the simulator: one case per
// transition of the schedule status, the edge rows of the time checks, and the failure rules.
#include "commandexecutor_schedule_itest_support.h"
#include "installcommandexecutor_itest_support.h"

#include "deploy/schedulecommandexecutor.h"
#include "rest/zepinterface.h"

#include <ctime>

namespace {

using namespace installtest;
using namespace scheduletest;

// The settings record holds this address in every case. The appliance's mirror holds it too unless
// a case calls changedUri, so comparing the two tells whether the baseline changed.
const char kBaseline[] = "http://repo/baseline.iso";
// A marker, not a message list: check swaps it for the messages read just before the run. An empty
// list would instead demand that no messages remain.
const QStringList kUnchanged{QStringLiteral("(unchanged)")};

// An unscoped enum, so the values convert to the plain int that Given, Expected and
// getScheduleStatus use.
enum Status {
    Idle = CZEPInterface::ScheduleIdle,
    Pending = CZEPInterface::SchedulePending,
    CouldNotHonor = CZEPInterface::ScheduleCouldNotHonor,
    WaitingForStageAndDeploy = CZEPInterface::ScheduleWaitingForStageAndDeploy,
    WaitingForRetry = CZEPInterface::ScheduleWaitingForRetryStageAndDeploy,
    WaitingForDeploy = CZEPInterface::ScheduleWaitingForDeploy,
    InProgress = CZEPInterface::ScheduleDeployInProgress,
    Completed = CZEPInterface::ScheduleCompleted
};

// What a run starts from; every setter returns the case for the next.
struct Given
{
    // The defaults describe a first run one hour early whose stage succeeds: it stages once,
    // deploys nothing, returns 34 and ends in WaitingForDeploy. A row names only what differs from
    // that.
    int status = Pending;
    QString options = QStringLiteral("StageImmediately");
    QString mode = QStringLiteral("autodeploy");
    QString request = QStringLiteral("Pending");
    QString applianceState = QStringLiteral("Scheduled"); // empty: no "InstallState"
    QString scheduled = kScheduled;
    bool clockReadable = true;
    // Negative means the scheduled time is still ahead: -3600 is an hour early, 16 * 60 is sixteen
    // minutes late.
    qint64 seconds = -3600;      // the controller's time after the scheduled time
    bool movesDuringStage = false;
    // Read only when movesDuringStage is set; otherwise the clock stays at seconds for the whole
    // run.
    qint64 secondsAfterStage = 0;
    int stageResult = 34;
    QString stagedState = QStringLiteral("Staged"); // what a stage of 34 leaves
    int deployResult = 34;
    bool uriChanged = false;
    QString requestor = QStringLiteral("OS Administrator");
    bool selfUpdate = false;
    QString selfUpdateStatus;

    // Status and request status are set together because a waiting status is judged along with the
    // request: WaitingForDeploy with "Staged" may deploy, with "Installing" it may not.
    Given &in(int s, const char *requestStatus)
    {
        status = s;
        request = QLatin1String(requestStatus);
        return *this;
    }
    Given &option(const char *o)
    {
        options = QLatin1String(o);
        return *this;
    }
    Given &inMode(const char *m)
    {
        mode = QLatin1String(m);
        return *this;
    }
    Given &at(qint64 s)
    {
        seconds = s;
        return *this;
    }
    Given &clockUnreadable()
    {
        clockReadable = false;
        return *this;
    }
    Given &scheduledAt(const char *text)
    {
        scheduled = QLatin1String(text);
        return *this;
    }
    // The state is written only for a result of 34, so for any other result the second argument
    // has no effect.
    Given &stage(int result, const char *state = "Staged")
    {
        stageResult = result;
        stagedState = QLatin1String(state);
        return *this;
    }
    Given &clockAfterStage(qint64 s)
    {
        movesDuringStage = true;
        secondsAfterStage = s;
        return *this;
    }
    Given &deploy(int result)
    {
        deployResult = result;
        return *this;
    }
    Given &appliance(const char *state)
    {
        applianceState = QLatin1String(state);
        return *this;
    }
    // Changes the address in the appliance's mirror only; the settings record keeps kBaseline. The
    // requestor is stored in the root record and matters to the outcome when the time has come.
    Given &changedUri(const char *by = "OS Administrator")
    {
        uriChanged = true;
        requestor = QLatin1String(by);
        return *this;
    }
    Given &selfUpdating(const char *status = "InProgress")
    {
        selfUpdate = true;
        selfUpdateStatus = QLatin1String(status);
        return *this;
    }
    // Unlike selfUpdating, this leaves selfUpdate false, so the record says "Completed" while
    // IsSelfUpdate is not set. That is the starting point for the run that finishes a deploy in
    // progress.
    Given &selfUpdateCompleted()
    {
        selfUpdateStatus = QStringLiteral("Completed");
        return *this;
    }
};

// Rows fill this by position, and result, stages and deploys are three ints in a row, so a swapped
// pair still compiles. In {Completed, "Staged", kUnchanged, 7, 1, 1, ...} the run returns 7 after
// one stage and one deploy.
struct Expected
{
    int status;
    const char *request;
    // Compared as a whole list, order included, so an extra or leftover message fails the case as
    // well as a missing one.
    QStringList messages; // the controller's additional messages, or kUnchanged
    int result;
    int stages;
    int deploys;
    // Left empty when the row does not check the log.
    QString line; // an INFO or ERROR entry of the run
};

struct Case
{
    const char *name;
    // Held by value: the setters return a reference to a temporary that dies with the row's
    // initializer, so a reference member here would dangle.
    Given given;
    Expected expected;
};

// Each case goes through arrange, one execute and the comparisons in check. The executor and the
// fixture share the same stage and deploy objects, so the scripted results go in, and the run
// counts come out, without the executor knowing about the test.
class ScheduleTest : public InstallTest
{
protected:
    // The records, the controller's pages and clock, and the appliance's mirror as the case gives them.
    void arrange(const Given &g)
    {
        Json::Value rootMembers = members({{"Mode", g.mode.toStdString()},
                                           {"OperationRequestor", g.requestor.toStdString()},
                                           {"IsSelfUpdate", g.selfUpdate},
                                           {"SelfUpdateStatus", g.selfUpdateStatus.toStdString()}});
        Json::Value settingsMembers = members({{"RequestStatus", g.request.toStdString()},
                                               {"UriBaseline", kBaseline},
                                               {"Schedule", scheduleMember(g.scheduled, g.options)}});
        // The records must be in place before the steps below, which set the numeric status, the
        // mirror and the clock on top of them and hand the metadata to the executor.
        prepare(rootMembers, settingsMembers);
        json->setScheduleStatus(g.status);
        // A changed baseline is a mirror that differs from the UriBaseline of the settings written
        // above, so the second address needs only to be different.
        writeRecord(kMXData, applianceMirror(g.applianceState, g.uriChanged ? "http://other/baseline.iso" : kBaseline));
        setClock(g.clockReadable, g.seconds);
        stage->result = g.stageResult;
        // The case is captured by copy because the hook runs later, inside execute. With
        // arrange(Given()) the argument is already destroyed by then, and a captured reference
        // would dangle.
        stage->hook = [this, g] {
            // A stage that did not succeed writes no state, so a "ScheduleFailed" seen after a
            // stage result of 45 comes from the executor and not from the script.
            if (g.stageResult == 34)
                metadata->setString(kSettingsNs, QStringLiteral("RequestStatus"), g.stagedState);
            // Moves the clock between the time check before the stage and the one after it, which
            // no fixed clock could do.
            if (g.movesDuringStage)
                setClock(true, g.secondsAfterStage);
        };
        // A new deploy step for each case, so its run count starts afresh and no hook is carried
        // over from an earlier case.
        deploy = QSharedPointer<CScriptedStep>::create(g.deployResult);
        // The executor gets a bare pointer to the metadata and does not keep it alive, so it has
        // to be rebuilt whenever the fixture's records are prepared anew.
        schedule = std::make_unique<CScheduleCommandExecutor>(false, false, metadata.get(), stage, deploy, false);
    }
    void setClock(bool readable, qint64 seconds)
    {
        // The offset is the only input, so a case that changes the scheduled text does not move
        // the clock with it. An unreadable clock is a resource that is absent, not one with a bad
        // value.
        if (readable)
            service->putResource(clockResource(controllerTimeAt(seconds)));
        else
            service->removeResource(kClockPath);
    }
    void check(const Case &c)
    {
        // All rows of a table run inside one test, so the trace is what tells which row a failure
        // belongs to.
        SCOPED_TRACE(c.name);
        arrange(c.given);
        // Both baselines are taken after arrange and before the run, so that whatever the
        // preparation itself leaves in the messages or the log is not counted as the run's work.
        const QStringList messagesBefore = messageIds();
        const int entriesBefore = log->entries().size();
        // No row expects -1, so a run that never assigned its result cannot pass.
        int result = -1;
        // Output is captured so that the last check can require a silent run: the scheduled deploy
        // reports through its result, the messages and the log, and prints nothing.
        console = QString::fromLocal8Bit(standardOutputOf([&] { result = schedule->execute(); }));
        EXPECT_EQ(result, c.expected.result);
        EXPECT_EQ(metadata->getScheduleStatus(), c.expected.status);
        EXPECT_EQ(stateNow(), c.expected.request);
        // With kUnchanged the list from before the run must still stand as it was; otherwise the
        // row gives the complete list expected afterwards.
        EXPECT_EQ(messageIds(), c.expected.messages == kUnchanged ? messagesBefore : c.expected.messages);
        EXPECT_EQ(stage->runs, c.expected.stages);
        EXPECT_EQ(deploy->runs, c.expected.deploys);
        if (!c.expected.line.isEmpty()) {
            EXPECT_TRUE(loggedSince(entriesBefore, c.expected.line)) << c.expected.line.toStdString();
        }
        EXPECT_TRUE(console.isEmpty());
    }
    bool loggedSince(int entriesBefore, const QString &message) const
    {
        // Only entries added since the given count are searched, so the same line logged earlier
        // does not satisfy the check.
        const QStringList entries = log->entries().mid(entriesBefore);
        for (int level : {CLogger::Info, CLogger::Error}) {
            // Whole entries are compared, level name included, not substrings. "Waiting .... 1
            // minutes left for schedule time." must match in full, and the same text at another
            // level does not count.
            if (entries.contains(CLogger::levelName(level) + QLatin1Char(' ') + message))
                return true;
        }
        return false;
    }
    // Rows give short numbers and fullId makes the complete id. A message with an argument, such
    // as 66 with the bad time text, is written out in its row instead.
    static QStringList ids(std::initializer_list<int> numbers)
    {
        QStringList found;
        for (int number : numbers)
            found << fullId(number);
        return found;
    }

    const QString kSettingsNs = QStringLiteral("Settings");
    QSharedPointer<CScriptedStep> deploy;
    // Declared in the derived fixture, so it is destroyed before the base fixture's members, among
    // them the metadata it points to.
    std::unique_ptr<CScheduleCommandExecutor> schedule;
};

// Expected both when a mode that cannot deploy misses the time and when a waiting schedule is
// found too late.
const QString kMissedNotServed = QStringLiteral(
    "Unable to honor the schedule request, it can happen if service is not running or the mode is not "
    "AutoDeploy/AutoDeployReboot at the schedule time.");

// The result column follows a pattern. If a step ran, the run returns the last step's code. If
// none ran, it is 1 for a schedule that is waiting or turned down in an auto-deploy mode, and 0
// when the mode does not fit, a self-update is still in progress or nothing is left to do.
TEST_F(ScheduleTest, EveryTransitionOfTheScheduleStatus)
{
    // A deploy that ran and failed still completes the schedule, as with 7, 3 and 48; only 15 and
    // 50 leave it waiting. A schedule turned down for its request state, or for a change seen
    // before the time, keeps its RequestStatus, while a missed time or a baseline found changed at
    // the time sets "ScheduleFailed". After 50, WaitingForRetry moves to WaitingForStageAndDeploy.
    const Case cases[] = {
        {"not an auto-deploy mode, missed", Given().inMode("autostage").at(20 * 60),
         {CouldNotHonor, "ScheduleFailed", ids({64}), 0, 0, 0, kMissedNotServed}},
        {"not an auto-deploy mode, not missed", Given().inMode("autostage").at(-5 * 60),
         {Pending, "Pending", ids({65}), 0, 0, 0,
          "Cannot process schedule request at this moment as the current mode is not supported for schedule."}},
        {"pending, the scheduled time no date-time", Given().scheduledAt("next monday"),
         {CouldNotHonor, "ScheduleFailed", {fullId(66) + " next monday"}, 1, 0, 0,
          "Schedule time is not valid, can not accept the request."}},
        {"pending, missed", Given().at(16 * 60),
         {CouldNotHonor, "ScheduleFailed", ids({64}), 1, 0, 0, "Scheduled time passed by 16 minutes."}},
        {"pending, staged, nothing applicable", Given().stage(34, "Activated"),
         {Completed, "Activated", kUnchanged, 34, 1, 0, ""}},
        {"pending, staged, an hour ahead", Given(),
         {WaitingForDeploy, "Staged", kUnchanged, 34, 1, 0, "Schedule stage completed with return code : Success."}},
        {"pending, staged, the time has come", Given().at(5 * 60).deploy(7),
         {Completed, "Staged", kUnchanged, 7, 1, 1,
          "Schedule deploy completed with return code ComponentFailedToDeploy."}},
        {"pending, staged, the time has come, self-update", Given().at(0).selfUpdating(),
         {InProgress, "Staged", kUnchanged, 34, 1, 1, "This is self update case, deploy is in progress."}},
        {"pending, stage refused", Given().stage(15),
         {Pending, "Pending", kUnchanged, 15, 1, 0, "Schedule stage completed with return code : ."}},
        {"pending, an update manager runs", Given().option("StageImmediatelyAndRetryAtDeployTime").stage(50),
         {Pending, "Pending", kUnchanged, 50, 1, 0, "Deploy not permitted at this moment."}},
        {"StageImmediately, stage failed", Given().stage(45),
         {CouldNotHonor, "ScheduleFailed", ids({45}), 45, 1, 0,
          "Could not honor the schedule as schedule stage failed."}},
        {"retry at deploy time, stage failed", Given().option("StageImmediatelyAndRetryAtDeployTime").stage(45),
         {WaitingForRetry, "Pending", kUnchanged, 45, 1, 0, ""}},
        {"stage along with deploy, not arrived", Given().option("StageAlongWithDeploy"),
         {WaitingForStageAndDeploy, "Pending", kUnchanged, 1, 0, 0, "Waiting .... 60 minutes left for schedule time."}},
        {"stage along with deploy, arrived", Given().option("StageAlongWithDeploy").at(5 * 60).deploy(3),
         {Completed, "Pending", kUnchanged, 3, 0, 1, "Performing schedule deploy."}},
        {"waiting to stage and deploy, gate refuses", Given().in(WaitingForStageAndDeploy, "StageFailed").at(60),
         {CouldNotHonor, "StageFailed", ids({64}), 1, 0, 0,
          "Unable to honor the schedule request as deploy not allowed in the state StageFailed"}},
        {"waiting to retry, gate refuses", Given().in(WaitingForRetry, "Installing").at(60),
         {CouldNotHonor, "Installing", ids({64}), 1, 0, 0,
          "Command is not allowed when the request status is Installing."}},
        {"waiting to stage and deploy, deploy refused",
         Given().in(WaitingForStageAndDeploy, "Staged").at(60).deploy(15),
         {WaitingForStageAndDeploy, "Staged", kUnchanged, 15, 0, 1, "Stage/Deploy not permitted at this moment."}},
        {"waiting to retry, an update manager runs", Given().in(WaitingForRetry, "Pending").at(60).deploy(50),
         {WaitingForStageAndDeploy, "Pending", kUnchanged, 50, 0, 1, ""}},
        {"waiting to stage and deploy, deployed", Given().in(WaitingForStageAndDeploy, "Scheduled").at(60),
         {Completed, "Scheduled", kUnchanged, 34, 0, 1, ""}},
        {"waiting to retry, deploy failed", Given().in(WaitingForRetry, "Pending").at(60).deploy(48),
         {Completed, "Pending", kUnchanged, 48, 0, 1, ""}},
        {"waiting to retry, self-update", Given().in(WaitingForRetry, "Pending").at(60).selfUpdating(),
         {InProgress, "Pending", kUnchanged, 34, 0, 1, ""}},
        {"waiting to deploy, gate refuses", Given().in(WaitingForDeploy, "Installing").at(60),
         {CouldNotHonor, "Installing", ids({64}), 1, 0, 0, ""}},
        {"waiting to deploy, baseline changed", Given().in(WaitingForDeploy, "Staged").at(60).changedUri(),
         {CouldNotHonor, "ScheduleFailed", ids({64}), 1, 0, 0,
          "Unable to honor the schedule request, baseline URI has been changed."}},
        {"waiting to deploy, deploy refused", Given().in(WaitingForDeploy, "Staged").at(60).deploy(15),
         {WaitingForDeploy, "Staged", kUnchanged, 15, 0, 1, "Deploy not permitted at this moment."}},
        {"waiting to deploy, an update manager runs", Given().in(WaitingForDeploy, "Staged").at(60).deploy(50),
         {WaitingForDeploy, "Staged", kUnchanged, 50, 0, 1, ""}},
        {"waiting to deploy, deployed", Given().in(WaitingForDeploy, "Staged").at(60),
         {Completed, "Staged", kUnchanged, 34, 0, 1, ""}},
        {"waiting to deploy, self-update", Given().in(WaitingForDeploy, "Staged").at(60).selfUpdating(),
         {InProgress, "Staged", kUnchanged, 34, 0, 1, ""}},
        {"waiting to stage and deploy, request changed",
         Given().in(WaitingForStageAndDeploy, "Pending").appliance("Installing"),
         {CouldNotHonor, "Pending", ids({64}), 1, 0, 0,
          "Unable to honor the schedule request as onDemand stage/deploy was executed."}},
        {"waiting to retry, the appliance's request gone", Given().in(WaitingForRetry, "Pending").appliance(""),
         {CouldNotHonor, "Pending", ids({64}), 1, 0, 0, ""}},
        {"waiting to deploy, baseline changed before the time",
         Given().in(WaitingForDeploy, "Staged").changedUri("NVMexar"),
         {CouldNotHonor, "Staged", ids({64}), 1, 0, 0, ""}},
        {"waiting to stage and deploy, missed", Given().in(WaitingForStageAndDeploy, "Pending").at(16 * 60),
         {CouldNotHonor, "ScheduleFailed", ids({64}), 1, 0, 0, kMissedNotServed}},
        {"waiting to deploy, missed", Given().in(WaitingForDeploy, "Staged").at(3600).appliance("Staged"),
         {CouldNotHonor, "ScheduleFailed", ids({64}), 1, 0, 0, "Scheduled time passed by 60 minutes."}},
        {"waiting to deploy, not yet", Given().in(WaitingForDeploy, "Staged").appliance("StageFailed"),
         {WaitingForDeploy, "Staged", kUnchanged, 1, 0, 0, ""}},
        {"in progress, the self-update completed", Given().in(InProgress, "Staged").selfUpdateCompleted().deploy(7),
         {Completed, "Staged", kUnchanged, 7, 0, 1, "Self update completed."}},
        {"in progress, the self-update still running", Given().in(InProgress, "Staged").selfUpdating(),
         {InProgress, "Staged", kUnchanged, 0, 0, 0, "Scheduled deploy in progress."}},
        {"in progress, completed but not staged", Given().in(InProgress, "Installing").selfUpdateCompleted(),
         {InProgress, "Installing", kUnchanged, 0, 0, 0, "Scheduled deploy in progress."}},
        {"idle", Given().in(Idle, "Pending").at(-60),
         {Idle, "Pending", kUnchanged, 0, 0, 0, "Nothing to do... Schedule request completed or discarded."}},
        {"could not honor", Given().in(CouldNotHonor, "Pending").at(3600),
         {CouldNotHonor, "Pending", kUnchanged, 0, 0, 0, "Nothing to do... Schedule request completed or discarded."}},
        {"completed", Given().in(Completed, "Staged").at(0),
         {Completed, "Staged", kUnchanged, 0, 0, 0, "Nothing to do... Schedule request completed or discarded."}},
    };
    // The checks do not stop at a failure, so one bad row does not hide the rows after it; arrange
    // sets the state up again for each.
    for (const Case &c : cases)
        check(c);
}

// Differences are cut to whole minutes. 959 seconds late is 15 minutes and still deploys, 960 is
// 16 and is missed; 59 seconds early is 0 and has arrived, 61 is 1 and waits.
TEST_F(ScheduleTest, TheTimeChecksAtTheirEdges)
{
    // Lateness is judged before the stage: a run that starts ten minutes early and finds itself 40
    // minutes late after staging still deploys. Letter case is ignored for the mode and for
    // "staged", but the appliance's "Pending" must match exactly: "pending" ends the schedule,
    // while "Pending" keeps it waiting even with a changed baseline.
    const Case cases[] = {
        {"15 min 59 s late", Given().in(WaitingForDeploy, "Staged").at(15 * 60 + 59),
         {Completed, "Staged", kUnchanged, 34, 0, 1,
          "Schedule time arrived with -15 minutes difference in scheduled time."}},
        {"16 min late, waiting", Given().in(WaitingForRetry, "Pending").at(16 * 60),
         {CouldNotHonor, "ScheduleFailed", ids({64}), 1, 0, 0, "Scheduled time passed by 16 minutes."}},
        {"59 s early", Given().in(WaitingForStageAndDeploy, "Pending").at(-59),
         {Completed, "Pending", kUnchanged, 34, 0, 1,
          "Schedule time arrived with 0 minutes difference in scheduled time."}},
        {"61 s early", Given().in(WaitingForDeploy, "Staged").at(-61),
         {WaitingForDeploy, "Staged", kUnchanged, 1, 0, 0, "Waiting .... 1 minutes left for schedule time."}},
        {"the time passed during the stage", Given().at(-10 * 60).clockAfterStage(40 * 60),
         {Completed, "Staged", kUnchanged, 34, 1, 1, ""}},
        {"autostage 20 min late", Given().inMode("AutoStage").in(WaitingForDeploy, "Staged").at(20 * 60),
         {CouldNotHonor, "ScheduleFailed", ids({64}), 0, 0, 0, ""}},
        {"a changed baseline of the appliance itself",
         Given().in(WaitingForDeploy, "Staged").at(0).changedUri("nvmexar"),
         {Completed, "Staged", kUnchanged, 34, 0, 1, ""}},
        {"appliance state exactly Pending",
         Given().in(WaitingForStageAndDeploy, "Pending").appliance("Pending").changedUri(),
         {WaitingForStageAndDeploy, "Pending", kUnchanged, 1, 0, 0, ""}},
        {"appliance state pending", Given().in(WaitingForStageAndDeploy, "Pending").appliance("pending"),
         {CouldNotHonor, "Pending", ids({64}), 1, 0, 0, ""}},
        {"autodeployreboot in any case", Given().inMode("AutoDeployReboot").in(WaitingForDeploy, "staged").at(0),
         {Completed, "staged", kUnchanged, 34, 0, 1, ""}},
    };
    for (const Case &c : cases)
        check(c);
}

// Without the controller's time every time check is false.
TEST_F(ScheduleTest, AnUnreadableControllerClockNeitherMissesNorArrives)
{
    // The brackets are empty because there is no time text to show when the clock resource is
    // absent.
    const QString notValid = QStringLiteral("Tesk DateTime [] is not valid at this moment.");
    // The unsupported mode gives message 65 and not 64, since without a time the schedule cannot
    // count as missed. That row also expects the controller's own missing-resource message ahead
    // of it; the others expect their messages untouched.
    const Case cases[] = {
        {"waiting keeps waiting", Given().in(WaitingForDeploy, "Staged").clockUnreadable(),
         {WaitingForDeploy, "Staged", kUnchanged, 1, 0, 0, notValid}},
        {"pending neither misses nor arrives", Given().option("StageAlongWithDeploy").clockUnreadable(),
         {WaitingForStageAndDeploy, "Pending", kUnchanged, 1, 0, 0, notValid}},
        {"an immediate stage still runs", Given().clockUnreadable(),
         {WaitingForDeploy, "Staged", kUnchanged, 34, 1, 0, notValid}},
        {"not an auto-deploy mode, the controller's error first", Given().inMode("ondemand").clockUnreadable(),
         {Pending, "Pending", {"Base.1.8.ResourceMissingAtURI", fullId(65)}, 0, 0, 0, ""}},
    };
    for (const Case &c : cases)
        check(c);
}

// A deploy refused on the first run, or right after the immediate stage, waits for the next run as a
// refusal in the waiting statuses does: the schedule is not completed.
TEST_F(ScheduleTest, ARefusedDeployOfTheFirstRunWaitsForTheNext)
{
    // The status left behind decides what the next run repeats. Without a stage it is
    // WaitingForStageAndDeploy; after the immediate stage it is WaitingForDeploy, so the finished
    // stage is not run again. RequestStatus stays "Pending" or "Staged", which lets the next run
    // pass.
    const Case cases[] = {
        {"stage along with deploy, arrived, refused", Given().option("StageAlongWithDeploy").at(5 * 60).deploy(15),
         {WaitingForStageAndDeploy, "Pending", kUnchanged, 15, 0, 1, "Stage/Deploy not permitted at this moment."}},
        {"stage along with deploy, arrived, an update manager runs",
         Given().option("StageAlongWithDeploy").at(5 * 60).deploy(50),
         {WaitingForStageAndDeploy, "Pending", kUnchanged, 50, 0, 1, "Stage/Deploy not permitted at this moment."}},
        {"staged, the time has come, refused", Given().at(5 * 60).deploy(15),
         {WaitingForDeploy, "Staged", kUnchanged, 15, 1, 1, "Deploy not permitted at this moment."}},
        {"staged, the time has come, an update manager runs", Given().at(0).deploy(50),
         {WaitingForDeploy, "Staged", kUnchanged, 50, 1, 1, "Deploy not permitted at this moment."}},
    };
    for (const Case &c : cases)
        check(c);
}

// Times without a zone are UTC whatever the host's zone, and a far-off time is minutes away, not missed.
TEST_F(ScheduleTest, ZonelessAndFarOffTimesAreReadAsUtcInWholeMinutes)
{
    // The zone belongs to the whole process, so it is saved here and put back at the end, or later
    // tests would run in Berlin time.
    const QByteArray savedZone = qgetenv("TZ");
    // Berlin is two hours ahead of UTC in June. Read as local time, 12:00 would be 10:00 UTC and,
    // with the clock at 11:55, 115 minutes late and missed, instead of five minutes ahead.
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
    // The year 9999 is about 4.19 billion minutes away, more than a 32-bit int holds. Wrapped, it
    // would turn negative and look long past, so the row fails if the minutes are kept too narrow.
    const Case cases[] = {
        {"zone-less, five minutes ahead",
         Given().option("StageAlongWithDeploy").scheduledAt("2026-06-01T12:00:00").at(-5 * 60),
         {WaitingForStageAndDeploy, "Pending", kUnchanged, 1, 0, 0, "Waiting .... 5 minutes left for schedule time."}},
        {"thousands of years ahead", Given().option("StageAlongWithDeploy").scheduledAt("9999-01-01T00:00:00Z"),
         {WaitingForStageAndDeploy, "Pending", kUnchanged, 1, 0, 0, ""}},
    };
    for (const Case &c : cases)
        check(c);
    // A null array means the variable was not set at all, which differs from set but empty, so it
    // is removed rather than set to an empty value.
    if (savedZone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", savedZone);
    ::tzset();
}

TEST_F(ScheduleTest, TheStatusReachesTheControllerAsTheApplianceShowsIt)
{
    // Two runs of the same executor without a new arrange between them: the first stages and
    // stores WaitingForDeploy, and the second has to pick up from that stored status.
    arrange(Given());
    EXPECT_EQ(schedule->execute(), 34);
    EXPECT_EQ(settingsNow()["Schedule"]["ScheduleStatus"].asString(), "Waiting");
    // Five minutes late is within the allowed delay, so the second run deploys at once.
    setClock(true, 5 * 60);
    // The scripted deploy changes no state by itself, so the hook plays the part of a deploy that
    // activates the update. Setting it after the first run is early enough, as that run does not
    // deploy.
    deploy->hook = [this] { metadata->setString(kSettingsNs, QStringLiteral("RequestStatus"), "Activated"); };
    EXPECT_EQ(schedule->execute(), 34) << "the next run deploys";
    EXPECT_EQ(settingsNow()["Schedule"]["ScheduleStatus"].asString(), "Completed");
    EXPECT_EQ(stateNow(), "Activated");
    // One deploy over both runs confirms that the first only staged.
    EXPECT_EQ(deploy->runs, 1);
}

} // namespace
