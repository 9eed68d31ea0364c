// The queued-update executor's item rules and result payloads: command words, the time window
// against the controller's clock, who updates an item, the version rule, the result-log excerpt,
// the two payload builders and the readers of an item's recorded result.
#include "teskqueuedupdate_itest_support.h"

#include "global/global.h"
#include "taskqueue/install.h"

#include <gtest/gtest.h>

namespace {

using namespace queuedtest;

using Executor = CTESKQueuedUpdateExecutor;

// Holds one executor, made without leave to reboot and without a return code, for the tests that
// need no other setup. An executor gets the raw pointer to the metadata interface when it is
// built, so a test that changes the root resource or the settings calls makeMetadata first and
// then builds an executor of its own.
class QueuedRulesTest : public QueuedTest
{
protected:
    void SetUp() override
    {
        QueuedTest::SetUp();
        executor = makeQueued();
    }
    void TearDown() override
    {
        // The executor was given raw pointers to the metadata interface and the adapter, so it
        // goes before the base fixture tears down.
        executor.reset();
        QueuedTest::TearDown();
    }

    // A null argument leaves the member out, while an empty text is stored as an empty member, so
    // a missing limit and a blank one are separate cases.
    QSharedPointer<CHIntent> window(const char *startAfter, const char *expire) const
    {
        Json::Value item(Json::objectValue);
        if (startAfter)
            item["StartAfter"] = startAfter;
        if (expire)
            item["Expire"] = expire;
        return recordOf(item);
    }
    // A null value leaves the list out, which is a different record from one with an empty list.
    static QSharedPointer<CHIntent> roles(const Json::Value &updatableBy)
    {
        Json::Value item;
        item["Name"] = "x";
        if (!updatableBy.isNull())
            item["updatableby"] = updatableBy;
        return recordOf(item);
    }
    // A null identifier leaves out the whole result, while an empty text gives a result with an
    // empty identifier. The tests depend on the difference: the first is no failure, the second is
    // one.
    static QSharedPointer<CHIntent> withMessageId(const Json::Value &messageId)
    {
        Json::Value item;
        item["Filename"] = "a.zip";
        if (!messageId.isNull())
            item["result"]["MessageId"] = messageId;
        return recordOf(item);
    }
    // The component log the installer leaves on the host.
    void writeComponentLog(const QByteArray &text) const
    {
        QFile file(root.make(QStringLiteral("/var/rmz")) + QStringLiteral("/Component.log"));
        // A fatal assertion leaves just this helper, not the test that called it, so after a
        // failed open the test still runs on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    QString storedLog(const QString &name) const
    {
        QFile file(CGlobal::logDirectory().filePath(QStringLiteral("localhost/") + name));
        // The marker text keeps a log that cannot be opened apart from one that is empty.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<none>");
    }

    std::unique_ptr<Executor> executor;
};

TEST_F(QueuedRulesTest, CommandWordsAreComparedWholeWithoutCase)
{
    // Code 5 is the answer for a word that matches no command. Blanks are not trimmed, so "
    // ApplyUpdate" gets 5 although the same word without the blank gets 0.
    const std::pair<const char *, int> rows[] = {
        {"applyupdate", 0}, {"APPLYUPDATE", 0}, {"ApplyUpdate", 0}, {" ApplyUpdate", 5}, {"Reboot", 5},
        {"resetserver", 1}, {"ResetBmc", 2},    {"HardPowerCycle", 3}, {"WAIT", 4},   {"", 5},
    };
    for (const auto &[word, code] : rows)
        EXPECT_EQ(Executor::parseTaskCommand(QLatin1String(word)), code) << word;
}

TEST_F(QueuedRulesTest, TheWindowIsJudgedAgainstTheControllersTime)
{
    // This is 10:30 UTC. The rows mix zones on purpose: 12:31+02:00 is one minute ahead of the
    // controller and 10:29Z one minute behind, so comparing the texts or ignoring the offset would
    // give wrong answers.
    setControllerTime("2024-05-01T12:30:00+02:00");
    // One minute after the controller's time, written in the test host's own zone but without
    // naming it. The row expects 95 wherever the test runs, because a text without a zone is read
    // as local time.
    const QString localLater =
        QDateTime(QDate(2024, 5, 1), QTime(10, 31), Qt::UTC).toLocalTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss"));
    // The row keeps a bare pointer into this array, so it has to live as long as the rows do.
    const QByteArray local = localLater.toLatin1();
    struct Row
    {
        const char *name;
        const char *startAfter;
        const char *expire;
        int expected;
    };
    // 95 means not started yet, 93 expired and 94 inside the window. Expiry is decided first: a
    // start at 10:31 UTC with an expiry at 10:29 UTC gives 93, not 95. An expiry equal to the
    // present still gives 94. An unreadable time counts as earlier than the present, so it expires
    // an item as its expiry but does not hold it back as its start.
    const Row rows[] = {
        {"starts a minute later", "2024-05-01T12:31:00+02:00", nullptr, 95},
        {"starts later, expired", "2024-05-01T12:31:00+02:00", "2024-05-01T10:29:00Z", 93},
        {"inside the window", "2024-05-01T10:29:00Z", "2024-05-01T12:31:00+02:00", 94},
        {"expires now", nullptr, "2024-05-01T10:30:00Z", 94},
        {"no window", nullptr, nullptr, 94},
        {"empty texts", "", "", 94},
        {"started in another zone", "2024-05-01T10:00:00Z", nullptr, 94},
        {"fractions of a second", "2024-05-01T10:30:00.500Z", nullptr, 95},
        {"garbage expiry", nullptr, "soon", 93},
        {"garbage start", "later", nullptr, 94},
        {"date only", "2024-06-01", nullptr, 94},
        {"local time without a zone", local.constData(), nullptr, 95},
    };
    for (const Row &row : rows)
        EXPECT_EQ(executor->checkSchedule(window(row.startAfter, row.expire)), row.expected) << row.name;
}

TEST_F(QueuedRulesTest, AnUnreadableControllerTimeIsEarlierThanEveryTime)
{
    // The time query keeps failing for all three checks, so the present itself is unreadable. A
    // readable start then lies after it and gives 95, while an unreadable expiry is equal to it,
    // not before it, and gives 94.
    service->script(sessiontest::script("GET", 500, 1000, kDateTime));
    EXPECT_EQ(executor->checkSchedule(window("2024-05-01T10:00:00Z", nullptr)), 95);
    EXPECT_EQ(executor->checkSchedule(window(nullptr, nullptr)), 94);
    EXPECT_EQ(executor->checkSchedule(window(nullptr, "garbage")), 94) << "two unreadable times are equal";
}

TEST_F(QueuedRulesTest, WhoUpdatesAnItem)
{
    const auto list = [](std::initializer_list<const char *> names) {
        Json::Value v(Json::arrayValue);
        for (const char *n : names)
            v.append(n);
        return v;
    };
    struct Row
    {
        const char *name;
        QSharedPointer<CHIntent> record;
        bool agent;
        bool uefi;
    };
    // One known agent word anywhere in the list is enough for the agent, but the firmware must
    // stand alone: adding "Bmc" to "Uefi" makes the item neither's. Words have to match whole, and
    // a plain text in place of a list counts for nobody.
    const Row rows[] = {
        {"runtime agent in lower case", roles(list({"runtimeagent"})), true, false},
        {"controller and agent", roles(list({"Bmc", "KOL/VYN"})), true, false},
        {"a longer word", roles(list({"RuntimeAgentX"})), false, false},
        {"firmware only", roles(list({"Uefi"})), false, true},
        {"firmware and controller", roles(list({"Uefi", "Bmc"})), false, false},
        {"empty list", roles(Json::Value(Json::arrayValue)), false, false},
        {"no list", roles(Json::Value()), false, false},
        {"a single text", roles("Uefi"), false, false},
        {"no record", QSharedPointer<CHIntent>(), false, false},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(Executor::isUpdatableByAgent(row.record), row.agent) << row.name;
        EXPECT_EQ(Executor::isUpdatableByUefi(row.record), row.uefi) << row.name;
    }
}

TEST_F(QueuedRulesTest, OnlyANewerVersionOnItsFirstThreePartsIsAnUpgrade)
{
    const QString sameVersion = QStringLiteral("Upgrade is not allowed if Component versions are same and only build no is different");
    struct Row
    {
        const char *available;
        bool allowed;
        bool same;
    };
    // Parts are compared as numbers against 2024.01.00, and a missing or non-numeric part counts
    // as zero. So 2024.1 and 2024.01.x equal the installed version, and 2024.01.00.15 does too
    // because its fourth part is ignored. 2023.12.99 is older on its first part and is refused
    // without the same-version message.
    const Row rows[] = {
        {"2024.02.00", true, false},    {"2025.1.0", true, false}, {"2024.01.00.15", false, true},
        {"2023.12.99", false, false},   {"2024.1", false, true},   {"2024.01.x", false, true},
        {"2024.01.01", true, false},
    };
    for (const Row &row : rows) {
        // Set before each row because equal versions clear this static flag; without that, a row
        // could not show whether its own call cleared it. The message is counted as a difference
        // for the same reason, since the log runs on across rows.
        CGlobal::s_newerBuildCached = true;
        const int before = log->messagesOf(CLogger::Info).count(sameVersion);
        EXPECT_EQ(Executor::isUpgradeAllowed(QLatin1String(row.available), QStringLiteral("2024.01.00")), row.allowed)
            << row.available;
        EXPECT_EQ(log->messagesOf(CLogger::Info).count(sameVersion) - before, row.same ? 1 : 0) << row.available;
        EXPECT_EQ(CGlobal::s_newerBuildCached, !row.same) << row.available;
    }
    // The flag is static and would otherwise carry over into the next test.
    CGlobal::s_newerBuildCached = false;
}

TEST_F(QueuedRulesTest, TheResultLogIsAtMostTheLast2048Latin1Characters)
{
    // 5000 characters in all, of which the first 2952 must go, so that the result holds no 'a'.
    const QString longLog = QString(2952, QLatin1Char('a')) + QString(2048, QLatin1Char('b'));
    EXPECT_EQ(Executor::truncateResultLog(longLog), QString(2048, QLatin1Char('b')));
    const QString shortLog(100, QLatin1Char('c'));
    EXPECT_EQ(Executor::truncateResultLog(shortLog), shortLog);
    // The text ends at its first null character, and characters outside Latin-1 become question
    // marks: é is kept, while the euro sign and the Japanese character are each replaced.
    EXPECT_EQ(Executor::truncateResultLog(QStringLiteral("before") + QChar(0) + QStringLiteral("after")), "before");
    EXPECT_EQ(Executor::truncateResultLog(QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5")),
              QString::fromLatin1("caf\xe9 ? ?"));
    QString state;
    Executor::stateForResult(96, state);
    EXPECT_EQ(state, "Exception");
    Executor::stateForResult(0, state);
    EXPECT_EQ(state, "Complete");
}

TEST_F(QueuedRulesTest, TheAgentsOwnUpdateIsReportedByItsReturnCode)
{
    writeComponentLog("installer said this");
    const QString componentLog = CInstall::readComponentLog(0, false);
    setSettings("RebootAllowed", true);
    // The return code is a success when it is empty or, once trimmed, the number 1. Zero is a
    // failure here, unlike the usual exit code.
    const std::pair<const char *, bool> rows[] = {{"96", false}, {"0", false}, {"abc", false}, {"1", true}, {"", true},
                                                  {" 1 ", true}};
    for (const auto &[code, success] : rows) {
        // Building the payload resets both members, so each row has to set them again before its
        // executor is made.
        setRoot("IsSelfUpdate", true);
        setRoot("NVKOLPID", 4711);
        makeMetadata();
        auto queued = makeQueued(false, QLatin1String(code));
        const auto item = recordOf(parsed(R"({"Filename":"vyn-agent.zip","state":2})"));
        EXPECT_EQ(queued->buildItemResultPayload(item), 0) << code;
        Json::Value expected;
        expected["State"] = success ? "Complete" : "Exception";
        expected["ResultLog"] = componentLog.toStdString();
        expected["Result"]["MessageId"] = success ? "Success" : "UpdateFailed";
        EXPECT_EQ(jsonOf(*queued->payload()), expected) << code;
        EXPECT_EQ(controllerRoot()["IsSelfUpdate"], false) << code;
        EXPECT_EQ(controllerRoot()["NVKOLPID"], 0) << code;
        EXPECT_EQ(storedLog(QStringLiteral("vyn-agent.log")), componentLog) << code;
        // The executor was built without leave to reboot, so the true value comes from the
        // RebootAllowed setting, which building the payload takes over. The next test shows the
        // opposite direction.
        EXPECT_TRUE(queued->isRebootAllowed()) << code;
    }
}

TEST_F(QueuedRulesTest, ALogThatCannotBeStoredGivesAWarningAndAFullPayload)
{
    writeComponentLog(QByteArray(3000, 'x'));
    auto queued = makeQueued(true, QStringLiteral("1"));
    setSettings("RebootAllowed", false);
    makeMetadata();
    queued = makeQueued(true, QStringLiteral("1"));
    // The log's file name is made from the item's file name, and this one leads out of the host's
    // log directory. The failed write costs a warning only: the call still returns 0 and the
    // payload carries the last 2048 of at least 3000 characters.
    EXPECT_EQ(queued->buildItemResultPayload(recordOf(parsed(R"({"Filename":"../escape.zip"})"))), 0);
    EXPECT_TRUE(logged(CLogger::Warn, QStringLiteral("Writing compont log failed for component ../escape.zip")));
    const QSharedPointer<CHIntent> payload = queued->payload();
    bool ok = false;
    EXPECT_EQ(payload->getString(QStringLiteral("State"), ok), "Complete");
    EXPECT_EQ(payload->getString(QStringLiteral("ResultLog"), ok).size(), 2048);
    EXPECT_TRUE(payload->hasMember(QStringLiteral("Result")));
    EXPECT_FALSE(queued->isRebootAllowed());
}

TEST_F(QueuedRulesTest, OnlyAnItemThisAgentStartedGetsTheExceptionPayload)
{
    struct Row
    {
        const char *name;
        Json::Value item;
        int expected;
        Json::Value payload;
    };
    // The marker is matched without case and after leading blanks, but it has to open the result
    // log. An item without it gives 1 and an empty payload, so nothing is reported for an item
    // that something else started.
    const Row rows[] = {
        {"marked after blanks", parsed(R"({"resultlog":"  !vyn! x"})"), 96,
         parsed(R"({"State":"Exception","Result":{"MessageId":"UpdateFailed"}})")},
        {"marker after other text", parsed(R"({"resultlog":"x !VYN!"})"), 1, Json::Value(Json::objectValue)},
        {"no result log", parsed(R"({"Filename":"a.zip"})"), 1, Json::Value(Json::objectValue)},
    };
    for (const Row &row : rows) {
        // A leftover from an earlier item. None of the expected payloads has it, which shows that
        // the payload is emptied first in both outcomes.
        executor->payload()->setString(QStringLiteral("ResultLog"), QStringLiteral("left from before"));
        EXPECT_EQ(executor->buildItemExceptionPayload(recordOf(row.item)), row.expected) << row.name;
        const Json::Value payload = jsonOf(*executor->payload());
        // An empty payload may come out as JSON null or as an empty object; both are taken as
        // empty.
        EXPECT_EQ(payload.isNull() ? Json::Value(Json::objectValue) : payload, row.payload) << row.name;
    }
}

TEST_F(QueuedRulesTest, TheRecordedResultIsReadForResetsAndFailures)
{
    struct Row
    {
        const char *name;
        QSharedPointer<CHIntent> item;
        bool reset;
        bool failed;
    };
    // SystemResetRequired is found inside a longer identifier, but DeviceResetRequired is no match
    // and is no failure either. An empty identifier is a failure, whereas a missing result, or one
    // that is a text and not an object, says nothing and sets neither answer.
    const Row rows[] = {
        {"reset inside a longer word", withMessageId("Base.SystemResetRequiredNow"), true, false},
        {"update failed", withMessageId("UpdateFailed"), false, true},
        {"empty identifier", withMessageId(""), false, true},
        {"no result", withMessageId(Json::Value()), false, false},
        {"success in any case", withMessageId("successfeedback"), false, false},
        {"device reset", withMessageId("DeviceResetRequired"), false, false},
        {"result not an object", recordOf(parsed(R"({"result":"Success"})")), false, false},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(Executor::readItemResult(row.item), row.reset) << row.name;
        EXPECT_EQ(Executor::isItemResultFailed(row.item), row.failed) << row.name;
    }
    EXPECT_TRUE(log->messagesOf(CLogger::Info).first().startsWith(QLatin1String("Task Queue Item Contents : [")));
}

// The flag of the root resource, and only for the item of the agent's own package.
TEST_F(QueuedRulesTest, TheSelfUpdateItemIsTheAgentsOwnPackageWhileTheFlagIsSet)
{
    const auto own = recordOf(parsed(R"({"Filename":"own.zip","component":{"name":"Klar  Update Tools"}})"));
    const auto other = recordOf(parsed(R"({"Filename":"own.zip","component":{"name":"Component 1"}})"));
    // With the flag set, the component name decides, and an item without a component, or no item
    // at all, is not the agent's own. With the flag cleared below, even the agent's own package is
    // refused.
    setRoot("IsSelfUpdate", true);
    makeMetadata();
    EXPECT_TRUE(makeQueued()->isSelfUpdateItem(own));
    EXPECT_FALSE(makeQueued()->isSelfUpdateItem(other));
    EXPECT_FALSE(makeQueued()->isSelfUpdateItem(recordOf(parsed(R"({"Filename":"own.zip"})"))));
    EXPECT_FALSE(makeQueued()->isSelfUpdateItem(QSharedPointer<CHIntent>()));
    setRoot("IsSelfUpdate", false);
    makeMetadata();
    EXPECT_FALSE(makeQueued()->isSelfUpdateItem(own));
}

TEST_F(QueuedRulesTest, ANewExecutorStartsWithItsFlagsClear)
{
    // A failing return code is merely kept as text at this point; it does not raise the failure
    // flag.
    const auto queued = makeQueued(true, QStringLiteral("96"));
    EXPECT_FALSE(queued->isRebootNeeded());
    EXPECT_FALSE(queued->isFailureSeen());
    EXPECT_EQ(queued->messageCode(), 1);
    EXPECT_TRUE(queued->payload()->memberNames().isEmpty());
    EXPECT_EQ(queued->returnCodeText(), "96");
}

} // namespace
