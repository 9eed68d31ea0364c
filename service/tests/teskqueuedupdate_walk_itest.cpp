// The queued-update executor's gate, the staging directory made ready and the walk over the
// controller's queue, against the simulator on the moving clock; the agent's install of an item is
// scripted by the test.
#include "teskqueuedupdate_itest_support.h"

#include "deploy/clearstagingdirectorycommandexecutor.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

using namespace queuedtest;
using Items = std::vector<Json::Value>;

// The requestor that the gate lets through while the request state is still Idle; the appliance
// requestor has to reach a later state first. Tests that are not about the gate set it so that the
// walk starts.
const char kAdmin[] = "OS Administrator";

// The agent's install of an item as the test scripts it: the payload it leaves and its result.
class CScriptedQueued : public CTESKQueuedUpdateExecutor
{
public:
    using CTESKQueuedUpdateExecutor::CTESKQueuedUpdateExecutor;

    // Replaces the real install, so a walk needs no package on disk. The time-out and the file
    // name are recorded in call order, which lets a test check both how many items were installed
    // and which ones.
    int installAgentItem(const QSharedPointer<CHIntent> &item, int timeoutMs) override
    {
        timeouts.push_back(timeoutMs);
        bool ok = false;
        installed << item->getString(QStringLiteral("Filename"), ok);
        // The walk sends what is left in the payload as the item's closing patch. The due install
        // row therefore expects Complete together with the log text "installed", and not the claim
        // marker that the first patch carried.
        payload()->setString(QStringLiteral("State"), QLatin1String(result == kItemException ? "Exception" : "Complete"));
        payload()->setString(QStringLiteral("ResultLog"), QStringLiteral("installed"));
        return result;
    }

    int result = 0;
    std::vector<int> timeouts;
    QStringList installed;
};

// Every test follows the same order: put the settings, put the queue, make the walker, execute it,
// then compare the result code with the requests the simulator saw. The walker holds plain
// pointers to the fixture's metadata and adapter, so it must be made after putQueue and must not
// outlive the fixture.
class QueuedWalkTest : public QueuedTest
{
protected:
    // The base set-up comes first because the simulator has to exist before its time and settings
    // can be changed. The controller's time of 10:30 is the point that the StartAfter and Expire
    // values in the tests are measured against.
    void SetUp() override
    {
        QueuedTest::SetUp();
        setControllerTime("2024-05-01T10:30:00+00:00");
        setSettings("OperationMode", "Online");
        setSettings("RequestStatus", "Idle");
        hostFakes();
    }

