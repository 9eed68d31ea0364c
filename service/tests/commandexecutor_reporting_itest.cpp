// The request state and its messages reported through the real metadata interface against the
// simulator: the derived members, the additional-message lists, the appliance copy, and ERROR.
#include "commandexecutor_itest_support.h"

#include "app/commandexecutor.h"
#include "app/errorcommandexecutor.h"

#include "consoleoutput.h"

#include <algorithm>
#include <vector>

using namespace executortest;

namespace {

// Seeded as the list of an earlier request, so that a test can tell a list that was removed or
// replaced from one that was left alone.
const char kOldMessages[] = R"([{"MessageID": "VYN.4.7.0.Old"}, {"MessageID": "VYN.4.7.0.Older"}])";
// Expected both on the console and in the log when the result is 17.
const char kChanged[] = "Operation request was changed unexpectedly while processing previous request";

// The smallest concrete executor: its execute() does nothing, because the tests call the reporting
// methods inherited from the base class directly.
class CReportingExecutor : public CCommandExecutor
{
public:
    CReportingExecutor(bool runningAsService, CVYNMetadataInterface *metadata)
        : CCommandExecutor(runningAsService, false, metadata)
    {
    }
    int execute() override { return 0; }
};

// Message identifiers, "" for an empty entry.
using Entries = std::vector<std::string>;

// The fixture seeds pages, provokes the inputs that end up in the message list, and turns lists
// into plain identifiers that compare in one step.
class RequestReporting : public ExecutorTest
{
protected:
    void SetUp() override
    {
        ExecutorTest::SetUp();
        // The controller's last error identifier is static, so it outlives the adapter and the
        // test. Left in place, it would appear as the first additional message in the next test's
        // lists.
        CZEPAdapter::clearTeskErrorMessageId();
    }
    void TearDown() override
    {
        // Cleared again on the way out, for the tests of other fixtures that run in the same
        // process.
        CZEPAdapter::clearTeskErrorMessageId();
        ExecutorTest::TearDown();
    }

    // The root and Settings with these members changed, alike on the controller and in the records.
    CVYNMetadataInterface &prepare(const Json::Value &rootMembers = Json::Value(),
                                   const Json::Value &settingsMembers = Json::Value())
    {
        // A null value has no member names, so the default arguments leave both pages as their
        // builders made them.
        return seedPages(with(rootPage(), rootMembers), with(settingsPage(), settingsMembers));
    }
    // The inventory record with the failed-dependency flag and components of these file names ("" for none).
    void failedDependencies(const std::vector<std::string> &names)
    {
        Json::Value inventory(Json::objectValue);
        inventory["HasFailedDependencies"] = true;
        inventory["FailedDependencyComponents"] = Json::Value(Json::arrayValue);
        for (const std::string &name : names) {
            Json::Value component(Json::objectValue);
            // An empty name leaves the member out altogether instead of writing an empty string.
            if (!name.empty())
                component["ComponentFileName"] = name;
            inventory["FailedDependencyComponents"].append(component);
        }
        writeRecord(kSystemInventory, inventory);
    }
    // A refused controller request that leaves its message identifier behind.
    void recordControllerError(const std::string &messageId)
    {
        // The identifier is planted by a real request through the adapter, not set by hand, so the
        // adapter's own error handling is what stores it. It then stays until it is cleared,
        // through several list builds if need be.
        ctrlsim::CRedfishScript refused = script("DELETE", 400, 3, kRoot);
        refused.messageId = messageId;
        service->script(refused);
        QByteArray answer;
        QString etag;
        adapter->performRequest(QStringLiteral("rawdelete"), QLatin1String(kRoot), answer, etag, CHIntent());
        // Proves the setup before a test relies on it; a failure here leaves only this helper.
        ASSERT_EQ(CZEPAdapter::teskErrorMessageId(), QString::fromStdString(messageId));
    }

