// The appliance's schedule and request taken into the agent's settings, the operation requestor,
// and the agent's state written back into the appliance's resource, against the simulator.
#include "zepinterface_itest_support.h"

#include "global/global.h"

using namespace interfacetest;

namespace {

const QString kSettingsNs = QStringLiteral("Settings");

class ZepSync : public ZepInterface
{
protected:
    // The agent's Settings with a state and message, the root with a requestor, the appliance's
    // request with a state; the interface built and the appliance read.
    CZEPInterface &prepare(const std::string &agentState, const std::string &requestor, const Json::Value &request)
    {
        Json::Value s = settings();
        s["RequestStatus"] = agentState;
        s["MessageID"] = "VYN.4.7.0.Staged";
        s["AdditionalMessageIDs"][0]["MessageID"] = "VYN.4.7.0.Old";
        s["UriBaselineVersion"] = "1.0";
        seed(kSettings, s);
        Json::Value r = jsonOf(CVYNData());
        r["OperationRequestor"] = requestor;
        seed(kRoot, r);
        seedAppliance(request);
        CZEPInterface &z = makeInterface();
        z.readApplianceNamespace();
        return z;
    }
    Json::Value settingsNow() const { return service->resource(kSettings); }
    Json::Value applianceNow() const { return service->resource(kAppliance); }
};

// ---- the schedule ----

TEST_F(ZepSync, StatusIsWrittenIntoTheSettingsSchedule)
{
    seed(kSettings, settings());
    CZEPInterface &z = makeInterface();
    EXPECT_EQ(z.setScheduleStatus(CZEPInterface::ScheduleCouldNotHonor, tag), 0);
    EXPECT_EQ(settingsNow()["Schedule"]["ScheduleStatus"], "Missed");
    Json::Value without = settings();
    without.removeMember("Schedule");
    seed(kSettings, without);
    z.invalidateNamespace(kSettingsNs);
    EXPECT_EQ(z.setScheduleStatus(CZEPInterface::ScheduleCompleted, tag), 1);
    EXPECT_EQ(z.getScheduleState(), CZEPInterface::ScheduleCompleted);
    EXPECT_EQ(infoLines(QStringLiteral("Schedule is null in VYN settings unable to set status = Completed.")), 1);
}

TEST_F(ZepSync, ImportWithoutScheduleIsIdleAndWritesNoStatus)
{
    seed(kSettings, settings());
    CZEPInterface &z = makeInterface();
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
    EXPECT_EQ(out["Recurrence"], 1);
    EXPECT_EQ(out["ScheduleStatus"], "Idle");
}

TEST_F(ZepSync, AnImportThatChoosesAStateWritesTheScheduleTwice)
{
    Json::Value request = appliance("Staged");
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
    for (const auto &r : requestsAt("PATCH", kSettings))
        scheduleWrites += parsed(r.body).isMember("Schedule");
    EXPECT_EQ(scheduleWrites, 2u);
    clock["DateTime"] = "2024-01-01T00:01:00+00:00";
    service->putResource(clock);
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
        body["@odata.id"] = kAppliance;
        seedAppliance(body);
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
    EXPECT_EQ(z.syncFromAppliance(tag, true), 0);
    const Json::Value s = settingsNow();
    EXPECT_EQ(s["RequestStatus"], "Staging");
    EXPECT_EQ(s["UriBaseline"], "None");
    EXPECT_EQ(s["MessageID"], "VYN.4.7.0.Staging");
    EXPECT_EQ(s["AdditionalMessageIDs"][0]["MessageID"], "A");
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
    EXPECT_EQ(settingsNow()["RequestStatus"], "Idle");
    EXPECT_GE(log->messagesOf(CLogger::Warn).filter(QStringLiteral("Could not sync the values as OS Settings State is: Staged")).size(), 1);
    request = appliance("Pending");
    request["BaselineUri"] = "NULL";
    seedAppliance(request);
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
    EXPECT_EQ(settingsNow()["RequestStatus"], "ActivateFailed");
    const size_t patches = hits("PATCH", kSettings);
    z.syncFromAppliance(tag, true);
    EXPECT_EQ(hits("PATCH", kSettings), patches + 1) << "the same state by the agent's name: only the schedule";
    CZEPInterface &other = prepare("Idle", "NVMexar", appliance("NotFound"));
    other.syncFromAppliance(tag, true);
    EXPECT_EQ(settingsNow()["RequestStatus"], "Idle");
}

TEST_F(ZepSync, MissingQueuedUpdateFlagStopsTheCopyButNotTheSchedule)
{
    Json::Value request = appliance("Staging");
    request.removeMember("EnableTeskQueuedUpdates");
    CZEPInterface &z = prepare("Idle", "NVMexar", request);
    EXPECT_EQ(z.syncFromAppliance(tag, true), 0);
    EXPECT_EQ(settingsNow()["RequestStatus"], "Idle");
}

// ---- the operation requestor ----

TEST_F(ZepSync, TheRequestorFollowsTheAppliance)
{
    CZEPInterface &z = prepare("Staged", "OS Administrator", appliance("Pending", false));
    EXPECT_EQ(z.determineOperationRequestor(tag), 0);
    EXPECT_EQ(service->resource(kRoot)["OperationRequestor"], "NVMexar");
    seedAppliance(appliance("Uninitialized"));
    z.invalidateNamespace(QStringLiteral("NvServerSettings"));
    EXPECT_EQ(z.determineOperationRequestor(tag), 0);
    EXPECT_EQ(service->resource(kRoot)["OperationRequestor"], "OS Administrator");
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
    z.invalidateNamespace(QStringLiteral("NvServerSettings"));
    EXPECT_EQ(z.determineOperationRequestor(tag), 0);
    EXPECT_EQ(service->resource(kRoot)["OperationRequestor"], "OS Administrator");
}

TEST_F(ZepSync, RequestorRefreshWithoutFlagsSendsNothing)
{
    CZEPInterface &z = prepare("Staged", "OS Administrator", appliance("Pending"));
    const size_t before = total();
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
    service->script(script("PATCH", 0, 1, kSettings));
    service->script(script("PATCH", 400, 3, kSettings));
    const int result = z.resetRequest(tag);
    EXPECT_NE(result, 0);
    std::vector<std::string> written;
    const auto patches = requestsAt("PATCH", kSettings);
    for (size_t i = before; i < patches.size(); ++i) {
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
    EXPECT_EQ(z.setString(kSettingsNs, QStringLiteral("MessageID"), QStringLiteral("X"), tag), result);
}

} // namespace