    // Fresh host fakes: booted 600 s ago, the reboot request taken, no update manager running.
    void hostFakes(bool updateManagerRuns = false, int rebootAnswer = 0)
    {
        // Starting from fresh fakes also restarts the count of reboot calls, so a table test that
        // calls this for each row can expect exactly 0 or 1 reboots per row.
        freshFakes();
        uptime(600);
        answerReboot(rebootAnswer);
        // The gate reads the process list. A line with kol_service_x64 makes it refuse with 50,
        // while the agent's own vyn process does not count as another deployment.
        fakes->answer("ps", {}, updateManagerRuns ? "  101 kol_service_x64\n" : "  100 vyn\n");
    }
    // Item n as the agent or another (role) updates it, in that state, with that command.
    Json::Value queueItem(int n, const char *state, const char *command = "ApplyUpdate", const char *role = "RuntimeAgent")
    {
        // The item gets component n and then loses the reference, so the walk works from the
        // item's own members and no component has to be put on the simulator. A test that depends
        // on the component sets the link again itself.
        Json::Value i = item(n, n);
        i.removeMember("Component");
        i["State"] = state;
        i["Command"] = command;
        i["UpdatableBy"] = Json::Value(Json::arrayValue);
        i["UpdatableBy"].append(role);
        return i;
    }
    // Stores each item under its own link and gives the queue one member per item, in the same
    // order. An empty list leaves a queue without members.
    void putQueue(const std::vector<Json::Value> &items)
    {
        std::vector<std::string> states;
        for (const Json::Value &i : items) {
            service->putResource(i);
            states.push_back(i["State"].asString());
        }
        // The metadata is made last, after the queue and whatever settings the test has put, so
        // that the walker starts from the values of this test or row. A setting changed after this
        // point needs another makeMetadata call, as the failed reset test does before its second
        // walk.
        queue->setStates(states);
        makeMetadata();
    }
    // The defaults give a walk that may not reboot on its own account, does not run as the service
    // and is not in the boot environment. The empty last argument is the return code of a finished
    // deploy; the test that needs one builds its walker directly.
    std::unique_ptr<CScriptedQueued> makeWalker(bool rebootAllowed = false, bool asService = false,
                                                bool bootEnvironment = false)
    {
        const auto clear = QSharedPointer<CClearStagingDirectoryCommandExecutor>::create(asService, true, metadata.get(),
                                                                                         true, true);
        const auto reboot = QSharedPointer<CRebootCommandExecutor>::create(asService, true, metadata.get(), false, true);
        return std::make_unique<CScriptedQueued>(asService, true, metadata.get(), adapter.get(), clear, reboot, nullptr,
                                                 rebootAllowed, bootEnvironment, QString());
    }
    // From now on only later requests count.
    void markRequests() { m_mark = requests().size(); }
    // Counts the matching requests that came before the mark and drops that many from the front of
    // all matching ones. With three patches to a path, two of them before the mark, the prefix is
    // 2 and the third is returned. This works because both lists keep the order of arrival.
    std::vector<ctrlsim::CHttpRequestSeen> since(const std::string &method, const std::string &path) const
    {
        const auto all = requestsAt(method, path);
        const auto before = requestsAt(method, path, m_mark);
        return std::vector<ctrlsim::CHttpRequestSeen>(all.begin() + long(before.size()), all.end());
    }
    // Looks only at the first requests overall, not at the first matching ones, since the mark is
    // a position in the whole request list. Both paths are normalised so that two spellings of one
    // link compare equal. Declaring this overload hides the inherited one with two arguments,
    // which the using declaration below brings back.
    std::vector<ctrlsim::CHttpRequestSeen> requestsAt(const std::string &method, const std::string &path,
                                                      size_t first) const
    {
        std::vector<ctrlsim::CHttpRequestSeen> seen;
        const auto all = requests();
        for (size_t i = 0; i < first && i < all.size(); ++i)
            if (all[i].method == method
                && ctrlsim::CRedfishService::normalise(all[i].target) == ctrlsim::CRedfishService::normalise(path))
                seen.push_back(all[i]);
        return seen;
    }
    using QueuedTest::requestsAt;
    // The bodies patched onto item n since the mark, in order.
    std::vector<Json::Value> patches(int n) const
    {
        // The order matters to the callers: a normal item has its claim first and its result last,
        // and the tests compare the whole list or its last entry.
        std::vector<Json::Value> found;
        for (const auto &request : since("PATCH", itemLink(n)))
            found.push_back(parsed(request.body));
        return found;
    }
    // The controller stops taking item 1's patches from its patch number `taken` on (0 the start, 1 the
    // result): the walk ends there failed, not as a completed queue. The items installed.
    QStringList walkRefusing(int taken)
    {
        // Two pending items are queued so that going on after the refusal would show as an install
        // of item 2. With taken 0 the claim is refused and nothing is installed; with 1 the claim
        // passes, item 1 is installed and its result is refused.
        setRoot("OperationRequestor", kAdmin);
        putQueue({queueItem(1, "Pending"), queueItem(2, "Pending")});
        ctrlsim::CRedfishScript refused = sessiontest::script("PATCH", 500, 30, itemLink(1));
        // Lets this many patches of item 1 through before the 500 answers begin. The 30 answers
        // leave room for the adapter's repeated tries, so that a retry does not get the patch
        // through after all.
        refused.after = taken;
        service->script(refused);
        auto walker = makeWalker();
        const int result = walker->execute();
        EXPECT_NE(result, 0);
        // 34 is how a walk ends when a reset item has rebooted the server, so it would be as wrong
        // here as 0.
        EXPECT_NE(result, 34);
        return walker->installed;
    }
    // Reads the local metadata, whereas lastMessage reads what was sent to the controller. An old
    // message can remain in the metadata, so a test that expects no message at all looks at the
    // requests.
    QString messageId() const { return metadata->getString(QStringLiteral("Settings"), QStringLiteral("MessageID")); }
    // The last "MessageID" patched onto the settings since the mark.
    QString lastMessage() const
    {
        // Patches to the settings without a MessageID are skipped and a later one replaces an
        // earlier one. The result stays empty if no message was sent since the mark.
        QString last;
        for (const auto &request : since("PATCH", kSettings)) {
            const Json::Value b = parsed(request.body);
            if (b.isMember("MessageID"))
                last = QString::fromStdString(b["MessageID"].asString());
        }
        return last;
    }

    // Index into the list of all requests; at 0, before the first mark, every request counts.
    size_t m_mark = 0;
    // Builds the exact body expected in a patch. With the defaults, body("InProgress") is the
    // claim: that state plus the !VYN! marker by which a later walk recognises the item as its
    // own. A null log leaves the member out altogether, which is not the same as an empty text
    // when bodies are compared.
    static Json::Value body(const char *state, const char *resultLog = "!VYN!", const char *messageId = nullptr)
    {
        Json::Value b;
        b["State"] = state;
        if (resultLog)
            b["ResultLog"] = resultLog;
        if (messageId)
            b["Result"]["MessageId"] = messageId;
        return b;
    }
};