    // The controller's additional messages, each entry's identifier, always ten when written.
    static Entries idsOf(const Json::Value &list)
    {
        // An entry without an identifier gives "". A list that is absent from the page gives no
        // entries at all, which is not equal to a written list of ten empty ones.
        Entries ids;
        for (const Json::Value &entry : list)
            ids.push_back(entry["MessageID"].asString());
        return ids;
    }
    static Entries idsOf(const HIntentList &list)
    {
        Entries ids;
        for (const HSharedPtr &entry : list) {
            // The flag is not looked at: a missing identifier shows up in the comparison with the
            // expected entries anyway.
            bool ok = false;
            ids.push_back(entry->getString(QStringLiteral("MessageID"), ok).toStdString());
        }
        return ids;
    }
    static Entries expected(std::initializer_list<const char *> names)
    {
        // Adds the prefix and pads to the ten entries of a written list. For example
        // {"ComponentFailedToDeploy"} becomes "VYN.4.7.0.ComponentFailedToDeploy" followed by nine
        // empty strings.
        Entries ids;
        for (const char *name : names)
            ids.push_back(idOf(name));
        ids.resize(10);
        return ids;
    }

    // Takes the lists by value because setStateAndMessage() may extend the ones it is given, and
    // here those additions are dropped. Tests that check the extended lists call the executor
    // directly with their own variables. Note that skip and args change places between the two
    // calls.
    int setState(CCommandExecutor &executor, const QString &state, int number, QList<int> numbers = {},
                 QList<QStringList> args = {}, bool skip = false, const QString &kol = QString())
    {
        return executor.setStateAndMessage(state, number, numbers, skip, args, kol);
    }
};

// "Staged" is neither a state in progress nor a final one, so the mode and the allowed
// sub-operation must keep their seeded values. With no additional messages the old list is removed
// from the page, not overwritten with empty entries.
TEST_F(RequestReporting, StagedWithSuccessOnDemandWritesStateAndMessageOnly)
{
    CVYNMetadataInterface &m =
        prepare(Json::Value(), members({{"AdditionalMessageIDs", parsed(kOldMessages)},
                                        {"InstallOrStageOccurredViaMode", "DeployedInAutoMode"},
                                        {"UpdateSubOperationAllowed", "StageDeploy"}}));
    CReportingExecutor executor(false, &m);
    EXPECT_EQ(setState(executor, QStringLiteral("Staged"), 34), 0);
    const Json::Value s = settingsNow();
    EXPECT_EQ(s["MessageID"], "Success");
    EXPECT_EQ(s["RequestStatus"], "Staged");
    EXPECT_FALSE(s.isMember("AdditionalMessageIDs"));
    EXPECT_EQ(s["InstallOrStageOccurredViaMode"], "DeployedInAutoMode");
    EXPECT_EQ(s["UpdateSubOperationAllowed"], "StageDeploy");
    // The local record has to follow the controller; a state written to just one of them would
    // leave the two apart.
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "Staged");
    for (const char *line : {"retCode=34", "messageID=Success", "AdditionalMessageID count=0",
                             "State successfully set to Staged", "MessageID successfully set to Success"})
        EXPECT_TRUE(logged(CLogger::Info, QString::fromLatin1(line))) << line;
}

TEST_F(RequestReporting, InProgressStatesRecordHowTheRequestRuns)
{
    struct Case
    {
        const char *state;
        bool service;
        const char *mode; // the member afterwards; "None" is the record's default
    };
    // The service flag picks auto or on-demand mode, and the state picks staged or deployed. The
    // state is compared with its case: "staging" is written as the request state but records no
    // mode. "Activated" counts as deployed, while "InstallFailed" leaves the mode alone.
    const Case cases[] = {
        {"Staging", false, "StagedInOnDemandMode"}, {"Staging", true, "StagedInAutoMode"},
        {"staging", true, "None"},                  {"Installing", false, "DeployedInOnDemandMode"},
        {"Installing", true, "DeployedInAutoMode"},  {"Activated", false, "DeployedInOnDemandMode"},
        {"InstallFailed", true, "None"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.state) + (c.service ? " service" : " on demand"));
        // Seeded again for each row, since a mode recorded by the row before would otherwise hide
        // that this one records none.
        CVYNMetadataInterface &m = prepare(Json::Value(), members({{"InstallOrStageOccurredViaMode", "None"}}));
        CReportingExecutor executor(c.service, &m);
        EXPECT_EQ(setState(executor, QString::fromLatin1(c.state), 34), 0);
        EXPECT_EQ(settingsNow()["RequestStatus"], c.state);
        EXPECT_EQ(settingsNow()["InstallOrStageOccurredViaMode"], c.mode);
    }
}

