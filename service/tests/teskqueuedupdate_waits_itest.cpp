// The queued-update executor's waits for items the controller or the firmware deploys, its
// reset-server requests through the reboot step, and its reboot detection, on the moving clock.
#include "teskqueuedupdate_itest_support.h"
#include "wallclockstep.h"

#include <gtest/gtest.h>

namespace {

using namespace queuedtest;

// The length of the pause between two reads of an item. Counting sleeps of exactly this length
// counts the polls, apart from the shorter pauses between retries. The wait for the appliance's
// state in the reset-server requests has the same length.
const int kPollMs = 30000;
const QString kWaitLink = QString::fromStdString(itemLink(1));

// Runs the waits against an item in the simulator without real delay: each sleep moves the clock
// on at once, and a test's hook can change the item or the appliance in the middle of a wait. The
// host answers with an uptime of 600 seconds, so bootText(600) is its actual boot time and a
// larger number gives an earlier one.
class QueuedWaitTest : public QueuedTest
{
protected:
    void SetUp() override
    {
        QueuedTest::SetUp();
        uptime(600);
        executor = makeQueued();
    }
    void TearDown() override
    {
        // The executor was given raw pointers to objects of the base fixtures, so it is released
        // before they are torn down.
        executor.reset();
        QueuedTest::TearDown();
    }

    // Item 1 in that state, with a result identifier (null: none).
    void putItem(const char *state, const Json::Value &messageId = Json::Value(), int n = 1)
    {
        Json::Value i = item(n, n);
        i.removeMember("Component");
        i["State"] = state;
        if (!messageId.isNull())
            i["Result"]["MessageId"] = messageId;
        service->putResource(i);
    }
    QStringList infos(const QString &prefix) const
    {
        QStringList found;
        for (const QString &m : log->messagesOf(CLogger::Info))
            if (m.startsWith(prefix))
                found << m.trimmed();
        return found;
    }
    QString bootText(int uptimeSeconds) const { return bootTime(uptimeSeconds).toString(kBootFormat); }
    // The host's uptime query fails from now on.
    void uptimeUnreadable()
    {
        // Replaces the fakes so that the uptime answer from SetUp no longer serves, then lets the
        // query exit with 1 and no output.
        freshFakes();
        fakes->answer("esxcli", {"system", "stats", "uptime", "get"}, QByteArray(), 1);
    }
    // The appliance's request in that state, alike in the agent's settings.
    void applianceRequest(const char *state)
    {
        seedAppliance(appliance(state));
        setSettings("RequestStatus", state);
    }

    std::unique_ptr<CTESKQueuedUpdateExecutor> executor;
};

TEST_F(QueuedWaitTest, AFinishedItemEndsTheWaitAtOnce)
{
    putItem("Complete", "Base.SystemResetRequired");
    // The item is read before the first pause, so a finished one costs no poll. The return value 0
    // says that the item has ended; whether it needs a reboot or failed is told by the two flags.
    EXPECT_EQ(executor->waitForControllerItem(kWaitLink), 0);
    EXPECT_EQ(moving.sleepsOf(kPollMs), 0);
    EXPECT_TRUE(executor->isRebootNeeded());
    EXPECT_FALSE(executor->isFailureSeen());
    // This message of success is written at the error level, so a search among the informational
    // ones would miss it.
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Component [component1.zip] deployment completed")));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Non type D Component state is Complete.")));
}

TEST_F(QueuedWaitTest, AFailedItemIsAFailureWhateverItsResultSays)
{
    struct Row
    {
        const char *state;
        Json::Value messageId;
    };
    // The state alone decides, without case: Expired is a failure even with a Success result, and
    // a failed item asking for a system reset does not get a reboot.
    const Row rows[] = {{"Exception", "UpdateFailed"}, {"Exception", Json::Value()}, {"Expired", "Success"},
                        {"exception", "SystemResetRequired"}};
    for (const Row &row : rows) {
        // A new executor for each row, because a failure once seen stays and would hide what the
        // next row does.
        auto queued = makeQueued();
        // First raises the reboot flag with a completed item, so that the failed item has
        // something to clear.
        putItem("Complete", "SystemResetRequired");
        ASSERT_EQ(queued->waitForControllerItem(kWaitLink), 0);
        ASSERT_TRUE(queued->isRebootNeeded());
        putItem(row.state, row.messageId);
        EXPECT_EQ(queued->waitForControllerItem(kWaitLink), 0) << row.state;
        EXPECT_TRUE(queued->isFailureSeen()) << row.state;
        EXPECT_FALSE(queued->isRebootNeeded()) << row.state;
    }
}