// Each row changes one or two conditions of a walk over an empty queue, so 0 means that the gate
// let it through. The codes tell the refusals apart: 15 for a mode that does not match the
// environment or a request state that is too early, 50 for a running update manager.
TEST_F(QueuedWalkTest, TheGateAsksForTheEnvironmentTheUpdateManagerAndTheRequestState)
{
    struct Row
    {
        const char *miniImage;
        bool bootEnvironment;
        // Compared with case: "Offline" in an online environment is refused with 15, but "offline"
        // passes as if no mismatch had been found.
        const char *mode;
        bool managerRuns;
        const char *requestor;
        // For requestors other than the administrator the state decides. Staged, installing,
        // InstalledPendingReboot and Scheduled pass, also with an empty requestor, while Pending
        // ends with 15. The lower case "installing" shows that the spelling need not match
        // exactly.
        const char *state;
        int expected;
        const char *text; // shown or logged, null: none checked
    };
    const Row rows[] = {
        {"1", false, "Online", false, kAdmin, "Idle", 0, "MINISOSOLVANE flag is enabled"},
        {nullptr, true, "Offline", false, kAdmin, "Idle", 0, nullptr},
        {nullptr, true, "Online", false, kAdmin, "Idle", 15,
         "Deploy Command, Mode is recognised as Online but Environment is Offline. Command will not proceed"},
        {nullptr, false, "Offline", false, kAdmin, "Idle", 15,
         "Deploy Command, Mode is recognised as Offline, but the Environment is Online. Command will not proceed"},
        {nullptr, false, "offline", false, kAdmin, "Idle", 0, nullptr},
        {nullptr, false, "Online", true, kAdmin, "Idle", 50, "An instance of KOL is already running. Deployment not allowed"},
        {nullptr, false, "Online", false, "NVL Mexar", "Staged", 0, nullptr},
        {nullptr, false, "Online", false, "NVL Mexar", "installing", 0, nullptr},
        {nullptr, false, "Online", false, "Tesk Relaykit", "InstalledPendingReboot", 0, nullptr},
        {nullptr, false, "Online", false, "", "Scheduled", 0, nullptr},
        {nullptr, false, "Online", false, "NVL Mexar", "Pending", 15,
         "Operation Requestor is NVL Mexar and Request state is Pending, not starting deployment until staged or "
         "installing or scheduled state is reached"},
    };
    // The environment variable belongs to the whole process and survives a row, so it is removed
    // wherever a row does not set it. The last row has none, which leaves the process without it
    // for the tests that follow.
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.mode) + " " + r.requestor + " " + r.state);
        if (r.miniImage)
            ::setenv("MINISOSOLVANE", r.miniImage, 1);
        else
            ::unsetenv("MINISOSOLVANE");
        hostFakes(r.managerRuns);
        setSettings("OperationMode", r.mode);
        setRoot("OperationRequestor", r.requestor);
        setSettings("RequestStatus", r.state);
        putQueue({});
        EXPECT_EQ(makeWalker(false, false, r.bootEnvironment)->execute(), r.expected);
        const QString text = QString::fromLatin1(r.text ? r.text : "");
        // Refusals and notices are logged at different levels, so a text found at either one is
        // enough.
        if (r.text) {
            EXPECT_TRUE(logged(CLogger::Info, text) || logged(CLogger::Error, text)) << r.text;
        }
    }
}

// The first walk finds a leftover file and an empty queue, the second a missing directory and one
// finished item. The staging directory is prepared in both, even though neither has anything to
// install.
TEST_F(QueuedWalkTest, PreparationMakesTheStagingDirectoryReadyAndAnEmptyQueueEndsAtOnce)
{
    setRoot("OperationRequestor", kAdmin);
    // The temporary file object creates an empty file and closes it again at the end of the
    // statement.
    QFile(stagingPath + QStringLiteral("/old.zip")).open(QIODevice::WriteOnly);
    putQueue({});
    markRequests();
    EXPECT_EQ(makeWalker()->execute(), 0);
    EXPECT_FALSE(QFile::exists(stagingPath + QStringLiteral("/old.zip")));
    // An empty queue ends before the member count is logged and before a completion message is
    // sent. A queue whose single item is already Complete gets both, as the second half checks.
    EXPECT_TRUE(lastMessage().isEmpty());
    EXPECT_FALSE(logged(CLogger::Info, QStringLiteral("Number of entries in the task queue is 0")));

    QDir(stagingPath).removeRecursively();
    putQueue({queueItem(1, "Complete")});
    markRequests();
    EXPECT_EQ(makeWalker()->execute(), 0);
    EXPECT_TRUE(QDir(stagingPath).exists());
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Number of entries in the task queue is 1")));
    EXPECT_TRUE(audit.records.contains(QStringLiteral("Number of entries in the task queue is 1")));
    EXPECT_EQ(messageId(), QStringLiteral("TeskQueuedUpdateCompleted"));
}

