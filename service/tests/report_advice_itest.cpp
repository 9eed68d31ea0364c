// The status report's advice and message texts: the installing and queued-update reports as golden
// outputs, one table of the advice rules, the failure advice from the recorded messages, and the
// registry look-ups with their failures; the arguments filled in one pass.
#include "report_itest_support.h"

namespace {

using namespace reporttest;

const char kRunning[] =
    "An instance of KOL is found to be running. Stage/Deploy operation cannot be performed when KOL is running.";
const char kWaitingForUser[] = "The update state is waiting for a user triggered action. Provide further instructions "
                               "from Management Appliance to allow the update to proceed.";
const char kModeTooLow[] =
    "The current mode of VYN is not sufficient to proceed with update. Upgrade the VYN mode to proceed.";
const char kIdleAppliance[] = "If the mode is one of the auto modes, wait for the service to start the operation / If "
                              "the mode is onDemand, execute any command to update the status";
const char kOffline[] = "Mode is recognised as Offline, but the Environment is Online. \"stage\", \"deploy\" and "
                        "\"deployreboot\" commands are not allowed.";
const char kServiceDown[] = "Currently VYN Service is not running, VYN service must be running at the scheduled time "
                            "for deployment to happen.";
// The resolution belonging to ComponentFailedToDeploy. It is expected alone when the message comes
// from the settings, and directly after the message text, with no space between, when it comes
// from a recorded entry.
const char kResolution[] = "Check the VYN log files and the status report, correct the cause and retry the operation.";

class ReportAdvice : public ReportTest
{
protected:
    // The update manager's registry in the staging directory.
    void setKolRegistry(const QByteArray &text) const
    {
        QFile file(stagingPath + QStringLiteral("/KOLRegistryEN.json"));
        // An ASSERT in a helper leaves only the helper, so the test goes on after the failure. The
        // file is closed, and its text written out, when the object goes out of scope at the end.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // The report learns from the process list whether the service runs: the heading line alone
    // stands for a stopped service, the heading with a "vyn /svc" line for a running one.
    void setServiceRunning(bool running)
    {
        freshFakes();
        fakes->answer("ps", {"-fC", "vyn"},
                      QByteArray("UID PID PPID C STIME TTY TIME CMD\n")
                          + (running ? "root 100 1 0 10:00 ? 00:00:01 /opt/vyn/bin/vyn /svc\n" : ""));
    }
    // Produces a whole report from the current settings and picks out one value, so each call
    // reflects what the test has just set.
    QString advice(bool bootEnvironment = false)
    {
        report(bootEnvironment);
        return valueOf("User Action Needed");
    }
    // The log is never emptied between rows, so callers compare the count before and after a
    // report.
    int errors() const { return log->messagesOf(CLogger::Error).size(); }
};

TEST_F(ReportAdvice, AnInstallingRequestShowsTheUpdateManagersCurrentOperation)
{
    setSettings("RequestStatus", "Installing");
    setKolRegistry(R"({"Messages": {"ComponentDeploymentInProgress": {"Message": "Deploying %1 (%2 of %3).",
                       "Resolution": "Wait until the deployment ends."}}})");
    // Five arguments are recorded for a text with three markers; the golden output fixes which of
    // them appear.
    setMessages({message("KOL.1.0.ComponentDeploymentInProgress", {"a", "b", "nic.zip", "3", "7"})});
    EXPECT_EQ(report(), golden("installing"));
}

TEST_F(ReportAdvice, AQueuedUpdateModeLeavesOutTheBaselineAndTheInventory)
{
    setRoot("Mode", "autodeploy");
    setSettings("EnableTeskQueuedUpdates", true);
    setInventory(parsed(R"({"ComponentCount": 0, "HasOmittedComponents": false})"));
    queue->setStates({"Pending"});
    // A precondition of the golden comparison: if the queued mode were not recognised, the report
    // would be an ordinary one and the difference in its text would hide the cause.
    ASSERT_EQ(zep->checkUpdateMode(), 86);
    EXPECT_EQ(report(), golden("queued"));
    EXPECT_TRUE(logged(CLogger::Info, "Quarrin Mode : Fetch Tesk task queue directly"));
}