// A final state sets the allowed sub-operation to "Ignore". Unlike the mode above, this comparison
// ignores case, as "activatefailed" shows.
TEST_F(RequestReporting, FinalStatesOpenTheWayForTheNextRequest)
{
    for (const char *state : {"Activated", "InstallFailed", "StageFailed", "ScheduleFailed", "activatefailed",
                              "Staged", "InstalledPendingReboot"}) {
        SCOPED_TRACE(state);
        CVYNMetadataInterface &m = prepare(Json::Value(), members({{"UpdateSubOperationAllowed", "Stage"}}));
        CReportingExecutor executor(false, &m);
        setState(executor, QString::fromLatin1(state), 7, {}, {}, true);
        // These two states still have a step ahead of them, so the seeded "Stage" must survive.
        const bool final = std::string(state) != "Staged" && std::string(state) != "InstalledPendingReboot";
        EXPECT_EQ(settingsNow()["UpdateSubOperationAllowed"], final ? "Ignore" : "Stage");
    }
}

TEST_F(RequestReporting, FailedDependenciesAddTheirMessageWithTheFileNames)
{
    struct Case
    {
        const char *state;
        bool skip;
        std::vector<std::string> names;
        bool added;
        Json::Value args; // of the 111 entry; null: no "MessageArgs"
    };
    // Message 111 is added for the outcomes of a deploy, not for "StageFailed", and not when skip
    // is set. The names are joined into a single argument, "a.zip,b.zip", and components without a
    // name are passed over: {"", "c.zip"} gives just "c.zip". With no names at all the message is
    // still added, without arguments.
    const std::vector<Case> cases = {
        {"InstallFailed", false, {"a.zip", "b.zip"}, true, parsed(R"(["a.zip,b.zip"])")},
        {"InstallFailed", false, {"", ""}, true, Json::Value()},
        {"InstalledPendingReboot", false, {"", "c.zip"}, true, parsed(R"(["c.zip"])")},
        {"ActivateFailed", false, {"d.zip"}, true, parsed(R"(["d.zip"])")},
        {"Activated", false, {"d.zip"}, true, parsed(R"(["d.zip"])")},
        {"Activated", true, {"d.zip"}, false, Json::Value()},
        {"StageFailed", false, {"d.zip"}, false, Json::Value()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.state) + (c.skip ? " skip" : ""));
        CVYNMetadataInterface &m = prepare();
        failedDependencies(c.names);
        CReportingExecutor executor(false, &m);
        // Both lists are variables because the call extends them in place, and what the caller
        // sees afterwards is part of the check.
        QList<int> numbers{7};
        QList<QStringList> args{{QStringLiteral("first")}};
        EXPECT_EQ(executor.setStateAndMessage(QString::fromLatin1(c.state), 7, numbers, c.skip, args, QString()), 0);
        const Json::Value list = settingsNow()["AdditionalMessageIDs"];
        if (!c.added) {
            EXPECT_EQ(numbers, QList<int>{7});
            EXPECT_EQ(idsOf(list), expected({"ComponentFailedToDeploy"}));
            continue;
        }
        EXPECT_EQ(numbers, (QList<int>{7, 111}));
        // Arguments belong to the number at the same position, so the second list grows with the
        // first even when there are no file names to put in it.
        EXPECT_EQ(args.size(), 2);
        EXPECT_EQ(idsOf(list), expected({"ComponentFailedToDeploy", "FailedDependencyComponent"}));
        EXPECT_EQ(list[0]["MessageArgs"], parsed(R"(["first"])"));
        // The list is const, so reading a missing member gives null and adds nothing; that is how
        // the rows without arguments compare equal.
        EXPECT_EQ(list[1]["MessageArgs"], c.args);
    }
}