// Item 1 varies and item 2 shows whether the walk went on. An item that is not due, has expired or
// is in a state the walk does not know stops it with 0 and leaves item 2 unread, so a result of 0
// does not mean that every item was handled.
TEST_F(QueuedWalkTest, TheWalkTakesEachItemByItsStateCommandWindowAndUpdater)
{
    const Json::Value claim = body("InProgress");
    Json::Value notDue = queueItem(1, "Pending");
    // Half an hour after the controller's 10:30, so the item is left unpatched for a later walk.
    notDue["StartAfter"] = "2024-05-01T11:00:00+00:00";
    Json::Value expired = queueItem(1, "Pending");
    // Twenty minutes before the controller's time. The agent marks its own item Expired and stops,
    // but it leaves the same situation on a controller item unpatched and goes on to install item
    // 2.
    expired["Expire"] = "2024-05-01T10:10:00+00:00";
    Json::Value controllerExpired = queueItem(1, "Pending", "ApplyUpdate", "Bmc");
    controllerExpired["Expire"] = "2024-05-01T10:10:00+00:00";
    Json::Value wait2 = queueItem(1, "Pending", "Wait");
    wait2["WaitTimeSeconds"] = "2";
    Json::Value waitAbc = queueItem(1, "Pending", "Wait");
    // A wait that is not a number counts as no wait: the item is claimed and completed with
    // Success, without a sleep.
    waitAbc["WaitTimeSeconds"] = "abc";
    Json::Value claimedBmcReset = queueItem(1, "InProgress", "ResetBmc");
    // The claim marker makes this a reset that an earlier walk began. It is closed as an Exception
    // like a fresh one, but here the walk continues to item 2 and returns 0, where the fresh one
    // stops with 96.
    claimedBmcReset["ResultLog"] = "!VYN!";
    Json::Value resetRequired = queueItem(1, "Complete");
    resetRequired["Result"]["MessageId"] = "SystemResetRequired";
    Json::Value claimedWait = queueItem(1, "InProgress", "Wait");
    // Spaces around the marker and lower case do not matter: the item is still closed with
    // Success, and no new claim is sent.
    claimedWait["ResultLog"] = " !vyn! ";
    struct Row
    {
        const char *name;
        Items items;
        // The complete list in order, so an extra patch fails the row as much as a missing one. An
        // empty list means that the item was left as it was.
        std::vector<Json::Value> patched; // onto item 1
        int result;
        const char *message;
        int installs;
        // Whether item 2 was fetched at all. This is stricter than the install count, because a
        // finished item 2 is read but not installed.
        bool secondRead;
        int reboots;
    };
    // The reset server row expects the claim, a Complete without a result and then Complete with
    // Success twice, and ends with 34 after one reboot. The firmware and reset required rows also
    // reboot once but patch nothing and return 0, since there the reboot follows from the queue as
    // a whole.
    const Row rows[] = {
        {"due install", {queueItem(1, "Pending"), queueItem(2, "Complete")}, {claim, body("Complete", "installed")}, 0,
         "TeskQueuedUpdateCompleted", 1, true, 0},
        {"not yet due", {notDue, queueItem(2, "Pending")}, {}, 0, "TeskQueuedUpdateCompleted", 0, false, 0},
        {"expired", {expired, queueItem(2, "Pending")}, {body("Expired")}, 0, "TeskQueuedUpdateCompleted", 0, false, 0},
        {"controller item expired", {controllerExpired, queueItem(2, "Pending")}, {}, 0, "TeskQueuedUpdateCompleted", 1,
         true, 0},
        {"wait 2", {wait2}, {claim, body("Complete", "!VYN!", "Success")}, 0, "TeskQueuedUpdateCompleted", 0, false, 0},
        {"wait abc", {waitAbc}, {claim, body("Complete", "!VYN!", "Success")}, 0, "TeskQueuedUpdateCompleted", 0, false,
         0},
        {"reset bmc", {queueItem(1, "Pending", "ResetBmc"), queueItem(2, "Pending")},
         {claim, body("Exception", "!VYN!", "UpdateNotApplicable")}, 96, "TeskQueuedUpdateCompleted", 0, false, 0},
        {"reset bmc in progress", {claimedBmcReset, queueItem(2, "Pending")},
         {body("Exception", "!VYN!", "UpdateNotApplicable")}, 0, "TeskQueuedUpdateCompleted", 1, true, 0},
        {"reset server", {queueItem(1, "Pending", "ResetServer"), queueItem(2, "Pending")},
         {claim, body("Complete"), body("Complete", "!VYN!", "Success"), body("Complete", "!VYN!", "Success")}, 34,
         "TeskQueuedUpdateCompleted", 0, false, 1},
        {"claimed wait in progress", {claimedWait}, {body("Complete", "!VYN!", "Success")}, 0,
         "TeskQueuedUpdateCompleted", 0, false, 0},
        {"firmware item", {queueItem(1, "Pending", "ApplyUpdate", "Uefi"), queueItem(2, "Pending")}, {}, 0,
         "TeskQueuedUpdateRebootRequired", 0, false, 1},
        {"reset required", {resetRequired}, {}, 0, "TeskQueuedUpdateRebootRequired", 0, false, 1},
        {"expired member", {queueItem(1, "Expired"), queueItem(2, "Pending")}, {}, 0, "TeskQueuedUpdateCompleted", 0,
         false, 0},
        {"unknown state", {queueItem(1, "Waiting"), queueItem(2, "Pending")}, {}, 0, "TeskQueuedUpdateCompleted", 0,
         false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        hostFakes();
        setRoot("OperationRequestor", kAdmin);
        // Cleared for each row, so that a boot time recorded during one walk cannot affect how the
        // next one judges a reset.
        setRoot("LastBootUptime", "None");
        Items items = r.items;
        if (items.size() > 1)
            items[1]["Command"] = "ApplyUpdate";
        putQueue(items);
        // Marked after the queue and metadata are in place, so that only the walk's own requests
        // are compared.
        markRequests();
        moving.sleeps.clear();
        // Reboots are allowed here, because otherwise the rows that require one could not show a
        // reboot call.
        auto walker = makeWalker(true);
        EXPECT_EQ(walker->execute(), r.result);
        EXPECT_EQ(patches(1), r.patched);
        EXPECT_EQ(messageId(), QLatin1String(r.message));
        EXPECT_EQ(int(walker->installed.size()), r.installs);
        EXPECT_EQ(!since("GET", itemLink(2)).empty(), r.secondRead);
        EXPECT_EQ(rebootCalls().size(), r.reboots);
    }
    EXPECT_EQ(moving.sleepsOf(2000), 0) << "the last row waits for none";
}

// The sleep happens on the moving clock, so two seconds of waiting cost the test no real time. The
// second half hands four time-outs to the scripted install and reads them back.
TEST_F(QueuedWalkTest, AWaitItemSleepsOnTheClockAndTheTimeOutComesFromTheItem)
{
    setRoot("OperationRequestor", kAdmin);
    Json::Value wait = queueItem(1, "Pending", "Wait");
    wait["WaitTimeSeconds"] = "2";
    putQueue({wait});
    EXPECT_EQ(makeWalker()->execute(), 0);
    EXPECT_EQ(moving.sleepsOf(2000), 1);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Processing wait request, waiting for 2 number of seconds")));

    // Minutes become milliseconds: 5 gives 5 * 60 * 1000 = 300000. Zero and a missing value both
    // mean an hour, 3600000. 100000 minutes would be 6000000000 ms, more than an int holds, so the
    // largest int, 2147483647, is passed instead.
    const std::pair<Json::Value, int> rows[] = {
        {0, 3600000}, {Json::Value(), 3600000}, {5, 300000}, {100000, 2147483647}};
    Items items;
    for (int i = 0; i < 4; ++i) {
        items.push_back(queueItem(i + 1, "Pending"));
        // A null value in the table stands for a missing member, which is why it is removed and
        // not sent as null.
        if (rows[i].first.isNull())
            items.back().removeMember("ExecutionTimeoutMinutes");
        else
            items.back()["ExecutionTimeoutMinutes"] = rows[i].first;
    }
    putQueue(items);
    auto walker = makeWalker();
    EXPECT_EQ(walker->execute(), 0);
    EXPECT_EQ(walker->timeouts, (std::vector<int>{3600000, 3600000, 300000, 2147483647}));
    // The log gives the time-out in seconds, while the install receives it in milliseconds.
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Component Execution Timeout is 300 seconds.")));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Cumulative Reboot  : FALSE")));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Cumulative Failure : FALSE")));
}