// Each row is one complete situation with the one advice it must give. Neighbouring rows often
// differ in a single column, which shows the column that decides; names of modes, states,
// requestors and permissions appear in mixed case because case must not matter.
TEST_F(ReportAdvice, TheRulesChooseTheAdviceFromStateModePermissionAndRequestor)
{
    struct Row
    {
        // Passed to the report as the boot environment flag. With it set, the offline mode is in
        // order and the state's own advice appears instead of kOffline.
        bool boot;
        const char *operationMode;
        const char *state;
        const char *mode;
        const char *permission;
        const char *requestor;
        bool waiting;      // "Scheduled Status" reads a waiting text
        bool service;      // the service runs
        bool kolRunning;   // the update manager's running message is recorded
        QString expected;
    };
    const QString stage = "Execute \"stage\" or \"deploy\" or \"deployreboot\" command to stage or deploy the components";
    const QString deploy = "Execute \"deploy\" or \"deployreboot\" command to deploy the components";
    const QString activate =
        "Execute \"activate\" or \"deployreboot\" command to reboot the system to activate the components";
    // While a schedule waits, a stopped service comes first, then a running KOL, then an
    // unsuitable mode. Otherwise mode and permission are weighed together: "Staged" with "Deploy"
    // permitted gives the deploy command for "ondemand" but kModeTooLow for "autostage", and
    // "autodeploy" with only "Reboot" permitted waits for the user. "Idle" gives advice to the
    // appliance requestors and none to "OS Administrator".
    const Row rows[] = {
        {false, "offline", "Staged", "autostage", "", "OS Administrator", false, true, false, kOffline},
        {true, "Offline", "Staging", "autostage", "", "OS Administrator", false, true, false,
         "Staging is in progress and will take several minutes to complete"},
        {false, "Online", "Idle", "autostage", "", "NVMEXAR", false, true, false, kIdleAppliance},
        {false, "Online", "Idle", "autostage", "", "tesk relaykit", false, true, false, kIdleAppliance},
        {false, "Online", "idle", "autostage", "", "OS Administrator", false, true, false, ""},
        {false, "Online", "Scheduled", "autodeploy", "", "NVMexar", true, false, false, kServiceDown},
        {false, "Online", "Pending", "autostage", "", "NVMexar", true, true, false,
         "Current mode is not supported for schedule, please make sure that mode is changed to AutoDeployReboot "
         "before schedule time."},
        {false, "Online", "Scheduled", "ondemand", "", "OS Administrator", true, true, false,
         "Current mode is not supported for schedule, please make sure that mode is changed to "
         "AutoDeploy/AutoDeployReboot before schedule time."},
        {false, "Online", "Scheduled", "AutoDeploy", "", "NVMexar", true, true, false, "None"},
        {false, "Online", "Scheduled", "autodeploy", "", "NVMexar", true, true, true, kRunning},
        {false, "Online", "Pending", "OnDemand", "", "NVMexar", false, true, false, stage},
        {false, "Online", "Pending", "autostage", "StageOnly", "NVMexar", false, true, false, "None"},
        {false, "Online", "Pending", "autostage", "", "NVMexar", false, true, false, kWaitingForUser},
        {false, "Online", "Pending", "", "", "NVMexar", false, true, true, kRunning},
        {false, "Online", "Staged", "autostage", "Deploy", "NVMexar", false, true, false, kModeTooLow},
        {false, "Online", "Staged", "ondemand", "Deploy", "NVMexar", false, true, false, deploy},
        {false, "Online", "Staged", "autodeploy", "IGNORE", "NVMexar", false, true, false, "None"},
        {false, "Online", "Staged", "autodeploy", "Reboot", "NVMexar", false, true, false, kWaitingForUser},
        {false, "Online", "Installing", "autodeploy", "", "NVMexar", false, true, false,
         "Deploy is in progress, user needs to wait for the operation to complete"},
        {false, "Online", "InstalledPendingReboot", "autodeploy", "Reboot", "NVMexar", false, true, false, kModeTooLow},
        {false, "Online", "InstalledPendingReboot", "ondemand", "Reboot", "NVMexar", false, true, false, activate},
        {false, "Online", "InstalledPendingReboot", "autodeployreboot", "", "NVMexar", false, true, false,
         kWaitingForUser},
        {false, "Online", "InstalledPendingReboot", "autodeployreboot", "reboot", "NVMexar", false, true, false, "None"},
        {false, "Online", "InstalledPendingReboot", "", "", "NVMexar", false, true, false, "None"},
        {false, "Online", "Activating", "autodeploy", "", "NVMexar", false, true, false, "None"},
        {false, "Online", "Activated", "autodeploy", "", "NVMexar", false, true, false,
         "None. Activation is complete and node is updated with the current baseline"},
        {false, "Online", "Unknown", "autodeploy", "", "NVMexar", false, true, false, ""},
    };
    // Every column is written in every row, even when it is empty, because the settings persist in
    // the fixture and a value left out would carry over from the row before.
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.state << " " << r.mode << " " << r.permission << " " << r.requestor);
        setRoot("Mode", r.mode);
        setRoot("OperationRequestor", r.requestor);
        setSettings("OperationMode", r.operationMode);
        setSettings("RequestStatus", r.state);
        setSettings("UpdateSubOperationAllowed", r.permission);
        // Only the start time differs; the text "Waiting" is passed either way, so the empty time
        // is what stands for no schedule.
        setSchedule(r.waiting ? "2026-06-01T12:10:00+00:00" : "", "Waiting");
        // An empty list is set on purpose, to remove the KOL message that an earlier row recorded.
        setMessages(r.kolRunning ? std::vector<Json::Value>{message("VYN.4.7.0.KolRunningInstanceFound")}
                                 : std::vector<Json::Value>{});
        setServiceRunning(r.service);
        EXPECT_EQ(advice(r.boot), r.expected);
    }
}

