// The status report's inventory section: the staged, failed and direct-deploy reports as golden
// outputs, the variant each request state chooses, and the edge cases of the counts, the header,
// the classification and the failed-dependency reasons.
#include "report_itest_support.h"

namespace {

using namespace reporttest;

Json::Value component(const char *file, const char *name, const char *type, const char *installed,
                      bool reboot, const char *baseline)
{
    Json::Value c(Json::objectValue);
    c["ComponentFileName"] = file;
    c["ComponentName"] = name;
    c["ComponentType"] = type;
    c["InstalledVersion"] = installed;
    c["RebootRequired"] = reboot;
    c["VersionInBaseline"] = baseline;
    return c;
}

Json::Value dependency(const char *file, const char *name, const char *baseline, const char *reason)
{
    Json::Value d(Json::objectValue);
    d["ComponentFileName"] = file;
    d["ComponentName"] = name;
    if (baseline)
        d["VersionInBaseline"] = baseline;
    d["ReasonForFailedDependency"] = reason;
    return d;
}

// The counts and flags of an inventory record; lists are added by the tests.
Json::Value inventory(int count, int software, int firmware, bool failedDependencies = false)
{
    Json::Value r(Json::objectValue);
    r["HasFailedDependencies"] = failedDependencies;
    r["HasOmittedComponents"] = false;
    r["RebootRequiredAfterDeploy"] = false;
    r["ComponentCount"] = count;
    r["SoftwareAndDriverComponentCount"] = software;
    r["FirmwareComponentCount"] = firmware;
    r["ComponentInventory"] = Json::Value(Json::arrayValue);
    return r;
}

class ReportInventory : public ReportTest
{
protected:
    // The staged fixture's component list: software, a driver in capitals, firmware and a BIOS.
    static Json::Value stagedComponents()
    {
        Json::Value list(Json::arrayValue);
        Json::Value tool = component("tool.zip", "Tool", "Software", "1.0", false, "1.1");
        tool["DeploymentResult"] = "Pending";
        tool["PreviousInstalledVersion"] = "0.9";
        list.append(tool);
        list.append(component("nic.vib", "NIC driver", "DRIVER", "3.0", true, ""));
        list.append(component("ssd.fwpkg", "SSD firmware", "firmware", "5", true, "6"));
        list.append(component("bios.bin", "System BIOS", "BIOS", "2.1", true, "2.2"));
        return list;
    }
};

TEST_F(ReportInventory, AStagedRequestShowsTheStagingResults)
{
    setRoot("OperationRequestor", "nvmexar");
    setRoot("Mode", "autodeploy");
    setSettings("RequestStatus", "Staged");
    setSettings("UriBaseline", "http://admin:secret@repo/baseline.iso");
    setSettings("UriBaselineVersion", "2026.03.0");
    settingsMembers["InstallationOptions"]["Downgrade"] = true;
    settingsMembers["InstallationOptions"]["Rewrite"] = false;
    setSchedule("2026-06-01T12:10:00+00:00", "WAITING");
    setApplianceRequest(true);
    Json::Value mx(Json::objectValue);
    mx["ApplianceUri"] = "https://mexar.example/";
    mx["InstallType"] = "FirmwareAndOSDrivers";
    writeRecord(kMXData, mx);
    Json::Value record = inventory(4, 2, 1);
    record["RebootRequiredAfterDeploy"] = true;
    record["ComponentInventory"] = stagedComponents();
    setInventory(record);
    EXPECT_EQ(report(), golden("staged"));
    EXPECT_EQ(loggedCount(CLogger::Info, "Component bios.bin is not Software or Driver or Firmware"), 1);
    EXPECT_FALSE(console.contains("secret"));
}

TEST_F(ReportInventory, AFailedDeploymentShowsTheFullReportWithItsFailedDependencies)
{
    setRoot("OperationRequestor", "Tesk Relaykit");
    setRoot("Mode", "autodeployreboot");
    setSettings("RequestStatus", "InstallFailed");
    setSettings("UriBaselineVersion", "2026.03.0");
    setSettings("MessageID", "ComponentFailedToDeploy");
    setMessages({message("VYN.4.7.0.Success"), message("VYN.4.7.0.ComponentFailedToDeploy", {"ssd.fwpkg"})});
    Json::Value record = inventory(2, 1, 1, true);
    record["IsInstallerSuccess"] = false;
    record["NodeStatus"] = "Failed";
    Json::Value tool = component("tool.zip", "Tool", "software", "1.1", false, "1.1");
    tool["DeploymentResult"] = "Success";
    tool["PreviousInstalledVersion"] = "1.0";
    Json::Value ssd = component("ssd.fwpkg", "SSD firmware", "Firmware", "5", true, "6");
    ssd["DeploymentResult"] = "Failed";
    ssd["PreviousInstalledVersion"] = "5";
    record["ComponentInventory"].append(tool);
    record["ComponentInventory"].append(ssd);
    record["FailedDependencyComponents"].append(dependency("app.zip", "App", "2.0", "libA,libB"));
    record["FailedDependencyComponents"].append(dependency("agent.zip", "Agent", nullptr, ""));
    setInventory(record);
    EXPECT_EQ(report(), golden("failed"));
}

TEST_F(ReportInventory, ADirectDeployShowsOneBlockOfTheRecordsAsStored)
{
    setRoot("Mode", "ondemand");
    setSettings("RequestStatus", "Activated");
    setSettings("UriBaselineVersion", "2026.03.0");
    setSettings("DirectDeploy", true);
    Json::Value record = inventory(2, 1, 1);
    record["IsInstallerSuccess"] = true;
    record["NodeStatus"] = "Success";
    Json::Value tool(Json::objectValue);
    tool["ComponentFileName"] = "tool.zip";
    tool["ComponentName"] = "Tool";
    tool["InstalledVersion"] = "2.0";
    tool["RebootRequired"] = false;
    Json::Value bios(Json::objectValue);
    bios["ComponentFileName"] = "bios.bin";
    bios["DeploymentResult"] = "Success";
    bios["VersionInBaseline"] = "";
    record["ComponentInventory"].append(tool);
    record["ComponentInventory"].append(bios);
    setInventory(record);
    EXPECT_EQ(report(), golden("direct"));
}

TEST_F(ReportInventory, TheRequestStateChoosesTheVariant)
{
    struct Row
    {
        const char *state;
        bool retryAtScheduleTime;
        const char *variant; // "none", "staging" or "full"
    };
    const Row rows[] = {
        {"Staged", false, "staging"},     {"installing", false, "staging"}, {"Scheduled", false, "staging"},
        {"Scheduled", true, "none"},      {"Idle", false, "none"},          {"PENDING", false, "none"},
        {"Staging", false, "none"},       {"StageFailed", false, "none"},   {"ScheduleFailed", false, "none"},
        {"Activating", false, "full"},    {"Activated", false, "full"},     {"InstalledPendingReboot", false, "full"},
        {"ActivateFailed", false, "full"}, {"", false, "full"},
    };
    Json::Value record = inventory(0, 0, 0);
    record["IsInstallerSuccess"] = true;
    record["NodeStatus"] = "Success";
    setInventory(record);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.state);
        setSettings("RequestStatus", r.state);
        setMessages(r.retryAtScheduleTime ? std::vector<Json::Value>{message("vyn.4.7.0.RetryStageAtScheduleTime")}
                                          : std::vector<Json::Value>{});
        report();
        const bool shown = QByteArray(r.variant) != "none";
        EXPECT_EQ(console.contains("[ INVENTORY REPORT ]"), shown);
        EXPECT_EQ(valueOf("NodeStatus") != "<absent>", QByteArray(r.variant) == "full");
    }
}

