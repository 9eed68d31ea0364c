// The appliance's schedule and request taken into the agent's settings, the operation requestor,
// and the agent's state written back into the appliance's resource, against the simulator.
#include "zepinterface_itest_support.h"

#include "global/global.h"

using namespace interfacetest;

namespace {

// Checks how a request travels between the appliance's resource and the agent's settings, and who
// counts as its requestor. A test normally seeds both sides with prepare, calls one sync method
// and compares the simulator's store, the requests sent and the log. The interface works from
// cached namespaces, so a test that changes a resource behind its back has to invalidate the
// namespace before the change is seen. Failures are scripted three answers at a time, because the
// request layer repeats a refused request and one refusal would be hidden by the next try.
const QString kSettingsNs = QStringLiteral("Settings");

// Adds a complete starting position for both sides and direct views of the stored resources, which
// do not pass through the interface's cache.
class ZepSync : public ZepInterface
{
protected:
    // The agent's Settings with a state and message, the root with a requestor, the appliance's
    // request with a state; the interface built and the appliance read.
    CZEPInterface &prepare(const std::string &agentState, const std::string &requestor, const Json::Value &request,
                           bool bootEnvironment = false)
    {
        // The resources are seeded before the interface exists, so it starts with nothing cached.
        // Requests made here are in the counts, and the appliance's read at the end is the first
        // read that changeAfterReads sees.
        Json::Value s = settings();
        s["RequestStatus"] = agentState;
        s["MessageID"] = "VYN.4.7.0.Staged";
        s["AdditionalMessageIDs"] = agentMessageIds;
        s["UriBaselineVersion"] = "1.0";
        seed(kSettings, s);
        Json::Value r = jsonOf(CVYNData());
        r["OperationRequestor"] = requestor;
        seed(kRoot, r);
        seedAppliance(request);
        // Replaces an earlier interface, so a reference from a previous prepare must not be used
        // afterwards.
        zep = std::make_unique<CZEPInterface>(&make(), bootEnvironment, false);
        zep->readApplianceNamespace();
        return *zep;
    }
    // The agent's additional messages in Settings: an empty list reads back as a text list.
    Json::Value agentMessageIds = Json::Value(Json::arrayValue);
    // Shows what has really been written, whatever the interface holds in its cache.
    Json::Value settingsNow() const { return service->resource(kSettings); }
    Json::Value applianceNow() const { return service->resource(kAppliance); }
};

// ---- the schedule ----

TEST_F(ZepSync, StatusIsWrittenIntoTheSettingsSchedule)
{
    seed(kSettings, settings());
    CZEPInterface &z = makeInterface();
    EXPECT_EQ(z.setScheduleStatus(CZEPInterface::ScheduleCouldNotHonor, tag), 0);
    // The enumerator and the written text differ in name: ScheduleCouldNotHonor is stored as
    // "Missed".
    EXPECT_EQ(settingsNow()["Schedule"]["ScheduleStatus"], "Missed");
    Json::Value without = settings();
    without.removeMember("Schedule");
    seed(kSettings, without);
    // The cached Settings still hold the Schedule removed above; without this the next call would
    // find it.
    z.invalidateNamespace(kSettingsNs);
    EXPECT_EQ(z.setScheduleStatus(CZEPInterface::ScheduleCompleted, tag), 1);
    // The interface takes the new state although the write was not possible and the call answered
    // 1.
    EXPECT_EQ(z.getScheduleState(), CZEPInterface::ScheduleCompleted);
    EXPECT_EQ(infoLines(QStringLiteral("Schedule is null in VYN settings unable to set status = Completed.")), 1);
}

TEST_F(ZepSync, ImportWithoutScheduleIsIdleAndWritesNoStatus)
{
    seed(kSettings, settings());
    CZEPInterface &z = makeInterface();
    // Starts from a state other than idle, so the Idle found below must come from the import.
    z.setScheduleStatus(CZEPInterface::ScheduleWaitingForDeploy, tag);
    const size_t patches = hits("PATCH", kSettings);
    Json::Value request = appliance("Pending");
    request["InstallSchedule"]["ScheduleOptions"] = "StageAlongWithDeploy";
    CHIntent schedule;
    z.importApplianceSchedule(QStringLiteral("Pending"), *CHIntent::fromJsonValue(request), schedule, tag);
    EXPECT_EQ(hits("PATCH", kSettings), patches);
    EXPECT_EQ(z.getScheduleState(), CZEPInterface::ScheduleIdle);
    const Json::Value out = jsonOf(schedule);
    EXPECT_EQ(out["DateTime"], "");
    EXPECT_EQ(out["ScheduleOptions"], "") << "options without a time are not copied";
    // The schedule handed back is filled in even without a time, with a recurrence of 1 and the
    // status Idle.
    EXPECT_EQ(out["Recurrence"], 1);
    EXPECT_EQ(out["ScheduleStatus"], "Idle");
}

TEST_F(ZepSync, AnImportThatChoosesAStateWritesTheScheduleTwice)
{
    Json::Value request = appliance("Staged");
    // The deploy time is fixed here and the simulator's clock is moved around it: 59 seconds past
    // still counts as waiting, 60 seconds past starts the deployment.
    request["InstallSchedule"]["DateTime"] = "2024-01-01T00:00:00+00:00";
    request["InstallSchedule"]["ScheduleOptions"] = "StageImmediatelyAndRetryAtDeployTime";
    request["InstallState"]["InstallOrStageOccurredViaMode"] = "StagedInAutoMode";
    request["InstallState"]["MessageID"] = "M";
    CZEPInterface &z = prepare("Staged", "NVMexar", request);
    Json::Value clock = service->resource(kDateTime);
    clock["DateTime"] = "2024-01-01T00:00:59+00:00";
    service->putResource(clock);
    EXPECT_EQ(z.syncFromAppliance(tag, true), 0);
    EXPECT_EQ(z.getScheduleState(), CZEPInterface::ScheduleWaitingForDeploy) << "59 s";
    size_t scheduleWrites = 0;
    // Other members are patched in the same sync, so the bodies are searched for those with a
    // Schedule. One such write belongs to every sync here; the second comes from the import
    // setting the chosen state.
    for (const auto &r : requestsAt("PATCH", kSettings))
        scheduleWrites += parsed(r.body).isMember("Schedule");
    EXPECT_EQ(scheduleWrites, 2u);
    clock["DateTime"] = "2024-01-01T00:01:00+00:00";
    service->putResource(clock);
    // No namespace is invalidated in between, so the changed outcome shows that the clock is read
    // afresh.
    z.syncFromAppliance(tag, true);
    EXPECT_EQ(z.getScheduleState(), CZEPInterface::ScheduleDeployInProgress) << "60 s";
    EXPECT_EQ(settingsNow()["Schedule"]["ScheduleStatus"], "In Progress");
}

// ---- the check of the appliance's resource ----

TEST_F(ZepSync, TheCheckKnowsTheAppliancesMembers)
{
    struct Row
    {
        const char *name;
        std::string json;
        int expected;
    };
    // Values are matched without regard to case, as "firmwareonly" and "staged" show, but types
    // are strict: the text "true" is no boolean. A resource without members passes. The two sides
    // name a failed activation differently, and the agent's name is refused.
    const Row rows[] = {
        {"understood", R"({"BaselineUri":"x","InstallType":"firmwareonly","ForceInstall":true,"InstallState":{"State":"staged"}})", 0},
        {"empty", "{}", 0},
        {"force as text", R"({"ForceInstall":"true"})", 1},
        {"software only", R"({"InstallType":"SoftwareOnly"})", 1},
        {"agent's activate failed", R"({"InstallState":{"State":"ActivateFailed"}})", 1},
        {"appliance's activation failed", R"({"InstallState":{"State":"ActivationFailed"}})", 0},
        {"wait time", R"({"WaitTimeInSeconds":5})", 1},
        {"unknown install state member", R"({"InstallState":{"Other":1}})", 1},
    };
    for (const Row &row : rows) {
        Json::Value body = parsed(row.json);
        // The rows leave out the resource's own path, which the store needs.
        body["@odata.id"] = kAppliance;
        seedAppliance(body);
        // A new interface for each row keeps an earlier row's cached resource out of the check.
        CZEPInterface &z = makeInterface();
        z.readApplianceNamespace();
        EXPECT_EQ(z.parseApplianceNamespace(), row.expected) << row.name;
    }
}

// ---- the copy of the request ----

TEST_F(ZepSync, TheTaskQueueFlowCopiesAChangedState)
{
    Json::Value request = appliance("Staging");
    request["InstallState"]["MessageID"] = "VYN.4.7.0.Staging";
    request["InstallState"]["AdditionalMessageIDs"][0]["MessageID"] = "A";
    CZEPInterface &z = prepare("Idle", "NVMexar", request);
    // The second argument chooses the flow: true is the task queue's, which takes over states such
    // as Staging, false is the baseline's.
    EXPECT_EQ(z.syncFromAppliance(tag, true), 0);
    const Json::Value s = settingsNow();
    EXPECT_EQ(s["RequestStatus"], "Staging");
    // The request does name a baseline, but this flow stores "None" in its place.
    EXPECT_EQ(s["UriBaseline"], "None");
    EXPECT_EQ(s["MessageID"], "VYN.4.7.0.Staging");
    EXPECT_EQ(s["AdditionalMessageIDs"][0]["MessageID"], "A");
    // The fixture's Settings say "Offline", so this value was written by the sync.
    EXPECT_EQ(s["OperationMode"], "Online");
    const size_t patches = hits("PATCH", kSettings);
    EXPECT_EQ(z.syncFromAppliance(tag, true), 0);
    EXPECT_EQ(hits("PATCH", kSettings), patches + 1) << "equal states: only the schedule";
    EXPECT_EQ(lastBody("PATCH", kSettings).getMemberNames(), std::vector<std::string>{"Schedule"});
}

TEST_F(ZepSync, TheBaselineFlowCopiesOnlyAPendingRequest)
{
    Json::Value request = appliance("Staged");
    CZEPInterface &z = prepare("Idle", "NVMexar", request);
    z.syncFromAppliance(tag, false);
    // A Staged request is left alone in this flow; the agent keeps Idle and a warning names the
    // state.
    EXPECT_EQ(settingsNow()["RequestStatus"], "Idle");
    EXPECT_GE(log->messagesOf(CLogger::Warn).filter(QStringLiteral("Could not sync the values as OS Settings State is: Staged")).size(), 1);
    request = appliance("Pending");
    // The text "NULL" stands for no baseline and has to arrive in Settings as "None".
    request["BaselineUri"] = "NULL";
    seedAppliance(request);
    // The sync works on the cached request, so the new one must be read before it can be copied.
    z.invalidateNamespace(QStringLiteral("NvServerSettings"));
    z.readApplianceNamespace();
    z.syncFromAppliance(tag, false);
    EXPECT_EQ(settingsNow()["RequestStatus"], "Pending");
    EXPECT_EQ(settingsNow()["UriBaseline"], "None");
}

TEST_F(ZepSync, AppliancesStatesMeetTheAgentsByName)
{
    CZEPInterface &z = prepare("Idle", "NVMexar", appliance("ActivationFailed"));
    z.syncFromAppliance(tag, true);
    // The appliance's ActivationFailed is stored under the agent's own name, ActivateFailed.
    EXPECT_EQ(settingsNow()["RequestStatus"], "ActivateFailed");
    // The comparison has to be made after the names are matched; otherwise the two would differ
    // for good and every sync would copy the request again.
    const size_t patches = hits("PATCH", kSettings);
    z.syncFromAppliance(tag, true);
    EXPECT_EQ(hits("PATCH", kSettings), patches + 1) << "the same state by the agent's name: only the schedule";
    CZEPInterface &other = prepare("Idle", "NVMexar", appliance("NotFound"));
    other.syncFromAppliance(tag, true);
    // NotFound has no counterpart among the agent's states, so nothing is copied over the Idle
    // seeded by prepare.
    EXPECT_EQ(settingsNow()["RequestStatus"], "Idle");
}

TEST_F(ZepSync, MissingQueuedUpdateFlagStopsTheCopyButNotTheSchedule)
{
    Json::Value request = appliance("Staging");
    // The call still answers 0 without the flag, so the missing copy shows in Settings alone.
    request.removeMember("EnableTeskQueuedUpdates");
    CZEPInterface &z = prepare("Idle", "NVMexar", request);
    EXPECT_EQ(z.syncFromAppliance(tag, true), 0);
    EXPECT_EQ(settingsNow()["RequestStatus"], "Idle");
}

// ---- the operation requestor ----

TEST_F(ZepSync, TheRequestorFollowsTheAppliance)
{
    // A pending request makes the appliance the requestor even with queued updates switched off.
    CZEPInterface &z = prepare("Staged", "OS Administrator", appliance("Pending", false));
    EXPECT_EQ(z.determineOperationRequestor(tag), 0);
    EXPECT_EQ(service->resource(kRoot)["OperationRequestor"], "NVMexar");
    // An uninitialised request hands the role back to the administrator, and the agent's leftover
    // request is cleared with it.
    seedAppliance(appliance("Uninitialized"));
    z.invalidateNamespace(QStringLiteral("NvServerSettings"));
    EXPECT_EQ(z.determineOperationRequestor(tag), 0);
    EXPECT_EQ(service->resource(kRoot)["OperationRequestor"], "OS Administrator");
    // These are the five members a reset writes, each back to its idle value.
    const Json::Value s = settingsNow();
    EXPECT_EQ(s["RequestStatus"], "Idle");
    EXPECT_EQ(s["MessageID"], "");
    EXPECT_EQ(s["AdditionalMessageIDs"].size(), 0u);
    EXPECT_EQ(s["UriBaseline"], "None");
    EXPECT_EQ(s["UriBaselineVersion"], "");
}

TEST_F(ZepSync, AnUnusableApplianceResourceGivesTheRequestBack)
{
    CZEPInterface &z = prepare("Staged", "NVMexar", appliance("Pending"));
    service->script(script("GET", 500, 3, kAppliance));
    // prepare has already cached the resource; the scripted failures are met only if it is read
    // again.
    z.invalidateNamespace(QStringLiteral("NvServerSettings"));
    EXPECT_EQ(z.determineOperationRequestor(tag), 0);
    EXPECT_EQ(service->resource(kRoot)["OperationRequestor"], "OS Administrator");
}

TEST_F(ZepSync, RequestorRefreshWithoutFlagsSendsNothing)
{
    CZEPInterface &z = prepare("Staged", "OS Administrator", appliance("Pending"));
    const size_t before = total();
    // The first three flags choose which namespaces are read again and the fourth whether the
    // requestor is worked out, so four times false costs no request.
    EXPECT_EQ(z.syncOperationRequestor(false, false, false, false, tag), 0);
    EXPECT_EQ(total(), before);
    EXPECT_EQ(z.syncOperationRequestor(false, false, true, true, tag), 0);
    EXPECT_EQ(service->resource(kRoot)["OperationRequestor"], "NVMexar");
    EXPECT_EQ(infoLines(QStringLiteral("Successfully set the Operation Requestor to NVMexar")), 1);
}

TEST_F(ZepSync, ResetMakesAllFiveWritesAndGivesTheFirstFailure)
{
    CZEPInterface &z = prepare("Staged", "NVMexar", appliance("Pending"));
    z.getString(kSettingsNs, QStringLiteral("RequestStatus"), tag);
    const size_t before = hits("PATCH", kSettings);
    // Status 0 lets one PATCH through unharmed, so the three refusals that follow fall on the
    // second write, MessageID.
    service->script(script("PATCH", 0, 1, kSettings));
    service->script(script("PATCH", 400, 3, kSettings));
    const int result = z.resetRequest(tag);
    EXPECT_NE(result, 0);
    std::vector<std::string> written;
    const auto patches = requestsAt("PATCH", kSettings);
    for (size_t i = before; i < patches.size(); ++i) {
        // Each reset write carries one member, so its first name identifies it. Repeats in a row
        // are folded: 1 + 3 + 1 + 1 + 1 = 7 requests become 5 names.
        const std::string member = parsed(patches[i].body).getMemberNames().front();
        if (written.empty() || written.back() != member)
            written.push_back(member);
    }
    EXPECT_EQ(written, (std::vector<std::string>{"RequestStatus", "MessageID", "AdditionalMessageIDs", "UriBaseline",
                                                 "UriBaselineVersion"}))
        << "the second write refused, the others made";
    EXPECT_EQ(settingsNow()["RequestStatus"], "Idle");
    EXPECT_EQ(settingsNow()["UriBaselineVersion"], "");
    service->script(script("PATCH", 400, 3, kSettings));
    // The same refusal on a single write gives the code to compare with. It shows that the reset
    // kept the second write's failure although three later writes succeeded.
    EXPECT_EQ(z.setString(kSettingsNs, QStringLiteral("MessageID"), QStringLiteral("X"), tag), result);
}

// ---- the agent's state written back ----

TEST_F(ZepSync, OnlyTheAppliancesOwnRequestIsReportedBack)
{
    CZEPInterface &z = prepare("Staged", "OS Administrator", appliance("Staged"));
    const size_t reads = hits("GET", kAppliance);
    EXPECT_EQ(z.syncToAppliance(tag, false, false), 0);
    // The requestor is checked first, so the appliance's resource is not even read for an
    // administrator's request.
    EXPECT_EQ(hits("GET", kAppliance), reads);
    EXPECT_EQ(infoLines(QStringLiteral("Operation requestor is not MX; skipping update to MX namespace")), 1);
    // The requestor's name is compared without regard to case.
    CZEPInterface &lower = prepare("Staged", "nvmexar", appliance("Staged"));
    EXPECT_EQ(lower.syncToAppliance(tag, false, false), 0);
    EXPECT_EQ(hits("PATCH", kAppliance), 1u) << "written as the appliance's request";
}

TEST_F(ZepSync, AMatchingStateWritesTheFullInstallState)
{
    Json::Value request = appliance("Staged");
    // The list has to exist in the request, if empty, for the agent's messages to have a place to
    // go.
    request["InstallState"]["AdditionalMessageIDs"] = Json::Value(Json::arrayValue);
    agentMessageIds = parsed(R"([{"MessageID": "VYN.4.7.0.Old"}])");
    CZEPInterface &z = prepare("Staged", "NVMexar", request);
    EXPECT_EQ(z.syncToAppliance(tag, false, false), 0);
    const Json::Value written = lastBody("PATCH", kAppliance)["InstallState"];
    EXPECT_EQ(written["State"], "Staged");
    EXPECT_EQ(written["MessageID"], "VYN.4.7.0.Staged");
    EXPECT_EQ(written["AdditionalMessageIDs"][0]["MessageID"], "VYN.4.7.0.Old");
    EXPECT_EQ(written["InstalledStateTimestamp"], "2024-01-01T00:00:00+00:00");
}

TEST_F(ZepSync, TheApplianceChangingItsRequestFailsTheAgentsOperation)
{
    // Set before prepare, whose read is the one that still sees Staged; the fresh read within the
    // sync then finds Pending.
    service->changeAfterReads(kAppliance, 1, {"InstallState", "State"}, "Pending");
    CZEPInterface &z = prepare("Staging", "NVMexar", appliance("Staged"));
    EXPECT_EQ(z.syncToAppliance(tag, false, false), 17);
    // The agent's Staging becomes StageFailed, the failure that belongs to the step it was in.
    EXPECT_EQ(settingsNow()["RequestStatus"], "StageFailed");
    EXPECT_EQ(settingsNow()["UpdateSubOperationAllowed"], "Ignore");
    EXPECT_EQ(hits("PATCH", kAppliance), 0u) << "the gate holds the write over the fresh Pending";
    EXPECT_EQ(hits("PUT", kAppliance), 0u);
}

// The write-back answers 0 whether or not the appliance took its write; a refused one is logged.
TEST_F(ZepSync, ARefusedApplianceWriteIsLogged)
{
    const QString refused = QStringLiteral("Failed to write InstallState into NvServerSettings name space, result 18");
    struct Row
    {
        const char *what;
        const char *applianceState;
        std::vector<std::string> queue; // the task queue's states: queued-update mode when not empty
        std::string method;             // of the appliance write, refused
        bool writeWhole;
        int logged;
    };
    // In the third row the queue's Pending puts the interface into queued-update mode, which takes
    // another way to the write. The last row sends no write, so its scripted refusals are not met
    // and nothing is logged.
    const Row rows[] = {
        {"the request state", "Staged", {}, "PATCH", false, 1},
        {"the whole resource", "Staged", {}, "PUT", true, 1},
        {"the install state of a queued update", "Installing", {"Pending"}, "PATCH", false, 1},
        {"no write over an uninitialised request", "Uninitialized", {}, "PATCH", false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The log runs on through the rows, so each row counts from here.
        const int before = log->messagesOf(CLogger::Error).count(refused);
        CZEPInterface &z = prepare("Staged", "NVMexar", appliance(r.applianceState));
        queue->setStates(r.queue);
        // The mode follows from the queue's states, so it has to be worked out again after
        // setStates.
        z.checkUpdateMode();
        service->script(script(r.method, 500, 3, kAppliance));
        EXPECT_EQ(z.syncToAppliance(tag, false, r.writeWhole), 0);
        EXPECT_EQ(log->messagesOf(CLogger::Error).count(refused) - before, r.logged);
    }
}

TEST_F(ZepSync, AnUninitialisedApplianceIsNeverWritten)
{
    CZEPInterface &z = prepare("Staged", "NVMexar", appliance("Uninitialized"));
    z.syncToAppliance(tag, false, false);
    z.syncToAppliance(tag, true, false);
    // prepare stores the appliance's resource without a request, so zero is the true count for
    // both methods.
    EXPECT_EQ(hits("PATCH", kAppliance) + hits("PUT", kAppliance), 0u);
}

TEST_F(ZepSync, FailedDependenciesOfAnActivatedInstall)
{
    Json::Value record;
    record["ComponentInventory"] = Json::Value(Json::arrayValue);
    record["FailedDependencyComponents"][0]["ComponentFileName"] = "a.fwpkg";
    record["FailedDependencyComponents"][1]["ComponentFileName"] = "b.fwpkg";
    bool ok = false;
    // The failed components come from this saved inventory file, not from the simulator, so it has
    // to exist before the sync.
    CHIntent::saveToJsonFile(CHIntent::fromJsonValue(record), QStringLiteral("CSystemInventory"), ok);
    ASSERT_TRUE(ok);
    for (const bool withList : {true, false}) {
        Json::Value request = appliance("Activated");
        if (withList)
            request["InstallState"]["AdditionalMessageIDs"] = Json::Value(Json::arrayValue);
        CZEPInterface &z = prepare("Activated", "NVMexar", request);
        z.syncToAppliance(tag, false, false);
        const Json::Value written = lastBody("PATCH", kAppliance)["InstallState"];
        // Failed dependencies turn Activated into InstallFailed, but only where the request has a
        // message list to name them in; without one the state goes out unchanged.
        EXPECT_EQ(written["State"], withList ? "InstallFailed" : "Activated");
        if (!withList)
            continue;
        EXPECT_EQ(written["MessageID"], "FailedDependencyComponent");
        // The new message is added at the end, with the file names as its arguments in the
        // record's order.
        const Json::Value last = written["AdditionalMessageIDs"][written["AdditionalMessageIDs"].size() - 1];
        EXPECT_EQ(last["MessageArgs"][0], "a.fwpkg");
        EXPECT_EQ(last["MessageArgs"][1], "b.fwpkg");
    }
}

TEST_F(ZepSync, NewMessageListHasTenEntriesAndItsArguments)
{
    struct Row
    {
        const char *arguments;
        bool split;
        std::vector<std::string> expected;
    };
    // Splitting keeps the empty part between two commas: "a,,c" gives three arguments. Unsplit,
    // the text is one argument, and an empty text gives no MessageArgs member at all.
    const Row rows[] = {
        {"a,,c", true, {"a", "", "c"}},
        {"a,,c", false, {"a,,c"}},
        {"", true, {}},
    };
    for (const Row &row : rows) {
        Json::Value request = appliance("Staged");
        request["InstallState"]["AdditionalMessageIDs"] = Json::Value(Json::arrayValue);
        CZEPInterface &z = prepare("Staged", "NVMexar", request);
        EXPECT_EQ(z.syncMessageIdsToAppliance(QStringLiteral("VYN.4.7.0.Progress"), QString::fromLatin1(row.arguments),
                                              row.split),
                  0);
        const Json::Value list = settingsNow()["AdditionalMessageIDs"];
        // The list has a fixed length: the new message takes entry 0 and the rest are filled up
        // with empty ones, as entry 9 shows.
        ASSERT_EQ(list.size(), 10u) << row.arguments;
        EXPECT_EQ(list[0]["MessageID"], "VYN.4.7.0.Progress");
        std::vector<std::string> args;
        for (const Json::Value &a : list[0]["MessageArgs"])
            args.push_back(a.asString());
        EXPECT_EQ(args, row.expected) << row.arguments;
        EXPECT_EQ(list[0].isMember("MessageArgs"), !row.expected.empty());
        EXPECT_EQ(list[9]["MessageID"], "");
        EXPECT_EQ(applianceNow()["InstallState"]["AdditionalMessageIDs"].size(), 10u) << "the whole resource written";
    }
}

TEST_F(ZepSync, TheWholeResourceWriteLeavesTheCache)
{
    CZEPInterface &z = prepare("Staged", "NVMexar", appliance("Staged"));
    // The last argument chooses a PUT of the whole resource over a PATCH of the install state, so
    // the body also carries members the sync does not change.
    EXPECT_EQ(z.syncToAppliance(tag, false, true), 0);
    EXPECT_EQ(hits("PUT", kAppliance), 1u);
    EXPECT_EQ(hits("PATCH", kAppliance), 0u);
    EXPECT_EQ(lastBody("PUT", kAppliance)["BaselineUri"], "http://appliance/baseline.iso");
    const HSharedPtr cached =
        z.getHIntent(QStringLiteral("NvServerSettings"), QStringLiteral("InstallState"), tag);
    ASSERT_TRUE(cached);
    // The time was put into the written copy alone. Had the cached object been changed, later
    // comparisons would work with a member the appliance never sent.
    EXPECT_FALSE(cached->hasMember(QStringLiteral("InstalledStateTimestamp")));
}

TEST_F(ZepSync, QueuedUpdateModeWritesOnlyMessageAndTime)
{
    // The appliance moves on to Activating after prepare's read; in this mode that is not taken as
    // a mismatch.
    service->changeAfterReads(kAppliance, 1, {"InstallState", "State"}, "Activating");
    CZEPInterface &z = prepare("Staged", "NVMexar", appliance("Installing"));
    queue->setStates({"Pending"});
    ASSERT_EQ(z.checkUpdateMode(), CZEPInterface::QueuedUpdatePending);
    ASSERT_TRUE(z.isQueuedUpdateMode());
    EXPECT_EQ(z.syncToAppliance(tag, false, false), 0);
    EXPECT_EQ(infoLines(QStringLiteral("No state mismatch in MX")), 1);
    const Json::Value written = lastBody("PATCH", kAppliance)["InstallState"];
    // State is absent, so the appliance's own progress is not overwritten. jsoncpp returns member
    // names sorted, which fixes the order compared here.
    EXPECT_EQ(written.getMemberNames(), (std::vector<std::string>{"InstalledStateTimestamp", "MessageID"}));
}

TEST_F(ZepSync, ClearingWithAFailedReadWritesNothing)
{
    CZEPInterface &z = prepare("Staged", "NVMexar", appliance("Staged"));
    service->script(script("GET", 500, 3, kSettings));
    EXPECT_NE(z.clearAdditionalMessageIds(true), 0);
    // The resource is written back whole, so without a good read there is nothing complete to
    // write, and both sides must stay untouched.
    EXPECT_EQ(hits("PUT", kSettings), 1u) << "only the seed";
    EXPECT_EQ(hits("PUT", kAppliance), 0u);
    // The three scripted failures are used up, so the same call now succeeds and removes the
    // member altogether instead of emptying it.
    EXPECT_EQ(z.clearAdditionalMessageIds(true), 0);
    EXPECT_FALSE(settingsNow().isMember("AdditionalMessageIDs"));
}

TEST_F(ZepSync, TaskResultsGoToTheAppliancesTaskSettings)
{
    Json::Value tasks;
    tasks["@odata.id"] = kTaskSettings;
    for (int i = 0; i < 2; ++i)
        tasks["TaskSettings"][i]["Properties"]["TaskResults"]["TaskState"] = "Completed";
    seed(kTaskSettings, tasks);
    CZEPInterface &z = prepare("Staged", "NVMexar", appliance("Staged"));
    const size_t before = hits("PATCH", kApplianceTasks);
    // The argument counts from 0: with two tasks, 2 is past the end, which is logged but still
    // answered with 0.
    EXPECT_EQ(z.exportTaskSettingsToAppliance(2), 0);
    EXPECT_EQ(hits("PATCH", kApplianceTasks), before);
    EXPECT_GE(log->messagesOf(CLogger::Error).filter(QStringLiteral("Nothing to sync")).size(), 1);
    EXPECT_EQ(z.exportTaskSettingsToAppliance(1), 0);
    // Index 1 is the last valid one, and the write carries the whole list, not just that task.
    EXPECT_EQ(lastBody("PATCH", kApplianceTasks)["TaskSettings"].size(), 2u);
}

TEST_F(ZepSync, TheAgentsActivateFailedIsRefusedByTheNextCheck)
{
    CZEPInterface &z = prepare("ActivateFailed", "NVMexar", appliance("Activated"));
    EXPECT_EQ(z.syncToAppliance(tag, false, false), 0);
    // On the way back the state keeps the agent's name; it is not turned into the appliance's
    // ActivationFailed.
    EXPECT_EQ(applianceNow()["InstallState"]["State"], "ActivateFailed");
    // The check reads the cached resource, so the state just written has to be fetched again.
    z.invalidateNamespace(QStringLiteral("NvServerSettings"));
    z.readApplianceNamespace();
    EXPECT_EQ(z.parseApplianceNamespace(), 1) << "kept: the appliance has to change the state first";
}

TEST_F(ZepSync, AnOfflineRequestIsCopiedOnlyInTheBootEnvironment)
{
    Json::Value request = appliance("Pending");
    request["InstallType"] = "FirmwareOnlyOffline";
    request["WaitTimeInSeconds"] = 30;
    prepare("Idle", "NVMexar", request).syncFromAppliance(tag, false);
    // The copy is held back without an error code to the caller; the log entry below gives the
    // reason.
    EXPECT_EQ(settingsNow()["RequestStatus"], "Idle");
    EXPECT_GE(log->messagesOf(CLogger::Error)
                  .filter(QStringLiteral("Not syncing the values from MX, as Environment is Online but the request is Offline"))
                  .size(),
              1);
    // The same request with the boot environment flag set is copied, and its type sets
    // OperationMode to Offline.
    prepare("Idle", "NVMexar", request, true).syncFromAppliance(tag, false);
    const Json::Value s = settingsNow();
    EXPECT_EQ(s["RequestStatus"], "Pending");
    EXPECT_EQ(s["OperationMode"], "Offline");
    EXPECT_EQ(s["WaitTimeInSeconds"], 30);
}

TEST_F(ZepSync, AnUninitialisedRequestCopiesOnlyTheSchedule)
{
    CZEPInterface &z = prepare("Staged", "NVMexar", appliance("Uninitialized"));
    const size_t before = hits("PATCH", kSettings);
    // An uninitialised request is no failure: the call answers 0 and its single PATCH holds the
    // idle schedule.
    EXPECT_EQ(z.syncFromAppliance(tag, true), 0);
    EXPECT_EQ(hits("PATCH", kSettings), before + 1);
    EXPECT_EQ(lastBody("PATCH", kSettings)["Schedule"]["ScheduleStatus"], "Idle");
    // The agent's own state survives, since there is no request to take its place.
    EXPECT_EQ(settingsNow()["RequestStatus"], "Staged");
}

TEST_F(ZepSync, AnUnusableResourceLeavesTheAdministratorsRequest)
{
    Json::Value request = appliance("");
    // Scripted before prepare, so that its read of the appliance's resource already meets the
    // failures and nothing gets cached.
    service->script(script("GET", 500, 3, kAppliance));
    CZEPInterface &z = prepare("Staged", "OS Administrator", request);
    EXPECT_EQ(z.determineOperationRequestor(tag), 0);
    EXPECT_EQ(infoLines(QStringLiteral("Unable to read from nvserversettings")), 1);
    EXPECT_EQ(service->resource(kRoot)["OperationRequestor"], "OS Administrator");
    EXPECT_EQ(z.syncFromAppliance(tag, true), 1) << "no usable request";
}

TEST_F(ZepSync, EachRefreshFlagRereadsItsNamespaces)
{
    struct Row
    {
        bool own, appliance, taskQueue;
        size_t rootReads, applianceReads;
    };
    // Each flag is tried alone. The task queue's row expects no read of the root or the appliance,
    // which shows that it leaves both cached copies in use.
    const Row rows[] = {
        {true, false, false, 1, 0},
        {false, true, false, 0, 1},
        {false, false, true, 0, 0},
    };
    for (const Row &row : rows) {
        CZEPInterface &z = prepare("Staged", "OS Administrator", appliance("Staged"));
        const size_t root = hits("GET", kRoot), applianceReads = hits("GET", kAppliance);
        EXPECT_EQ(z.syncOperationRequestor(row.own, row.appliance, row.taskQueue, false, tag), 0);
        EXPECT_EQ(hits("GET", kRoot) - root, row.rootReads);
        EXPECT_EQ(hits("GET", kAppliance) - applianceReads, row.applianceReads);
    }
    // A pending request would make the appliance the requestor, as an earlier test shows, so an
    // unchanged administrator proves that the failed root read ended the call.
    CZEPInterface &z = prepare("Staged", "OS Administrator", appliance("Pending"));
    service->script(script("GET", 500, 3, kRoot));
    EXPECT_NE(z.syncOperationRequestor(true, false, false, true, tag), 0);
    EXPECT_EQ(service->resource(kRoot)["OperationRequestor"], "OS Administrator") << "stopped before the requestor";
}

} // namespace