TEST_F(RequestReporting, FailedDependencyNamesPairWithTheirMessageWithoutCallerLists)
{
    CVYNMetadataInterface &m = prepare();
    failedDependencies({"a.zip"});
    CReportingExecutor executor(false, &m);
    // Two numbers come without any arguments and 111 becomes the third. The names must land at the
    // third position too: simply appended to the empty argument list, "a.zip" would go to the
    // first message.
    EXPECT_EQ(setState(executor, QStringLiteral("InstallFailed"), 7, {46, 47}), 0);
    const Json::Value list = settingsNow()["AdditionalMessageIDs"];
    EXPECT_EQ(idsOf(list), expected({"NVKOLExecutionError", "NVKOLInventoryFailed", "FailedDependencyComponent"}));
    EXPECT_FALSE(list[0].isMember("MessageArgs"));
    EXPECT_FALSE(list[1].isMember("MessageArgs"));
    EXPECT_EQ(list[2]["MessageArgs"], parsed(R"(["a.zip"])"));
}

TEST_F(RequestReporting, AMissedScheduleInAutoModeWaitsForTheAppliance)
{
    struct Case
    {
        const char *mode;
        const char *subOperation;
        int number;
        bool added;
    };
    // Message 82 needs three things together: number 64, an automatic deploy mode and a fitting
    // sub-operation. "autodeploy" accepts only "Stage", "autodeployreboot" also "StageDeploy", and
    // case does not matter for either member. The last row meets the other two conditions but has
    // number 65, so nothing is added.
    const Case cases[] = {
        {"AutoDeploy", "Stage", 64, true},         {"autodeployreboot", "StageDeploy", 64, true},
        {"autodeployreboot", "stage", 64, true},   {"autodeploy", "StageDeploy", 64, false},
        {"autostage", "Stage", 64, false},         {"ondemand", "Stage", 64, false},
        {"AutoDeploy", "Stage", 65, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.subOperation + " " + std::to_string(c.number));
        CVYNMetadataInterface &m =
            prepare(members({{"Mode", c.mode}}), members({{"UpdateSubOperationAllowed", c.subOperation}}));
        CReportingExecutor executor(true, &m);
        QList<int> numbers;
        QList<QStringList> args;
        EXPECT_EQ(executor.setStateAndMessage(QStringLiteral("ScheduleFailed"), c.number, numbers, false, args,
                                              QString()),
                  0);
        EXPECT_EQ(numbers, c.added ? QList<int>{82} : QList<int>{});
        // "ScheduleFailed" is final, so this member is overwritten in each row. It also decides
        // about message 82, so its old value has to be read before the new one is written.
        EXPECT_EQ(settingsNow()["UpdateSubOperationAllowed"], "Ignore");
        EXPECT_EQ(settingsNow()["RequestStatus"], "ScheduleFailed");
        if (c.added) {
            EXPECT_EQ(idsOf(settingsNow()["AdditionalMessageIDs"]), expected({"WaitingForUpdateManagerInstruction"}));
            EXPECT_TRUE(
                logged(CLogger::Warn, QStringLiteral("Schedule is missed due to WaitingForUpdateManagerInstruction")));
        } else {
            EXPECT_FALSE(settingsNow().isMember("AdditionalMessageIDs"));
        }
    }
}

TEST_F(RequestReporting, ListsHoldTenEntriesAndDropTheRest)
{
    CVYNMetadataInterface &m = prepare();
    CReportingExecutor executor(false, &m);
    QList<int> twelve;
    // Two more than a list holds; the last two, 41 and 43, have to fall away without an error.
    for (int n : {7, 8, 17, 34, 35, 36, 37, 38, 39, 40, 41, 43})
        twelve << n;
    const Entries firstTen =
        expected({"ComponentFailedToDeploy", "NVKOLUnSupportedOSError", "StateChangedInServerSettings", "Success",
                  "ClearStagingFailed", "InvalidBaselineUri", "InvalidBaselineUriDetail", "InsufficientDiskSpace",
                  "InsufficientDiskSpaceDetail", "VirtualMediaMountingFailed"});
    EXPECT_EQ(idsOf(executor.buildAdditionalMessages(twelve, {}, QString())), firstTen);

    recordControllerError("Base.1.8.ActionNotSupported");
    // The controller's error comes first and the update manager's message second, and both count
    // towards the ten. That leaves room for eight of the caller's twelve, 7 to 38 in the order
    // given; 39, 40, 41 and 43 are dropped.
    Entries withBoth = {"Base.1.8.ActionNotSupported", "KOL.1.0.Progress"};
    withBoth.insert(withBoth.end(), firstTen.begin(), firstTen.begin() + 8);
    EXPECT_EQ(idsOf(executor.buildAdditionalMessages(twelve, {}, QStringLiteral("KOL.1.0.Progress"))),
              withBoth);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("KOLadditionalMessageID = KOL.1.0.Progress")));

    // Building the list above did not use up the recorded controller error: it still takes the
    // first entry here, ahead of message 46.
    EXPECT_EQ(setState(executor, QStringLiteral("StageFailed"), 45, {46}), 0);
    EXPECT_EQ(idsOf(settingsNow()["AdditionalMessageIDs"]),
              (Entries{"Base.1.8.ActionNotSupported", idOf("NVKOLExecutionError"), "", "", "", "", "", "", "", ""}));
}

