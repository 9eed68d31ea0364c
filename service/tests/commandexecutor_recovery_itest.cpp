// The recovery of an interrupted stage or deploy against the simulator: one case per transition,
// the other processes that keep it away, the deploy finish of an interrupted self-update, and the
// failures of the state write and the eject.
#include "installcommandexecutor_itest_support.h"
#include "stageddeployment.h"

#include "deploy/recovercommandexecutor.h"
#include "rest/zepinterface.h"

namespace {

using namespace installtest;

// An eject reaches the simulator as a PATCH of this resource, so ejects() counts those requests
// and the failing-eject test scripts an error for them.
const char kDvd[] = "/redfish/v1/Managers/1/VirtualMedia/2";
// What "ps -fC vyn" answers when the service is up: a header and one process whose command line
// ends in /svc. Only cases with serviceRuns set get this answer.
const char kAgentService[] = "UID PID PPID C STIME TTY TIME CMD\nroot 7 1 0 10:00 ? 00:00:01 /opt/vyn/bin/vyn /svc\n";

enum InstallDetails { NoDetails, BrandedDetails, DebrandedDetails };

// The starting point of a case. The defaults stand for an idle schedule, an on-demand run and no
// other process, so a row names its request and then only the members up to the last one it
// changes. Initialisation goes by position, so inserting a member in the middle shifts the meaning
// of the rows.
struct Given
{
    const char *request;
    bool selfUpdate = false;
    int scheduleStatus = CZEPInterface::ScheduleIdle;
    const char *options = "StageImmediatelyAndRetryAtDeployTime";
    InstallDetails details = NoDetails;
    bool updateManagerRuns = false;
    bool asService = false;
    bool serviceRuns = false;
};

// What must hold after the run. The message and the additional numbers are compared only when
// request is not null; the result, the finish runs, the self-update flag and the ejects are
// checked for each row.
struct Expected
{
    const char *request; // nullptr: nothing written
    const char *message;
    QList<int> additional;
    int result;
    int finishRuns;
    bool selfUpdateAfter;
    int ejects;
};

struct Case
{
    const char *name;
    Given given;
    Expected expected;
};

class RecoveryTest : public InstallTest
{
protected:
    // Builds the whole situation anew, so that one test can run many cases in a row. Call it
    // before any write is refused or any failure is scripted, because it seeds pages and records
    // itself.
    void arrange(const Given &g)
    {
        prepare(members({{"IsSelfUpdate", g.selfUpdate}}),
                members({{"RequestStatus", g.request},
                         {"Schedule", scheduleOf(g.options)},
                         {"AdditionalMessageIDs", Json::Value(Json::arrayValue)}}));
        // scheduleOf() puts "Idle" on the page whatever the case says; the status under test is
        // set here.
        json->setScheduleStatus(g.scheduleStatus);
        resetFakes(g.updateManagerRuns);
        // This must follow resetFakes(), which replaces the fakes and with them the answers given
        // so far.
        if (g.serviceRuns)
            fakes->answer("ps", {"-fC", "vyn"}, kAgentService);
        placeInstallDetails(g.details);
        // The finish step returns 1 while the rows that run it expect 28, which shows that its
        // result does not become the result of the recovery. The test keeps a share of the pointer
        // to read the number of runs afterwards.
        finish = QSharedPointer<CScriptedStep>::create(1);
        recovery = std::make_unique<CRecoverCommandExecutor>(g.asService, false, metadata.get(), adapter.get(), finish);
    }
    static Json::Value scheduleOf(const char *options)
    {
        Json::Value schedule(Json::objectValue);
        schedule["DateTime"] = "2026-06-01T12:00:00Z";
        schedule["ScheduleOptions"] = options;
        schedule["ScheduleStatus"] = "Idle";
        return schedule;
    }
    // The update manager of the build staged, with its install-details file when asked for.
    void placeInstallDetails(InstallDetails details)
    {
        // The cases share one root directory, so what an earlier one left must go first. Without
        // removing both variants, the row "self-update, neither" would find the file of the
        // debranded row before it and run the finish step instead of failing the install.
        QDir(staging).removeRecursively();
        QFile::remove(CNVKOLAdapter::getInstallDetailsFilePath(false));
        QFile::remove(CNVKOLAdapter::getInstallDetailsFilePath(true));
        const bool debranded = details == DebrandedDetails;
        // NoDetails counts as branded here, so the staging directory is filled even when no
        // install-details file follows.
        CStagedDeployment(staging, debranded, {});
        if (details == NoDetails)
            return;
        const QString path = CNVKOLAdapter::getInstallDetailsFilePath(debranded);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // A failed assertion leaves only this helper, not the test that called it; the case would
        // go on without the file.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<InstallDetails/>\n");
    }
    // The record store refuses every write from now on: its lock cannot be taken.
    void refuseLocalWrites() const
    {
        // A directory takes the place of the lock file, so it cannot be opened as a file. The file
        // has to be removed first, since mkpath cannot create a directory over it.
        const QString lock = root.path() + QStringLiteral("/opt/vyn/vital/records.lock");
        QFile::remove(lock);
        QDir().mkpath(lock);
    }
    // A running total that includes what seeding may have sent, so only the difference between two
    // readings says something about the recovery.
    size_t writes() const { return hits("PATCH", kSettings) + hits("PATCH", kRoot) + hits("PUT", kSettings); }
    size_t ejects() const { return hits("PATCH", kDvd); }
    bool selfUpdateNow() const { return rootNow()["IsSelfUpdate"].asBool(); }