// The only item is already Complete and asks for no reset, so the administrator's option alone
// decides. "Always" leads to the reboot message and one reboot, "always" to the plain completion
// message and none.
TEST_F(QueuedWalkTest, TheAdministratorsAlwaysRebootIsCaseSensitive)
{
    setRoot("OperationRequestor", kAdmin);
    for (const char *action : {"Always", "always"}) {
        Json::Value options;
        options["Action"] = action;
        setSettings("RebootOptions", options);
        putQueue({queueItem(1, "Complete")});
        hostFakes();
        markRequests();
        makeWalker(true)->execute();
        EXPECT_EQ(messageId(), QLatin1String(action[0] == 'A' ? "TeskQueuedUpdateRebootRequired" : "TeskQueuedUpdateCompleted"));
        EXPECT_EQ(rebootCalls().size(), action[0] == 'A' ? 1 : 0) << action;
    }
}

// Two items are installed, yet exactly one progress message and one completion message are
// expected. Sending progress again for the second item would make the list three long.
TEST_F(QueuedWalkTest, TheFirstAgentItemRecordsHowItWasDeployedAndTheAdministratorsProgress)
{
    const std::pair<bool, const char *> rows[] = {{false, "DeployedInOnDemandTeskQueuedMode"},
                                                  {true, "DeployedInAutoTeskQueuedMode"}};
    for (const auto &[asService, mode] : rows) {
        setRoot("OperationRequestor", kAdmin);
        putQueue({queueItem(1, "Pending"), queueItem(2, "Pending")});
        markRequests();
        EXPECT_EQ(makeWalker(false, asService)->execute(), 0);
        EXPECT_EQ(metadata->getString(QStringLiteral("Settings"), QStringLiteral("InstallOrStageOccurredViaMode")),
                  QLatin1String(mode));
        QStringList messages;
        for (const auto &request : since("PATCH", kSettings))
            if (parsed(request.body).isMember("MessageID"))
                messages << QString::fromStdString(parsed(request.body)["MessageID"].asString());
        EXPECT_EQ(messages, (QStringList{"TeskQueuedUpdateInProgress", "TeskQueuedUpdateCompleted"})) << mode;
    }
}