TEST_F(QueuedWaitTest, OnceAFailureIsSeenLaterItemsChangeNeitherFlag)
{
    putItem("Exception", "UpdateFailed");
    ASSERT_EQ(executor->waitForControllerItem(kWaitLink), 0);
    putItem("Complete", "SystemResetRequired");
    EXPECT_EQ(executor->waitForControllerItem(kWaitLink), 0);
    EXPECT_TRUE(executor->isFailureSeen());
    EXPECT_FALSE(executor->isRebootNeeded());
    // The completed item's state message is missing, so after a failure the wait still runs to its
    // end but the item's outcome is no longer taken in.
    EXPECT_EQ(log->messagesOf(CLogger::Info).count(QStringLiteral("Non type D Component state is Complete.")), 0);
}

TEST_F(QueuedWaitTest, AnItemThatNeverFinishesEndsAfterAnHour)
{
    putItem("InProgress");
    EXPECT_EQ(executor->waitForControllerItem(kWaitLink), 1);
    // The limit is checked between polls, so the wait may overrun the hour by one pause of 30
    // seconds and some short retry pauses, but not by more.
    EXPECT_GT(moving.elapsed(), 3600000);
    EXPECT_LE(moving.elapsed(), 3600000 + kPollMs + 3 * 2000);
    const QStringList progress = infos(QStringLiteral("Waited for the Tesk task queue for"));
    ASSERT_GE(progress.size(), 3);
    EXPECT_EQ(progress.mid(0, 3), QStringList({"Waited for the Tesk task queue for 10 minutes",
                                               "Waited for the Tesk task queue for 20 minutes",
                                               "Waited for the Tesk task queue for 30 minutes"}));
    // 20 polls of 30 seconds are 10 minutes, and the hour holds six of those.
    EXPECT_EQ(progress.size(), 6) << "one every 20 polls of the hour";
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Component component1.zip not completed within one hour timeout period")));
    // A timeout is told by the return value 1 alone; the failure flag is kept for items that ended
    // badly.
    EXPECT_FALSE(executor->isFailureSeen());
}

TEST_F(QueuedWaitTest, AnItemThatIsGoneEndsTheWaitFiveMinutesLater)
{
    // No item was put into the simulator, so each read gets 404. That is not final at once: the
    // wait goes on for another 300 seconds in case the item comes back, then returns 1.
    EXPECT_EQ(executor->waitForControllerItem(kWaitLink), 1);
    EXPECT_GT(moving.elapsed(), 300000);
    EXPECT_LE(moving.elapsed(), 300000 + kPollMs + 3 * 4000);
    EXPECT_TRUE(logged(CLogger::Error,
                       QStringLiteral("GET command for %1 failed with return code 404, Task queue URI might have deleted. "
                                      "Please retry the operation to update other pending task queue items.")
                           .arg(kWaitLink)));
}