TEST_F(ReportInventory, EdgeCasesOfTheCountsTheHeaderAndTheReasons)
{
    setSettings("RequestStatus", "Staged");
    // A count of 0 with failed dependencies: the counts only.
    Json::Value record = inventory(0, 0, 0, true);
    record["FailedDependencyComponents"].append(dependency("app.zip", "App", "2.0", "libA"));
    setInventory(record);
    report();
    EXPECT_EQ(valueOf("HasFailedDependencies"), "Yes");
    EXPECT_EQ(valueOf("ComponentCount"), "0");
    EXPECT_FALSE(console.contains("COMPONENTS"));
    EXPECT_FALSE(console.contains("SoftwareAndDriverComponentCount"));

    // "IsInstallerSuccess" from an earlier deploy chooses the short header even for the staging results,
    // which never show it, nor a deployment result.
    record = inventory(1, 1, 0);
    record["IsInstallerSuccess"] = true;
    Json::Value tool = component("tool.zip", "Tool", "software", "1.0", false, "1.1");
    tool["DeploymentResult"] = "Success";
    tool["PreviousInstalledVersion"] = "0.9";
    record["ComponentInventory"].append(tool);
    setInventory(record);
    report();
    EXPECT_TRUE(console.contains(QString(20, '-') + "\n[ INVENTORY REPORT ]\n"));
    EXPECT_EQ(valueOf("IsInstallerSuccess"), "<absent>");
    EXPECT_EQ(valueOf("DeploymentResult"), "<absent>");
    EXPECT_EQ(valueOf("PreviousInstalledVersion"), "<absent>");

    // Without it the long header, also for the full report, which then has no such line.
    record.removeMember("IsInstallerSuccess");
    record.removeMember("SoftwareAndDriverComponentCount");
    setInventory(record);
    setSettings("RequestStatus", "Activated");
    report();
    EXPECT_TRUE(console.contains("[ INVENTORY REPORT ] <The report is based on the staging results alone>\n"));
    EXPECT_EQ(valueOf("IsInstallerSuccess"), "<absent>");
    EXPECT_FALSE(console.contains("SOFTWARE AND DRIVER COMPONENTS")) << "the count is missing";
    EXPECT_TRUE(logged(CLogger::Info, "Field SoftwareAndDriverComponentCount does not exist in CSystemInventory namespace"));

    // A record with none of the tested members: no section.
    setInventory(Json::Value(Json::objectValue));
    report();
    EXPECT_FALSE(console.contains("INVENTORY REPORT"));
}

} // namespace