TEST_F(RequestReporting, AnUpdateManagerMessageAloneIsWritten)
{
    CVYNMetadataInterface &m = prepare();
    CReportingExecutor executor(false, &m);
    // No numbers are passed, yet a list is written because the update manager's identifier is
    // enough. It goes in as given, without the prefix that numbered messages get.
    EXPECT_EQ(setState(executor, QStringLiteral("Staging"), 34, {}, {}, false, QStringLiteral("KOL.1.0.Copying")), 0);
    EXPECT_EQ(idsOf(settingsNow()["AdditionalMessageIDs"]),
              (Entries{"KOL.1.0.Copying", "", "", "", "", "", "", "", "", ""}));
}

TEST_F(RequestReporting, ANumberWithoutANameWritesNoState)
{
    CVYNMetadataInterface &m = prepare(Json::Value(), members({{"RequestStatus", "Staging"},
                                                               {"MessageID", "StagedInAutoMode"},
                                                               {"UpdateSubOperationAllowed", "Stage"},
                                                               {"AdditionalMessageIDs", parsed(kOldMessages)}}));
    CReportingExecutor executor(false, &m);
    // Number 1 has no message name, so the call returns 1 before writing the state or the message.
    // The steps ahead of that point have already taken effect: the sub-operation is "Ignore" and
    // the old list is gone, while message 46 never arrives.
    EXPECT_EQ(setState(executor, QStringLiteral("StageFailed"), 1, {46}), 1);
    const Json::Value s = settingsNow();
    EXPECT_EQ(s["RequestStatus"], "Staging");
    EXPECT_EQ(s["MessageID"], "StagedInAutoMode");
    EXPECT_EQ(s["UpdateSubOperationAllowed"], "Ignore");
    EXPECT_FALSE(s.isMember("AdditionalMessageIDs"));
}

TEST_F(RequestReporting, AnUnwritableRecordStopsBeforeTheState)
{
    CVYNMetadataInterface &m = prepare(Json::Value(), members({{"RequestStatus", "Staging"}}));
    // A directory where the record file belongs: it can be neither read nor replaced.
    ASSERT_TRUE(QFile::remove(recordPath(kVYNSettingsData)));
    // With the record unusable, the local write fails, and the controller must then keep its old
    // state too.
    ASSERT_TRUE(QDir().mkpath(recordPath(kVYNSettingsData)));
    CReportingExecutor executor(false, &m);
    // The failed write returns the caller's own number when that is itself a failure, as with 45
    // in the next call. 34 stands for success, so returning it would hide the failure; 1 is
    // returned in its place.
    EXPECT_EQ(setState(executor, QStringLiteral("Staged"), 34, {46}), 1) << "never success's own number";
    EXPECT_EQ(setState(executor, QStringLiteral("StageFailed"), 45, {}), 45);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Failed to set state & message")));
    EXPECT_EQ(settingsNow()["RequestStatus"], "Staging");
    EXPECT_FALSE(settingsNow().isMember("AdditionalMessageIDs"));
}