// An item in progress is closed with Success only if three things agree: its component is the
// agent's own package, the self-update flag is set and the deploy finish left a return code. If
// one is missing, a claimed item is closed as UpdateFailed with 96.
TEST_F(QueuedWalkTest, AnAgentItemFoundInProgressIsFinishedByWhatTheAgentLeft)
{
    Json::Value claimed = queueItem(1, "InProgress");
    claimed["ResultLog"] = "!VYN!";
    // The same item over the agent's own package and over another component.
    Json::Value own = component(1);
    own["Name"] = "Klar Update Tools";
    service->putResource(own);
    Json::Value claimedOwn = claimed;
    claimedOwn["Component"] = componentLink(1);
    Json::Value claimedOther = claimed;
    claimedOther["Component"] = componentLink(2);
    service->putResource(component(2));
    // The recovery patch carries no ResultLog, so the null is needed here; the default marker
    // would make the comparison fail.
    const Json::Value recovered = body("Exception", nullptr, "UpdateFailed");
    struct Row
    {
        const char *name;
        Json::Value item;
        bool selfUpdate;
        const char *returnCode;
        // Null marks the row that is checked member by member. The empty object of the last row is
        // not null: it expects a patch with an empty body, sent for an item in progress that
        // carries no claim marker, and the walk then ends with 1.
        Json::Value patched;
        int result;
    };
    const Row rows[] = {
        {"own update done", claimedOwn, true, "1", Json::Value(), 0},
        {"own update without the deploy finish's return code", claimedOwn, true, "", recovered, 96},
        {"another item while the own update is under way", claimedOther, true, "1", recovered, 96},
        {"claimed, needs recovery", claimed, false, "1", recovered, 96},
        {"not claimed", queueItem(1, "InProgress"), false, "1", Json::Value(Json::objectValue), 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        setRoot("OperationRequestor", kAdmin);
        setRoot("IsSelfUpdate", r.selfUpdate);
        putQueue({r.item, queueItem(2, "Complete")});
        markRequests();
        // Built directly because makeWalker has no parameter for the return code. The staging step
        // is taken from another walker, and there is no reboot step, since none of these rows gets
        // as far as a reboot.
        auto walker = std::make_unique<CScriptedQueued>(false, true, metadata.get(), adapter.get(),
                                                        makeWalker()->clearStagingStep(), nullptr, nullptr, false,
                                                        false, QLatin1String(r.returnCode));
        EXPECT_EQ(walker->execute(), r.result);
        const std::vector<Json::Value> sent = patches(1);
        // Stops the test here on any other count, because the first entry is read right after.
        ASSERT_EQ(sent.size(), 1u);
        if (r.patched.isNull()) {
            EXPECT_EQ(sent[0]["State"], "Complete");
            EXPECT_EQ(sent[0]["Result"]["MessageId"], "Success");
            // The flag is cleared once the self-update is closed; left set, it would still be
            // there when the next item in progress is judged.
            EXPECT_FALSE(metadata->getBool(QStringLiteral("NVVYN"), QStringLiteral("IsSelfUpdate")));
        } else {
            EXPECT_EQ(sent[0], r.patched);
        }
        EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Cumulative Failure : FALSE")));
    }
}

// Four queues run one after another on the same simulator, each with a new walker. In all but the
// first, item 2 must stay untouched because the item before it is not finished.
TEST_F(QueuedWalkTest, ItemsOthersDeployAreWaitedForOrStopTheWalk)
{
    setRoot("OperationRequestor", kAdmin);
    // A controller item finishing on a later read: waited for, then the walk goes on.
    putQueue({queueItem(1, "InProgress", "ApplyUpdate", "Bmc"), queueItem(2, "Pending")});
    // Runs while the walk sleeps. At the first pause of 30 seconds it turns item 1 Complete, so
    // the next read finds the item finished and the walk moves on to item 2.
    moving.hook = [&](int ms) {
        if (ms == 30000)
            service->putResource(queueItem(1, "Complete", "ApplyUpdate", "Bmc"));
    };
    auto walker = makeWalker();
    EXPECT_EQ(walker->execute(), 0);
    EXPECT_EQ(walker->installed, QStringList{"component2.zip"});
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Wait for the component component1.zip to be updated")));

    // One that never finishes: the hour passes on the clock, the walk stops with 1.
    moving.hook = nullptr;
    putQueue({queueItem(1, "Pending", "ApplyUpdate", "Bmc"), queueItem(2, "Pending")});
    // The clock has already moved in the first part, so the hour is measured as a difference and
    // not from zero.
    const qint64 before = moving.elapsed();
    walker = makeWalker();
    EXPECT_EQ(walker->execute(), 1);
    EXPECT_GE(moving.elapsed() - before, 3600000);
    EXPECT_TRUE(walker->installed.isEmpty());

    // A due reset that the agent does not own: the boot time recorded, the two texts, a stop.
    putQueue({queueItem(1, "Pending", "ResetServer", "Bmc"), queueItem(2, "Pending")});
    walker = makeWalker();
    EXPECT_EQ(walker->execute(), 0);
    EXPECT_TRUE(walker->installed.isEmpty());
    // The faked uptime stays at 600 seconds however far the clock has moved, so the expected boot
    // time is counted back from the present moment and not from the start of the test.
    EXPECT_EQ(metadata->getString(QStringLiteral("NVVYN"), QStringLiteral("LastBootUptime")),
              moving.now().addSecs(-600).toString(kBootFormat));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("There is a Reboot action to be performed but not owned by VYN")));
    EXPECT_TRUE(logged(CLogger::Info,
                       QStringLiteral("VYN is not performing the reboot, user needs to wait till the system is rebooted")));
    EXPECT_EQ(messageId(), QStringLiteral("TeskQueuedUpdateCompleted"));

    // A member whose link answers 404: waited for through the grace, then a stop.
    service->removeResource(itemLink(1));
    putQueue({queueItem(2, "Pending")});
    // putQueue has just given the queue one member for its one item. Setting two states afterwards
    // adds a member again, so that the first link points at the removed item and the second at
    // item 2.
    queue->setStates({"Pending", "Pending"});
    walker = makeWalker();
    markRequests();
    EXPECT_EQ(walker->execute(), 1);
    EXPECT_TRUE(since("GET", itemLink(2)).empty());
}