    // Runs one row. The counts are read after arrange() so that its own requests are not taken for
    // the recovery's. A row that expects no write must leave both the number of writes and the
    // request state as they were.
    void check(const Case &c)
    {
        SCOPED_TRACE(c.name);
        arrange(c.given);
        const size_t writesBefore = writes();
        const size_t ejectsBefore = ejects();
        EXPECT_EQ(recovery->execute(), c.expected.result);
        EXPECT_EQ(finish->runs, c.expected.finishRuns);
        EXPECT_EQ(selfUpdateNow(), c.expected.selfUpdateAfter);
        EXPECT_EQ(ejects() - ejectsBefore, size_t(c.expected.ejects));
        if (!c.expected.request) {
            EXPECT_EQ(writes(), writesBefore) << "nothing written";
            EXPECT_EQ(stateNow(), c.given.request);
            return;
        }
        EXPECT_EQ(stateNow(), c.expected.request);
        EXPECT_EQ(messageNow(), c.expected.message);
        QStringList additional;
        // The rows hold message numbers while the controller holds full identifiers. The
        // comparison covers the order as well as the content.
        for (int number : c.expected.additional)
            additional << fullId(number);
        EXPECT_EQ(messageIds(), additional);
    }

    QSharedPointer<CScriptedStep> finish;
    std::unique_ptr<CRecoverCommandExecutor> recovery;
};

TEST_F(RecoveryTest, EveryTransitionOfAnInterruptedRequest)
{
    using S = CZEPInterface;
    // A result of 57 means a repaired stage, 58 a repaired install and 28 nothing to repair. For
    // an interrupted stage the schedule decides: a waiting one with the retry option goes back to
    // "Scheduled" with message 71 and one eject, a waiting one with other options becomes
    // "ScheduleFailed" with 64, and an idle one or one in progress becomes "StageFailed".
    const Case cases[] = {
        {"staging, no schedule", {"Staging"}, {"StageFailed", "RecoveryStageFailed", {}, 57, 0, false, 0}},
        {"staging in lower case", {"staging"}, {"StageFailed", "RecoveryStageFailed", {}, 57, 0, false, 0}},
        {"staging, schedule in progress", {"Staging", false, S::ScheduleDeployInProgress},
         {"StageFailed", "RecoveryStageFailed", {}, 57, 0, false, 0}},
        {"staging, waiting to retry at deploy time", {"Staging", false, S::SchedulePending},
         {"Scheduled", "RecoveryStageFailed", {71}, 57, 0, false, 1}},
        {"staging, waiting, stage immediately", {"Staging", false, S::ScheduleWaitingForDeploy, "StageImmediately"},
         {"ScheduleFailed", "RecoveryStageFailed", {64}, 57, 0, false, 0}},
        {"staging, waiting, stage along with deploy", {"Staging", false, S::ScheduleWaitingForStageAndDeploy, "x"},
         {"ScheduleFailed", "RecoveryStageFailed", {64}, 57, 0, false, 0}},
        {"installing, no self-update", {"Installing"}, {"InstallFailed", "RecoveryDeployFailed", {}, 58, 0, false, 0}},
        {"self-update, branded install details", {"Installing", true, S::ScheduleIdle, "", BrandedDetails},
         {nullptr, "", {}, 28, 1, true, 0}},
        {"self-update, debranded install details", {"Installing", true, S::ScheduleIdle, "", DebrandedDetails},
         {nullptr, "", {}, 28, 1, true, 0}},
        {"self-update, the update manager runs", {"Installing", true, S::ScheduleIdle, "", NoDetails, true},
         {nullptr, "", {}, 28, 0, true, 0}},
        {"self-update, neither", {"Installing", true}, {"InstallFailed", "RecoveryDeployFailed", {}, 58, 0, false, 0}},
        {"staged", {"Staged"}, {nullptr, "", {}, 28, 0, false, 0}},
        {"scheduled", {"Scheduled", true}, {nullptr, "", {}, 28, 0, true, 0}},
        {"empty", {""}, {nullptr, "", {}, 28, 0, false, 0}},
        {"as the service: no on-demand lock is ever held",
         {"Staging", false, S::ScheduleIdle, "", NoDetails, false, true, true},
         {"StageFailed", "RecoveryStageFailed", {}, 57, 0, false, 0}},
        {"on demand while the service runs", {"Installing", false, S::ScheduleIdle, "", NoDetails, false, false, true},
         {nullptr, "", {}, 28, 0, false, 0}},
        {"staging while the update manager runs", {"Staging", false, S::ScheduleIdle, "", NoDetails, true},
         {nullptr, "", {}, 28, 0, false, 0}},
        {"installing while the update manager runs", {"Installing", false, S::ScheduleIdle, "", NoDetails, true},
         {nullptr, "", {}, 28, 0, false, 0}},
    };
    for (const Case &c : cases)
        check(c);
    // The log gathers the lines of all the rows, so these checks show that some row wrote each
    // line, not which one.
    EXPECT_TRUE(log->contains(CLogger::Info, "Successfully recovered from staging; state set to StageFailed"));
    EXPECT_TRUE(log->contains(CLogger::Info, "Successfully recovered from installing; state set to InstallFailed"));
    EXPECT_TRUE(
        log->contains(CLogger::Info, "KOL_InstallDetails.xml exists; running deploy finish as part of recovery\n"));
    EXPECT_TRUE(log->contains(CLogger::Info, "KOL is running; no recovery needed\n"));
    EXPECT_TRUE(log->contains(CLogger::Info, "Dismounting ISO Success\n"));
}

TEST_F(RecoveryTest, ARefusedStateWriteIsTheResultAndKeepsTheSelfUpdate)
{
    // The same situation as the row "self-update, neither", which gives 58 and clears the flag
    // when the records can be written. Here the flag has to survive, so it may not be cleared
    // ahead of a state write that fails.
    arrange({"Installing", true});
    refuseLocalWrites();
    EXPECT_EQ(recovery->execute(), 1) << "never read as a repair (58) or nothing to repair (28)";
    EXPECT_TRUE(selfUpdateNow());
    EXPECT_FALSE(log->contains(CLogger::Info, "Successfully recovered from installing; state set to InstallFailed"));
}

TEST_F(RecoveryTest, AFailingEjectIsOnlyLogged)
{
    arrange({"Staging", false, CZEPInterface::ScheduleWaitingForRetryStageAndDeploy});
    // The eject is refused, yet the result stays 57 and the state still becomes "Scheduled". The
    // only traces are the log line and the controller's own identifier, which moves ahead of
    // message 71.
    service->script(sessiontest::script("PATCH", 500, 100, kDvd));
    EXPECT_EQ(recovery->execute(), 57);
    EXPECT_TRUE(log->contains(CLogger::Error, "Dismounting ISO failed\n"));
    EXPECT_EQ(stateNow(), "Scheduled");
    EXPECT_EQ(messageIds(), QStringList({"Base.1.8.GeneralError", fullId(71)})) << "the controller's error first";
}

} // namespace