TEST_F(RequestReporting, TheApplianceChangingItsRequestGives17AndSaysSo)
{
    seedAppliance(appliance("Staged"));
    // The appliance's state turns to "Pending" after one read. That read is the explicit one
    // below, so the interface remembers "Staged" and finds something else when it looks again
    // while reporting the state.
    service->changeAfterReads(kAppliance, 1, {"InstallState", "State"}, "Pending");
    CVYNMetadataInterface &m = prepare(members({{"OperationRequestor", "NVMexar"}}));
    m.getZEPInterface()->readApplianceNamespace();
    CReportingExecutor executor(false, &m);
    // The output helper returns the captured text, so the result leaves through this variable; -1
    // would show that the call never ran.
    int result = -1;
    const QByteArray shown = standardOutputOf([&] { result = setState(executor, QStringLiteral("Staging"), 34); });
    EXPECT_EQ(result, 17);
    EXPECT_EQ(shown, QByteArray(kChanged) + "\n");
    EXPECT_TRUE(logged(CLogger::Error, QString::fromLatin1(kChanged)));
}

TEST_F(RequestReporting, AFailedApplianceCopyIsReportedAndReturned)
{
    CVYNMetadataInterface &m = prepare(members({{"OperationRequestor", "NVMexar"}}));
    // The reads of the appliance fail, which breaks the copy to it but not the write to Settings.
    service->script(script("GET", 500, 10, kAppliance));
    CReportingExecutor executor(false, &m);
    const int result = setState(executor, QStringLiteral("Staged"), 34);
    // The exact number is left open. It must only be a failure, and not 17, which is kept for a
    // request that the appliance changed.
    EXPECT_NE(result, 0);
    EXPECT_NE(result, 17);
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Failed to sync data from VYN namespace to MX namespace")));
    // The state was written before the copy was tried, and the failed copy does not take it back.
    EXPECT_EQ(settingsNow()["RequestStatus"], "Staged");
}

TEST_F(RequestReporting, GranularStatusPublishesTheFullIdentifier)
{
    CVYNMetadataInterface &m = prepare(Json::Value(), members({{"AdditionalMessageIDs", parsed(kOldMessages)}}));
    CReportingExecutor executor(false, &m);
    // The text is split at the commas into separate arguments, unlike the file names of message
    // 111, which stay together in one.
    executor.updateGranularStatus(117, QStringLiteral("kol_bin_x64,kol_service_x64"), true);
    const Json::Value list = settingsNow()["AdditionalMessageIDs"];
    const Entries ids = idsOf(list);
    // Stops here on an empty list, because the first entry is read next and the count below starts
    // after it.
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids[0], "VYN.4.7.0.CopyingRequiredFiles");
    EXPECT_EQ(list[0]["MessageArgs"], parsed(R"(["kol_bin_x64", "kol_service_x64"])"));
    EXPECT_EQ(std::count(ids.begin() + 1, ids.end(), std::string()), std::ptrdiff_t(ids.size() - 1))
        << "the earlier messages are gone";
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Granular status update  is : VYN.4.7.0.CopyingRequiredFiles")));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Granular status Args are : kol_bin_x64,kol_service_x64")));
}

TEST_F(RequestReporting, AdditionalMessagesWithoutAStateChange)
{
    CVYNMetadataInterface &m = prepare(Json::Value(), members({{"RequestStatus", "Staging"}}));
    CReportingExecutor executor(false, &m);
    // The number of requests so far. An empty list must be turned down with 1 before anything is
    // sent, so the number may not change.
    const size_t before = total();
    EXPECT_EQ(executor.setAdditionalMessageIds({}), 1);
    EXPECT_EQ(total(), before);
    // A list with content replaces only the additional messages; the request state stays
    // "Staging".
    EXPECT_EQ(executor.setAdditionalMessageIds({50}), 0);
    EXPECT_EQ(idsOf(settingsNow()["AdditionalMessageIDs"]), expected({"KolRunningInstanceFound"}));
    EXPECT_EQ(settingsNow()["RequestStatus"], "Staging");
}

// ---- ERROR ----

class ErrorCommand : public RequestReporting
{
};