// The result is 87 and the component's own text appears whether or not a reboot is allowed. Only
// the general UEFI text and the reboot itself depend on the permission.
TEST_F(QueuedWalkTest, AFirmwareItemAsksForTheRebootAndDeployRebootSaysWhy)
{
    const char uefi[] = "There is a Component exists in the Tesk Repository which will be deployed by UEFI after a reboot.";
    setRoot("OperationRequestor", kAdmin);
    for (bool rebootAllowed : {false, true}) {
        putQueue({queueItem(1, "Pending", "ApplyUpdate", "Uefi")});
        hostFakes();
        // The second argument is false here and true in makeWalker, and the walker goes through
        // run, because this test checks the console text and the message code as well as the host
        // calls.
        auto walker = std::make_unique<CScriptedQueued>(false, false, metadata.get(), adapter.get(),
                                                        makeWalker()->clearStagingStep(), makeWalker()->rebootStep(),
                                                        nullptr, rebootAllowed, false, QString());
        run(*walker);
        EXPECT_EQ(walker->messageCode(), 87);
        EXPECT_EQ(console.contains(QLatin1String(uefi)), rebootAllowed) << console.toStdString();
        EXPECT_TRUE(console.contains(QStringLiteral("Updating the component component1.zip requires reboot")));
        EXPECT_EQ(rebootCalls().size(), rebootAllowed ? 1 : 0);
    }
}

// The host answers the reboot request with 1, which the reboot step turns into 56. That code
// becomes both the walk's result and part of the item's log. The walker is made without permission
// to reboot, so a reset item reaches the reboot step regardless of it.
TEST_F(QueuedWalkTest, AResetServerItemWhoseRebootFailsEndsUpdateFailed)
{
    setRoot("OperationRequestor", kAdmin);
    hostFakes(false, 1);
    putQueue({queueItem(1, "Pending", "ResetServer")});
    markRequests();
    EXPECT_EQ(makeWalker()->execute(), 56);
    EXPECT_EQ(patches(1).back(),
              body("Exception", "The reboot step did not reboot the server, return code 56", "UpdateFailed"));
}