TEST_F(QueuedWaitTest, TheHourAndTheGraceAreElapsedTimeWhateverTheTimeOfDayDoes)
{
    struct CCase
    {
        bool gone;
        qint64 step;
        qint64 limit;
    };
    // The item gone first: the later cases put it back.
    const CCase cases[] = {{true, -3600000, 300000}, {true, 3600000, 300000},
                           {false, -3600000, 3600000}, {false, 3600000, 3600000}};
    CWallClockStep wall;
    for (const CCase &c : cases) {
        SCOPED_TRACE(c.step);
        if (!c.gone)
            putItem("InProgress");
        // The clock runs on from one case to the next, so each case is measured from its own
        // start.
        const qint64 start = moving.elapsed();
        bool stepped = false;
        moving.hook = [&](int milliseconds) {
            // Steps the time of day once per case, during the first pause between polls. The
            // length is tested first, so a short retry pause does not use up the one step.
            if (milliseconds == kPollMs && !std::exchange(stepped, true))
                wall.step(c.step);
        };
        EXPECT_EQ(executor->waitForControllerItem(kWaitLink), 1);
        EXPECT_GT(moving.elapsed() - start, c.limit);
        EXPECT_LE(moving.elapsed() - start, c.limit + kPollMs + 3 * 4000);
    }
}

TEST_F(QueuedWaitTest, AReadAfterTheItemWentGivesTheWholeHourBack)
{
    // A read makes up to three tries, so six answers of 404 make the item look gone for two reads.
    // After that it is found in progress.
    service->script(sessiontest::script("GET", 404, 2 * 3, itemLink(1)));
    putItem("InProgress");
    moving.hook = [&](int) {
        // 400 seconds lie beyond the five minutes allowed for a missing item. If that shorter
        // limit still held after the item was read again, the wait would have returned 1 before
        // this point.
        if (moving.elapsed() > 400000)
            putItem("Complete");
    };
    EXPECT_EQ(executor->waitForControllerItem(kWaitLink), 0);
    EXPECT_GT(moving.elapsed(), 400000);
}

TEST_F(QueuedWaitTest, AFailedReadIsTriedAgainAtTheNextPoll)
{
    // Three failures use up the tries of one read. The next read, one pause later, finds the item
    // complete.
    service->script(sessiontest::script("GET", 500, 3, itemLink(1)));
    putItem("Complete");
    EXPECT_EQ(executor->waitForControllerItem(kWaitLink), 0);
    EXPECT_EQ(moving.sleepsOf(kPollMs), 1);
}

// ---- reset-server requests ----

TEST_F(QueuedWaitTest, AResetRequestWithoutLeaveToRebootIsRecordedOnly)
{
    // Although nothing is rebooted, the request leaves its mark: the message identifier says a
    // reboot is due, and the present boot time is stored so that a later run can tell whether the
    // host has booted since.
    EXPECT_EQ(executor->processResetServerRequest(false), 1);
    EXPECT_EQ(controllerSettings()["MessageID"], "TeskQueuedUpdateRebootRequired");
    EXPECT_EQ(controllerRoot()["LastBootUptime"], bootText(600).toStdString());
    EXPECT_EQ(executor->messageCode(), 87);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Reset server request is not processed by VYN")));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Set the vyn service mode to autodeployreboot using command vyn -set "
                                                     "mode=autodeployreboot or issue vyn -deployreboot ondemand command")));
    EXPECT_TRUE(rebootCalls().isEmpty());
}

TEST_F(QueuedWaitTest, AnUnreadableBootTimeStopsTheRequest)
{
    uptimeUnreadable();
    // An old value, to show that it is overwritten with an empty text and not left to be mistaken
    // for the boot time of this request. Even with leave to reboot, the request stops there.
    setRoot("LastBootUptime", "20240101000000");
    makeMetadata();
    auto queued = makeQueued(true);
    EXPECT_EQ(queued->processResetServerRequest(true), 1);
    EXPECT_EQ(controllerRoot()["LastBootUptime"], "");
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Reset server request is not processed by VYN as server uptime is "
                                                     "empty or cannot be read")));
    EXPECT_TRUE(rebootCalls().isEmpty());
}