// In the rules table "Activating" with "autodeploy" gives "None"; on demand the Verify setting
// decides between waiting and running the verify command.
TEST_F(ReportAdvice, ActivatingOnDemandTellsByTheVerifySetting)
{
    setRoot("Mode", "ondemand");
    setSettings("RequestStatus", "Activating");
    setRoot("Verify", "AUTOVERIFY");
    EXPECT_EQ(advice(), "Verification is automatic, user needs to wait until the state moves to Activated");
    setRoot("Verify", "manual");
    EXPECT_EQ(advice(), "Execute verify command after the system gets rebooted");
}

// The entries are searched for the last one that counts as a failure, and its text comes from the
// registry its prefix names. When there is none, the message named in the settings supplies the
// advice.
TEST_F(ReportAdvice, AFailedStateShowsTheTextsOfItsLastFailureMessage)
{
    // The message of DiskFull ends in a space, which is what separates it from its resolution. The
    // "NONE" of BadImage checks that the word is recognised in capitals.
    setKolRegistry(R"({"Messages": {
        "DiskFull": {"Message": "Disk %1 full. ", "Resolution": "Free %2 MB."},
        "BadImage": {"Message": "Image %2 of %1 is bad.", "Resolution": "NONE"}}})");
    setSettings("RequestStatus", "StageFailed");
    // The fallback for the first two rows. FailedDependencyComponent does not count as a failure
    // message either, so the second row ends here as well.
    setSettings("MessageID", "ComponentFailedToDeploy");
    struct Row
    {
        std::vector<Json::Value> entries;
        QString expected;
    };
    // Message and resolution share one argument list: with "/b" and "20" the expected text is
    // "Disk /b full. Free 20 MB.". This needs the two joined before filling, since fillArguments()
    // on "Free %2 MB." alone would put the first argument there, %2 being its lowest marker.
    const Row rows[] = {
        // Only success: the settings' message, its resolution alone.
        {{message("VYN.4.7.0.Success")}, kResolution},
        {{message("VYN.4.7.0.Success"), message("VYN.4.7.0.FailedDependencyComponent")}, kResolution},
        // Two failures: the later one, with its own arguments; "None" leaves the message alone.
        {{message("KOL.1.DiskFull", {"/a", "10"}), message("KOL.1.BadImage", {"kdp.iso", "7"})}, "Image 7 of kdp.iso is bad."},
        {{message("KOL.1.BadImage", {"x", "y"}), message("KOL.1.DiskFull", {"/b", "20"}), message("VYN.4.7.0.Success")},
         "Disk /b full. Free 20 MB."},
        // An argument that holds a marker shows as it is.
        {{message("KOL.1.DiskFull", {"%2", "5"})}, "Disk %2 full. Free 5 MB."},
        // The agent's own message from its own registry.
        {{message("vyn.4.7.0.ComponentFailedToDeploy", {"a.zip"})},
         "Component Failed To Deploy.Check the VYN log files and the status report, correct the cause and retry the "
         "operation."},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.expected.toStdString());
        setMessages(r.entries);
        EXPECT_EQ(advice(), r.expected);
    }
}