// Only a reboot the reboot step took is a done reset; the update queued behind waits, on this walk
// and on the next, which finds the reset item failed.
TEST_F(QueuedWalkTest, AResetServerItemWhoseResetDidNotHappenIsAFailure)
{
    struct Row
    {
        const char *name;
        const char *requestor;
        const char *requestStatus;
        const char *action;
        int result;
        const char *cause;
    };
    // In the first row the reboot step runs but its action is Never. In the second, Installing is
    // enough to pass the gate but not to reset the server, so the item fails even though the
    // action is RebootNow.
    const Row rows[] = {
        {"no reboot action", kAdmin, "Idle", "Never", 1, "The reboot step did not reboot the server, return code 1"},
        {"appliance request not pending reboot", "NVL Mexar", "Installing", "RebootNow", 1,
         "Operation requestor is NVL Mexar and state is Installing, could not honor the reset server request"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        hostFakes();
        setRoot("OperationRequestor", r.requestor);
        setSettings("RequestStatus", r.requestStatus);
        Json::Value options;
        options["Action"] = r.action;
        setSettings("RebootOptions", options);
        putQueue({queueItem(1, "Pending", "ResetServer"), queueItem(2, "Pending")});
        markRequests();
        auto walker = makeWalker(true);
        EXPECT_EQ(walker->execute(), r.result);
        EXPECT_EQ(patches(1).back(), body("Exception", r.cause, "UpdateFailed"));
        EXPECT_TRUE(walker->isFailureSeen());
        EXPECT_TRUE(rebootCalls().isEmpty());
        EXPECT_EQ(messageId(), QStringLiteral("TeskQueuedUpdateCompleted"));

        // Staged lets the appliance requestor through the gate again. Without that, the empty
        // install list below could come from a refused start and would not show that the failed
        // reset holds item 2 back.
        setSettings("RequestStatus", "Staged");
        makeMetadata();
        walker = makeWalker(true);
        walker->execute();
        EXPECT_TRUE(walker->installed.isEmpty());
        EXPECT_TRUE(rebootCalls().isEmpty());
    }
}

// A reset item this agent claimed and was stopped in: done only when the server booted since.
TEST_F(QueuedWalkTest, AnInterruptedResetServerItemIsCompleteOnlyAfterAReboot)
{
    // The boot time that the faked uptime of 600 seconds leads to. A recorded time an hour earlier
    // means that the server has booted since the claim; the same time means that it has not.
    const QDateTime booted = moving.now().addSecs(-600);
    struct Row
    {
        const char *name;
        QString recorded;
        Json::Value patched;
        int result;
        int installs;
    };
    const Row rows[] = {
        {"rebooted since", booted.addSecs(-3600).toString(kBootFormat), body("Complete", "!VYN!", "Success"), 0, 1},
        {"not rebooted", booted.toString(kBootFormat),
         body("Exception", "Reset server request was interrupted and the server has not been rebooted since",
              "UpdateFailed"),
         96, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        hostFakes();
        setRoot("OperationRequestor", kAdmin);
        setRoot("LastBootUptime", r.recorded.toStdString());
        Json::Value reset = queueItem(1, "InProgress", "ResetServer");
        reset["ResultLog"] = "!VYN!";
        putQueue({reset, queueItem(2, "Pending")});
        markRequests();
        auto walker = makeWalker();
        EXPECT_EQ(walker->execute(), r.result);
        // Exactly one patch: the item was claimed by the earlier walk, so only its outcome is sent
        // and no second claim.
        EXPECT_EQ(patches(1), std::vector<Json::Value>{r.patched});
        EXPECT_EQ(int(walker->installed.size()), r.installs);
        EXPECT_EQ(walker->isFailureSeen(), r.result == 96);
    }
}

// The limit is the item's execution time-out and is inclusive. 90 minutes are 5400 seconds, so
// 5400 is slept and 5401 refused; without a time-out the limit is an hour and 3601 is refused. The
// largest 64-bit number must be refused with its digits unchanged in the text, which an overflow
// while converting to milliseconds would prevent.
TEST_F(QueuedWalkTest, AWaitAboveTheItemsTimeOutIsNotTaken)
{
    struct Row
    {
        const char *seconds;
        Json::Value timeoutMinutes; // null: none, an hour
        Json::Value patched;
        int result;
        int sleptMs;
    };
    const Row rows[] = {
        {"5400", 90, body("Complete", "!VYN!", "Success"), 0, 5400000},
        {"5401", 90,
         body("Exception", "Wait time of 5401 seconds is above the limit of 5400 seconds", "UpdateBadParameter"), 96,
         0},
        {"3601", Json::Value(),
         body("Exception", "Wait time of 3601 seconds is above the limit of 3600 seconds", "UpdateBadParameter"), 96,
         0},
        {"9223372036854775807", 90,
         body("Exception", "Wait time of 9223372036854775807 seconds is above the limit of 5400 seconds",
              "UpdateBadParameter"),
         96, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.seconds);
        setRoot("OperationRequestor", kAdmin);
        Json::Value wait = queueItem(1, "Pending", "Wait");
        wait["WaitTimeSeconds"] = r.seconds;
        if (r.timeoutMinutes.isNull())
            wait.removeMember("ExecutionTimeoutMinutes");
        else
            wait["ExecutionTimeoutMinutes"] = r.timeoutMinutes;
        putQueue({wait, queueItem(2, "Pending")});
        markRequests();
        moving.sleeps.clear();
        auto walker = makeWalker();
        EXPECT_EQ(walker->execute(), r.result);
        // The claim is sent before the wait is judged, so a refused wait also has two patches.
        EXPECT_EQ(patches(1), (std::vector<Json::Value>{body("InProgress"), r.patched}));
        EXPECT_EQ(walker->isFailureSeen(), r.result == 96);
        EXPECT_EQ(int(walker->installed.size()), r.result == 96 ? 0 : 1);
        // A permitted wait is one single sleep of the full length, 5400000 ms for 5400 seconds. A
        // refused one must not sleep at all, not even up to the limit.
        EXPECT_EQ(moving.sleeps, r.sleptMs ? std::vector<int>{r.sleptMs} : std::vector<int>{});
    }
}

TEST_F(QueuedWalkTest, AnItemWhoseStartTheControllerDidNotTakeIsAFailure)
{
    // The claim has to be accepted before work begins, so neither item is installed.
    EXPECT_TRUE(walkRefusing(0).isEmpty());
}

TEST_F(QueuedWalkTest, AnItemWhoseResultTheControllerDidNotTakeIsAFailure)
{
    // Item 1 was installed before its result was refused, and the walk does not go on to item 2
    // with that result unreported.
    EXPECT_EQ(walkRefusing(1).size(), 1);
}

// A failed read must not look like a queue with nothing in it. Both send no completion message, so
// the difference lies in the result code and in the logged error, which repeats that same code.
TEST_F(QueuedWalkTest, AnUnreadableQueueIsAFailureNotAnEmptyQueue)
{
    setRoot("OperationRequestor", kAdmin);
    putQueue({queueItem(1, "Pending")});
    service->script(sessiontest::script("GET", 500, 30, kQueue));
    markRequests();
    auto walker = makeWalker();
    const int result = walker->execute();
    EXPECT_NE(result, 0);
    EXPECT_NE(result, 34);
    EXPECT_TRUE(walker->installed.isEmpty());
    EXPECT_TRUE(
        logged(CLogger::Error, QStringLiteral("Reading the Tesk task queue failed with return code %1").arg(result)));
    EXPECT_TRUE(lastMessage().isEmpty());
}

} // namespace