TEST_F(QueuedWaitTest, TheAppliancesRequestMustWaitForItsReboot)
{
    setRoot("OperationRequestor", "nvmexar");
    applianceRequest("Installing");
    makeMetadata();
    // A reboot would succeed if it were asked for, so the empty list of calls at the end comes
    // from the state check and not from a failing command.
    answerReboot(0);
    auto reboot = QSharedPointer<CRebootCommandExecutor>::create(false, false, metadata.get(), false, true);
    auto queued = makeQueued(false, QString(), reboot);
    EXPECT_EQ(queued->processResetServerRequest(true), 1);
    // The state is given one pause of 30 seconds to move on; as it is still Installing after that,
    // the request ends with 1 and the status is left as it was.
    EXPECT_EQ(moving.sleepsOf(kPollMs), 1);
    EXPECT_EQ(controllerSettings()["RequestStatus"], "Installing");
    EXPECT_EQ(controllerSettings()["MessageID"], "RebootCouldNotBeHonored");
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Current state is Installing, VYN will Wait for 30 seconds for the "
                                                      "state to be moved to InstalledPendingReboot by Mexar.")));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Operation requestor is nvmexar and state is Installing, could not "
                                                     "honor the reset server request")));
    EXPECT_TRUE(rebootCalls().isEmpty());
}

TEST_F(QueuedWaitTest, TheAppliancesRequestRebootsOnceItIsPending)
{
    setRoot("OperationRequestor", "NVMexar");
    applianceRequest("Installing");
    makeMetadata();
    answerReboot(0);
    auto reboot = QSharedPointer<CRebootCommandExecutor>::create(false, false, metadata.get(), false, true);
    auto queued = makeQueued(false, QString(), reboot);
    moving.hook = [&](int ms) {
        // Moves just the appliance's own request on, while the agent's settings still say
        // Installing, so the state must be read from the appliance again after the pause.
        if (ms == kPollMs)
            seedAppliance(appliance("InstalledPendingReboot"));
    };
    const int result = queued->processResetServerRequest(true);
    // The executor itself has no leave to reboot; the appliance's request sets the override on the
    // reboot step instead. The requestor is matched without case.
    EXPECT_TRUE(reboot->isOverride());
    EXPECT_EQ(rebootCalls().size(), 1);
    EXPECT_EQ(result, 34);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Operation requestor is NVMexar and state is InstalledPendingReboot "
                                                     "continue processing reset server request")));
}

TEST_F(QueuedWaitTest, TheAdministratorsRequestRunsTheRebootStep)
{
    const std::pair<int, int> rows[] = {{0, 34}, {1, 56}};
    for (const auto &[answer, expected] : rows) {
        // New fakes for each row keep the count of reboot calls at one, and they need the uptime
        // answer again. A command that exits with 0 gives 34, one that exits with 1 gives 56.
        freshFakes();
        uptime(600);
        answerReboot(answer);
        auto reboot = QSharedPointer<CRebootCommandExecutor>::create(false, false, metadata.get(), false, true);
        auto queued = makeQueued(true, QString(), reboot);
        EXPECT_EQ(queued->processResetServerRequest(false), expected) << answer;
        EXPECT_EQ(queued->messageCode(), 87);
        EXPECT_EQ(rebootCalls().size(), 1) << answer;
        EXPECT_FALSE(reboot->isOverride());
    }
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Processing reset server request")));
}

// ---- reboot detection ----

TEST_F(QueuedWaitTest, ARequestedRebootIsDoneOnceTheHostBootedAfterTheRecordedTime)
{
    const QString notSet = QStringLiteral("Last reboot time is not set, reboot is not yet performed");
    struct Row
    {
        QString recorded;
        bool done;
    };
    // The host booted 600 seconds ago, and a difference of up to 5 seconds counts as the same
    // boot. A recorded time 5 seconds earlier is therefore no reboot, 6 seconds is one. An unset
    // time means not done, but a text that cannot be read as a time means done.
    const Row rows[] = {{QStringLiteral("NONE"), false},  {QString(), false},      {bootText(600 + 3), false},
                        {bootText(600 + 5), false},        {bootText(600 + 6), true}, {QStringLiteral("garbage"), true}};
    for (const Row &row : rows) {
        setRoot("LastBootUptime", row.recorded.toStdString());
        makeMetadata();
        EXPECT_EQ(makeQueued()->isRequestedRebootDone(), row.done) << row.recorded.toStdString();
    }
    EXPECT_EQ(log->messagesOf(CLogger::Info).count(notSet), 2);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Requested reboot is already performed")));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Recorded last boot time : ") + bootText(606)));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Actual last boot time   : ") + bootText(600)));
}