TEST_F(ErrorCommand, RefusalsFailTheRequestByItsState)
{
    struct Case
    {
        const char *requestor;
        int number;
        const char *state;
        const char *after;   // RequestStatus afterwards
        const char *message; // MessageID afterwards
        QByteArray shown;
    };
    const QByteArray both = "Both legacy mode of update and Tesk task update are requested at the same time\n";
    const QByteArray queue =
        "There are components in the Tesk task queue but enable Tesk queue update flag is disabled\n";
    // The failed state follows from how far the request got: "Pending" and "Staging" fail the
    // stage, "staged" and "Installing" the install, "InstalledPendingReboot" and "Activating" the
    // activation. "Activated" has nothing left to fail, so the text is shown but state and message
    // stay. The administrator is refused only for 90; with 91, or with no requestor, just the
    // message is written. Number 7 has no text of its own, so only the new state is printed.
    const std::vector<Case> cases = {
        {"Tesk Relaykit", 90, "Pending", "StageFailed", "LegacyAndTeskQueuedUpdatesRequested", both + "StageFailed\n"},
        {"tesk relaykit", 91, "Staging", "StageFailed", "TeskQueuedUpdateDisabled", queue + "StageFailed\n"},
        {"Tesk Relaykit", 91, "staged", "InstallFailed", "TeskQueuedUpdateDisabled", queue + "InstallFailed\n"},
        {"OS Administrator", 90, "Installing", "InstallFailed", "LegacyAndTeskQueuedUpdatesRequested",
         both + "InstallFailed\n"},
        {"os administrator", 90, "InstalledPendingReboot", "ActivateFailed", "LegacyAndTeskQueuedUpdatesRequested",
         both + "ActivateFailed\n"},
        {"Tesk Relaykit", 7, "Activating", "ActivateFailed", "ComponentFailedToDeploy", "ActivateFailed\n"},
        {"Tesk Relaykit", 90, "Activated", "Activated", "Old", both},
        {"OS Administrator", 91, "Staging", "Staging", "TeskQueuedUpdateDisabled", ""},
        {"", 90, "Staging", "Staging", "LegacyAndTeskQueuedUpdatesRequested", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.requestor) + " " + std::to_string(c.number) + " " + c.state);
        CVYNMetadataInterface &m = prepare(members({{"OperationRequestor", c.requestor}}),
                                           members({{"RequestStatus", c.state}, {"MessageID", "Old"}}));
        // The refusal number is fixed at construction; the requestor and the state come from the
        // seeded pages.
        CErrorCommandExecutor executor(false, false, &m, c.number);
        int result = -1;
        EXPECT_EQ(standardOutputOf([&] { result = executor.execute(); }), c.shown);
        // Zero means that the refusal was reported, not that the request went well: it is returned
        // even for the rows that end in a failed state.
        EXPECT_EQ(result, 0);
        const Json::Value s = settingsNow();
        EXPECT_EQ(s["RequestStatus"], c.after);
        EXPECT_EQ(s["MessageID"], c.message);
        // When the state changes, the main message is repeated as the single additional one. The
        // other rows leave the list unchecked.
        if (std::string(c.after) != c.state) {
            EXPECT_EQ(idsOf(s["AdditionalMessageIDs"]), expected({c.message}));
        }
    }
}

TEST_F(ErrorCommand, TheApplianceAsRequestorGetsTheFailedStateToo)
{
    seedAppliance(appliance("Staged"));
    CVYNMetadataInterface &m =
        prepare(members({{"OperationRequestor", "NVMexar"}}), members({{"RequestStatus", "Staged"}}));
    // The appliance has to be read first, so that its state is known when the new one is copied to
    // it.
    m.getZEPInterface()->readApplianceNamespace();
    CErrorCommandExecutor executor(true, false, &m, 90);
    int result = -1;
    // Run as the service, the command prints nothing; the state that the on-demand rows show on
    // the console is looked for in the log instead.
    EXPECT_TRUE(standardOutputOf([&] { result = executor.execute(); }).isEmpty());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(settingsNow()["RequestStatus"], "InstallFailed");
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("InstallFailed")));
    // "Staged" fails as an install, and the appliance must show the same state as Settings.
    EXPECT_EQ(service->resource(kAppliance)["InstallState"]["State"], "InstallFailed");
}

} // namespace