// Each failure of the look-up ends in an empty advice rather than half a text or a bare code, and
// the log names the registry file.
TEST_F(ReportAdvice, ARegistryThatCannotGiveTheTextLeavesTheAdviceEmptyWithOneError)
{
    setSettings("RequestStatus", "InstallFailed");
    setMessages({message("KOL.1.DiskFull", {"/a"})});
    const QString path = stagingPath + QStringLiteral("/KOLRegistryEN.json");
    struct Row
    {
        // The rows get one step further each time: no file, a file that is not JSON, JSON without
        // "Messages", and messages without the code that was recorded.
        const char *registry; // null: no file
        QString error;
    };
    const Row rows[] = {
        {nullptr, "Reading Contents from file %1 failed"},
        {"{not json", "Could not convert JSON content from %1 to HIntent"},
        {R"({"Other": {}})", "File %1 does not contain 'Messages' section"},
        {R"({"Messages": {"BadImage": {"Message": "m", "Resolution": "r"}}})", "File %1 does not contain DiskFull code"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.error.toStdString());
        // Removed in each round so that the null row really has no file, whichever order the rows
        // are in.
        QFile::remove(path);
        if (r.registry)
            setKolRegistry(r.registry);
        const int before = errors();
        EXPECT_EQ(advice(), "");
        // Comparing the whole tail of the list demands exactly one new error, so looking up the
        // message and its resolution must not report the same failure twice. The %1 of the
        // expected text takes the registry's path.
        EXPECT_EQ(log->messagesOf(CLogger::Error).mid(before), QStringList{r.error.arg(path)});
    }
}

// Needs no simulator or fixture, as the function works on the text and the arguments alone.
TEST(ReportArguments, EachArgumentFillsTheLowestMarkerLeftOfTheText)
{
    struct Row
    {
        const char *text;
        QStringList arguments;
        const char *expected;
    };
    // An argument goes to the lowest marker left and not to the one with its own number: in "%1
    // %3" the second argument fills %3. A marker with no argument left stays as it is, and surplus
    // arguments cause no change. With "%2" and "z" the result is "%2 z"; filling step by step
    // would take the inserted "%2" for a marker and give "z z".
    const Row rows[] = {
        {"%1 of %2", {"a", "b"}, "a of b"},
        {"%2 then %1", {"a", "b"}, "b then a"},
        {"%1 and %1", {"x"}, "x and x"},
        {"%1 %3", {"a", "b"}, "a b"},
        {"%1 %2", {"a"}, "a %2"},
        {"%1 %2", {"%2", "z"}, "%2 z"},
        {"no markers", {"a"}, "no markers"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(CReport::fillArguments(QLatin1String(r.text), r.arguments), QLatin1String(r.expected)) << r.text;
}

} // namespace