// Adds the two ways into the detection: a completed queue with a reboot due, and a queue whose
// items decide. Both helpers remake the metadata interface, and detect builds a new executor on
// it, so they have to come before detect. Its answer is true while a reboot is still called for
// and false once the host has booted.
class RebootDetectionTest : public QueuedWaitTest
{
protected:
    // Mode 87: a completed queue whose reboot is still due.
    void awaitReboot(const std::string &recorded)
    {
        queue->setStates({"Complete"});
        setSettings("MessageID", "TeskQueuedUpdateRebootRequired");
        setRoot("LastBootUptime", recorded);
        makeMetadata();
    }
    // The queue's members as items in these states, each for the firmware alone or for the agent.
    void queueOf(const std::vector<std::pair<const char *, const char *>> &members)
    {
        std::vector<std::string> states;
        for (size_t i = 0; i < members.size(); ++i) {
            Json::Value it = item(int(i) + 1, int(i) + 1);
            it.removeMember("Component");
            it["State"] = members[i].first;
            it["UpdatableBy"] = Json::Value(Json::arrayValue);
            it["UpdatableBy"].append(members[i].second);
            service->putResource(it);
            // The queue's own entry is Pending for each member, whatever state its item was given
            // above.
            states.push_back("Pending");
        }
        queue->setStates(states);
        makeMetadata();
    }
    bool detect() { return makeQueued(true)->isRebootDetected(); }
};

TEST_F(RebootDetectionTest, InModeRebootRequiredTheRecordedBootTimeDecides)
{
    const QString detected = QStringLiteral("Reboot detected. Use -verify command to move the state to activated");
    // The recorded boot lies 100 seconds before the actual one, so the host has booted since and
    // no further reboot is called for.
    awaitReboot(bootText(700).toStdString());
    EXPECT_FALSE(detect());
    EXPECT_EQ(loggedCount(CLogger::Info, detected), 1);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Mode of update is detected as 87.")));

    for (const char *unset : {"None", "", "NONE"}) {
        awaitReboot(unset);
        EXPECT_TRUE(detect()) << unset;
    }
    EXPECT_EQ(loggedCount(CLogger::Info, detected), 1) << "an unset time is no reboot";

    // The same recorded time gave false above; with the actual boot time unreadable there is
    // nothing to compare it with, and the reboot stays due.
    awaitReboot(bootText(700).toStdString());
    uptimeUnreadable();
    EXPECT_TRUE(detect()) << "unreadable boot time";
}

TEST_F(RebootDetectionTest, OtherwiseAPendingFirmwareItemAtTheRightPlaceAsksForTheReboot)
{
    // A pending firmware item counts when it comes first or straight after a completed item.
    // Behind a pending agent item it does not, since that one has to be deployed before the
    // reboot.
    queueOf({{"Pending", "Uefi"}});
    EXPECT_TRUE(detect());
    queueOf({{"Complete", "Bmc"}, {"Pending", "Uefi"}});
    EXPECT_TRUE(detect());
    queueOf({{"Pending", "RuntimeAgent"}, {"Pending", "Uefi"}});
    EXPECT_FALSE(detect());
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Current deploy status is InstalledPendingReboot. Activation cannot "
                                                     "be performed.")));
}

TEST_F(RebootDetectionTest, AnUnreadableMemberIsSkippedAndAnEmptyQueueDetectsNothing)
{
    queueOf({{"Complete", "Bmc"}, {"Pending", "RuntimeAgent"}, {"Pending", "Uefi"}});
    // Uses up all three tries of the second member's read. Were that member taken as the previous
    // item, the pending agent item would stand before the firmware's and the answer would be
    // false, as in the test above.
    service->script(sessiontest::script("GET", 500, 3, itemLink(2)));
    EXPECT_TRUE(detect()) << "the completed item stays the previous one";
    queueOf({});
    EXPECT_FALSE(detect());
}

} // namespace
