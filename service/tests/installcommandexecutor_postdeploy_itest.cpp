// The post-deploy activation after the update manager's fake install: the outcome into the request
// state by environment and mode, the failed components, the start-up error, the timing, the results
// file, the auto verification, the inventory wait, and the update manager's timeout.
#include "installcommandexecutor_itest_support.h"

#include "deploy/report.h"
#include "hintent/cnvtoolssysteminventoryns.h"

namespace {

using namespace installtest;

// An execution-details document that reports a start-up error; %1 takes the code.
// FailedComponentsAndTheStartUpError passes "EC17" and expects exactly that text back as the
// single message ID of the request.
QString startupError(const char *code)
{
    return QStringLiteral("<?xml version=\"1.0\"?>\n<executiondetails><startuperror>true</startuperror><errorreport>"
                          "<errorcode>%1</errorcode></errorreport></executiondetails>\n")
        .arg(QLatin1String(code));
}

// Adds to InstallTest a deploy that gets past the checks before the install, so the outcome
// depends on the scenario, the branding and the members a test passes in. A test calls
// prepareDeploy first, then makeExecutor where it needs a reboot or the boot environment, and
// run() last.
class PostDeployTest : public InstallTest
{
protected:
    // A staged deploy whose install the fake answers with the scenario.
    void prepareDeploy(const QJsonObject &deploy, const Json::Value &rootMembers = Json::Value(),
                       const Json::Value &settingsMembers = Json::Value(), bool debranded = true)
    {
        // A direct deploy skips the check of the staged component files, so no test here has to
        // stage components or list them in the inventory.
        Json::Value s = with(members({{"DirectDeploy", true}}), settingsMembers);
        prepare(rootMembers, s);
        CKdpImageOptions options;
        options.debranded = debranded;
        stageUpdateManager(options);
        // Version 8.8.0 is above the 7.4 that the deploy asks for, so the version check lets the
        // run go on to the install, which then ends as the deploy object describes.
        scenario(QJsonObject{{"version", "8.8.0"}, {"deploy", deploy}});
    }
    // The settings without one member on the controller only.
    void dropControllerMember(const char *page, const char *member)
    {
        // The page is taken from the simulator as it stands and put back without the member, so
        // the call has to follow prepareDeploy, which sets these pages up.
        Json::Value body = service->resource(page);
        body.removeMember(member);
        seed(page, body);
    }
};

TEST_F(PostDeployTest, OutcomeByEnvironmentAndMode)
{
    // exit is what the fake update manager returns, boot sets both OperationMode and the second
    // argument of makeExecutor, and verifyResult is the answer of the scripted verify step. The
    // last three fields are what the run must leave in the request and return.
    struct Row
    {
        int exit;
        bool boot;
        const char *mode;
        const char *subOperation;
        bool rebootAfterDeploy;
        int verifyResult;
        const char *state;
        const char *message;
        int result;
    };
    // Exit 1 leaves InstalledPendingReboot, or Activated in the boot environment; 0 and 3 count as
    // installed, 254 and 255 as failed. In the fourth row the 56 of the reboot step replaces the
    // 34, in the eighth a verify result of 76 becomes ActivateFailed with 74, and in the ninth the
    // boot environment activates without a verification and returns 0.
    const Row rows[] = {
        {1, false, "ondemand", "Deploy", false, 34, "InstalledPendingReboot", "Success", 34},
        {1, false, "autodeploy", "StageDeployReboot", false, 34, "InstalledPendingReboot", "HigherVYNModeIsNeeded", 34},
        {1, false, "autodeployreboot", "StageDeployReboot", false, 34, "InstalledPendingReboot", "Success", 34},
        {1, false, "ondemand", "Deploy", true, 34, "InstalledPendingReboot", "Success", 56},
        {1, true, "ondemand", "Deploy", false, 34, "Activated", "Success", 34},
        {0, false, "ondemand", "Deploy", false, 34, "Activated", "Success", 34},
        {3, false, "ondemand", "Deploy", false, 34, "Activated", "Success", 34},
        {0, false, "ondemand", "Deploy", false, 76, "ActivateFailed", "ActivationFailedDueToMissingFiles", 74},
        {0, true, "ondemand", "Deploy", false, 34, "Activated", "Success", 0},
        {255, false, "ondemand", "Deploy", false, 34, "InstallFailed", "KOLDeploymentFailed", 103},
        {254, true, "ondemand", "Deploy", false, 34, "InstallFailed", "KOLDeploymentFailed", 103},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.exit) + (row.boot ? " boot " : " ") + row.mode
                     + (row.rebootAfterDeploy ? " reboot" : ""));
        prepareDeploy(QJsonObject{{"exit", row.exit}}, members({{"Mode", row.mode}}),
                      members({{"UpdateSubOperationAllowed", row.subOperation},
                               {"OperationMode", row.boot ? "Offline" : "Online"}}));
        makeExecutor(row.rebootAfterDeploy, row.boot);
        // No other step or outcome in the table gives 56, so a run that returns it has passed on
        // the result of the reboot step.
        reboot->result = 56;
        verify->result = row.verifyResult;
        std::string stateAtVerify;
        // When run() returns, the state is already Activated or ActivateFailed, so the Activating
        // in between can be seen only from inside the verify step. The string stays empty if the
        // step does not run, hence the condition on the check below.
        verify->hook = [&] { stateAtVerify = stateNow(); };
        EXPECT_EQ(run(), row.result);
        EXPECT_EQ(stateNow(), row.state);
        EXPECT_EQ(messageNow(), row.message);
        // The verify step is for an install that needs no reboot, outside the boot environment:
        // exit 3 gives one run, while 1, 255 and 0 with boot give none.
        EXPECT_EQ(verify->runs, row.exit != 1 && row.exit < 128 && !row.boot ? 1 : 0);
        if (verify->runs) {
            EXPECT_EQ(stateAtVerify, "Activating");
        }
        EXPECT_EQ(reboot->runs, row.rebootAfterDeploy ? 1 : 0);
        EXPECT_EQ(shown("Reboot required"), row.exit == 1);
        // Exit 0 in the boot environment ends as Activated without this line, whereas exit 1 shows
        // it with and without boot.
        EXPECT_EQ(shown("Deployment successful"), row.exit < 128 && (row.exit == 1 || !row.boot));
        EXPECT_EQ(shown("Deployment Failed"), row.exit >= 128);
        const QString boot = QString::fromStdString(rootNow()["LastBootUptime"].asString());
        EXPECT_EQ(QDateTime::fromString(boot, "yyyyMMddhhmmss").isValid(), row.exit == 1) << "saved before the reboot";
    }
    // The log is kept over the rows, so this finds the line of the autodeploy row although others
    // have run since.
    EXPECT_TRUE(logged(CLogger::Info, "Higher VYN mode is needed to perform reboot"));
}

TEST_F(PostDeployTest, FailedComponentsAndTheStartUpError)
{
    QJsonArray failed;
    for (const char *name : {"a.kpak", "b.kpak"})
        failed.append(QJsonObject{{"filename", name}, {"name", name}, {"success", false}});
    struct Row
    {
        const char *name;
        QJsonObject deploy;
        bool debranded;
        int result;
        QStringList messages;
    };
    // With exit 253 the failed names are joined by a comma and put behind message 7; an empty list
    // leaves the bare ID. Exit 1 would normally mean a pending reboot, but without install details
    // and with a start-up error in the execution details it is a failure. The branding picks the
    // result, 48 for false and 103 for true.
    const Row rows[] = {
        {"two failed", QJsonObject{{"exit", 253}, {"components", failed}}, false, 48,
         {fullId(7) + " a.kpak,b.kpak"}},
        {"none failed", QJsonObject{{"exit", 253}, {"components", QJsonArray()}}, true, 103, {fullId(7)}},
        {"no report", QJsonObject{{"exit", 1}, {"installDetails", "none"},
                                  {"executionDetails",
                                   QJsonArray{QJsonObject{{"steps", QJsonArray{QJsonObject{{"xml", startupError("EC17")}}}}}}}},
         true, 103, {"EC17"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        prepareDeploy(row.deploy, Json::Value(), Json::Value(), row.debranded);
        EXPECT_EQ(run(), row.result);
        EXPECT_EQ(stateNow(), "InstallFailed");
        EXPECT_EQ(messageIds(), row.messages);
        EXPECT_TRUE(shown("Deployment Failed"));
    }
    EXPECT_TRUE(logged(CLogger::Info, "Failed Components are a.kpak,b.kpak"));
    // shown() looks at the output of the latest run, so this check needs the "no report" row to
    // stay last. The log line above it comes from the first row.
    EXPECT_TRUE(shown("Failed to update deploy results")) << "no report to read";
}

TEST_F(PostDeployTest, DeployTimingFromTheRecordedStart)
{
    for (const char *start : {"20240501100000", "", "garbage"}) {
        SCOPED_TRACE(start);
        prepareDeploy(QJsonObject{{"exit", 0}});
        CNVKOLAdapter(staging, staging, metadata.get(), false, true).install();
        CNVToolsSystemInventoryNS inventory;
        metadata->getSystemInventoryNS(inventory);
        // The empty start means no DeployStartTime at all: the member is removed first and set
        // again only for a text. "garbage" is a member that is present but no timestamp.
        inventory.removeMember("DeployStartTime");
        if (*start)
            inventory.setString("DeployStartTime", start);
        ASSERT_EQ(metadata->setSystemInventoryNS(inventory), 0);
        // The test clock starts at 10:00:00, so 330 seconds put the end at 10:05:30. With the
        // start of 20240501100000 the total is 330; an absent or unreadable start gives a total of
        // 0, and the call still succeeds and writes the end time.
        clock.offsetMs = 330 * 1000;
        QString text;
        QStringList failedComponents;
        EXPECT_EQ(CInstallCommandExecutor::updateDeployTiming(staging, false, metadata.get(), text, failedComponents),
                  RunSuccess);
        EXPECT_EQ(text, QString());
        EXPECT_EQ(inventoryNow()["TotalDeployTimeInSecs"].asInt64(), QString(start).isEmpty() || *start == 'g' ? 0 : 330);
        EXPECT_EQ(inventoryNow()["DeployEndTime"].asString(), "20240501100530");
        // No component failed, so the member has to be absent, not present and empty.
        EXPECT_FALSE(inventoryNow().isMember("FailedComponents"));
    }
}

TEST_F(PostDeployTest, ResultsFileHoldsTheReportShown)
{
    const QString expected = workDirectory + "/logs/vyn_deploy_results.txt";
    for (bool logsFolder : {true, false}) {
        SCOPED_TRACE(logsFolder);
        // The first pass leaves a results file behind, which has to go before the second. There
        // the folder stays away, and the deploy must return the same 34 without it and not create
        // the file.
        QDir(workDirectory + "/logs").removeRecursively();
        if (logsFolder)
            QDir().mkpath(workDirectory + "/logs");
        prepareDeploy(QJsonObject{{"exit", 1}});
        EXPECT_EQ(run(), 34);
        if (logsFolder) {
            QFile file(expected);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QByteArray report = file.readAll();
            EXPECT_TRUE(report.contains("Deploy:InstalledPendingReboot")) << report.toStdString();
            // The file has to equal, byte for byte, what a report generated afterwards prints.
            // That output goes to shownNow and not to console, so the shown() check that follows
            // still looks at what run() printed.
            const QByteArray shownNow = standardOutputOf([&] { CReport(metadata.get(), QString(), false).generateReport(false); });
            EXPECT_EQ(report, shownNow) << "the report STATUS shows";
            EXPECT_TRUE(shown("For more details use vyn -status command or review " + expected));
        } else {
            EXPECT_FALSE(QFileInfo::exists(expected));
            EXPECT_TRUE(shown("For more details use vyn -status command"));
        }
    }
}

TEST_F(PostDeployTest, AutoVerificationIsRegisteredOnDemandOnly)
{
    const char text[] = "Registering VYN service for autoVerification";
    struct Row
    {
        const char *mode;
        const char *verify;
        int exit;
        bool registered;
    };
    // Mode and Verify are compared without regard to case. Registration needs on-demand mode,
    // autoVerify and a request left at InstalledPendingReboot, which exit 1 gives; the last three
    // rows break one of these conditions each.
    const Row rows[] = {
        {"OnDemand", "autoVerify", 1, true},    {"ondemand", "AUTOVERIFY", 1, true},
        {"AutoDeployReboot", "autoVerify", 1, false}, {"OnDemand", "noAutoVerify", 1, false},
        {"OnDemand", "autoVerify", 0, false}, // "Activated" by the time it is asked
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.mode) + " " + row.verify);
        prepareDeploy(QJsonObject{{"exit", row.exit}}, members({{"Mode", row.mode}, {"Verify", row.verify}}),
                      members({{"UpdateSubOperationAllowed", "StageDeployReboot"}}));
        run();
        EXPECT_EQ(registerStep->runs, row.registered ? 1 : 0);
        EXPECT_EQ(shown(text), row.registered) << console.toStdString();
    }
    EXPECT_TRUE(logged(CLogger::Info, "Successfully installed the service"));
}

TEST_F(PostDeployTest, InventoryWaitOnTheClock)
{
    // Zero and negative values mean no wait, and 3600 is the highest value taken without a
    // warning. The largest int is included because 2147483647 seconds, turned into milliseconds,
    // no longer fit in 32 bits, yet the wait must come out as 3600000.
    const struct
    {
        int seconds;
        qint64 sleptMs;
        bool warned;
    } rows[] = {{0, 0, false},          {-5, 0, false},          {30, 30000, false},
                {3600, 3600000, false}, {3601, 3600000, true}, {2147483647, 3600000, true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.seconds);
        prepare(Json::Value(), members({{"WaitTimeInSeconds", row.seconds}}));
        // The clock serves all the rows and moves by what is slept, so it is put back here;
        // offsetMs is then the time slept in this row.
        clock.sleeps.clear();
        clock.offsetMs = 0;
        CInstallCommandExecutor::waitForInventoryRead(zep.get());
        EXPECT_EQ(clock.offsetMs, row.sleptMs) << "at most an hour";
        EXPECT_EQ(clock.sleeps.isEmpty(), row.sleptMs == 0);
        // The text carries the row's own number, so the warning for 3601, which is still in the
        // log, cannot pass for that of the next row.
        EXPECT_EQ(logged(CLogger::Warn, QStringLiteral("WaitTimeInSeconds %1 is more than 3600 seconds; 3600 seconds "
                                                       "are waited")
                                            .arg(row.seconds)),
                  row.warned);
    }

    for (bool boot : {false, true}) {
        SCOPED_TRACE(boot);
        prepareDeploy(QJsonObject{{"exit", 0}}, Json::Value(),
                      members({{"WaitTimeInSeconds", 17}, {"OperationMode", boot ? "Offline" : "Online"}}));
        makeExecutor(false, boot);
        // Cleared after the setup, so the list holds the sleeps of run() alone. contains() leaves
        // room for other sleeps in the run; the one of 17 seconds belongs to the boot environment.
        clock.sleeps.clear();
        run();
        EXPECT_EQ(clock.sleeps.contains(17000), boot);
    }
}

TEST_F(PostDeployTest, MissingOrMistypedMembersAfterTheInstallAreWarnedAbout)
{
    prepareDeploy(QJsonObject{{"exit", 1}});
    // An unreadable Verify costs the run one warning and none of its later steps.
    dropControllerMember(kRoot, "Verify");
    makeExecutor(true, false);
    reboot->result = 56;
    EXPECT_EQ(run(), 56) << "the reboot step still runs";
    EXPECT_EQ(reboot->runs, 1);
    EXPECT_EQ(stateNow(), "InstalledPendingReboot");
    EXPECT_EQ(log->messagesOf(CLogger::Warn).filter("Verify of NVVYN could not be read").size(), 1);

    prepareDeploy(QJsonObject{{"exit", 1}}, Json::Value(), members({{"OperationMode", "Offline"}}));
    reboot->result = 56;
    Json::Value settings = service->resource(kSettings);
    // A text where a number belongs, in the boot environment because the wait is made there. The
    // run has to warn once and still go on to Activated and the reboot step.
    settings["WaitTimeInSeconds"] = "thirty";
    seed(kSettings, settings);
    makeExecutor(true, true);
    EXPECT_EQ(run(), 56);
    EXPECT_EQ(stateNow(), "Activated");
    EXPECT_EQ(log->messagesOf(CLogger::Warn).filter("WaitTimeInSeconds of Settings could not be read").size(), 1);
}

// An inventory that cannot be read is shown as a failed activation-result update, and nothing is written.
TEST_F(PostDeployTest, AnUnreadableInventoryFailsTheActivationResults)
{
    prepare(Json::Value(), Json::Value());
    Json::Value inventory(Json::objectValue);
    inventory["DeployStartTime"] = "20240501100000"; // no component list: not a readable inventory
    writeRecord(kSystemInventory, inventory);
    QString text;
    EXPECT_NE(CInstallCommandExecutor::updateActivationResults(staging, metadata.get(), text), 0);
    EXPECT_EQ(text, QStringLiteral("Failed to update activation results"));
    EXPECT_TRUE(logged(CLogger::Error, "Failed to read the System Inventory name space\n"));
    // Had the call added an empty list, the record would count as readable from then on, with no
    // components in it.
    EXPECT_FALSE(record(kSystemInventory).isMember("ComponentInventory"));
}

TEST_F(PostDeployTest, NoLogsForASelfUpdateOrInTheBootEnvironment)
{
    struct Row
    {
        bool boot;
        bool selfUpdate;
        bool gathered;
    };
    // SaveLogs is true in every row, so just the environment and the self-update decide, and
    // either one is enough to hold the logs back.
    for (const Row &row : {Row{false, false, true}, Row{true, false, false}, Row{false, true, false}}) {
        SCOPED_TRACE(std::to_string(row.boot) + std::to_string(row.selfUpdate));
        prepare(members({{"IsSelfUpdate", row.selfUpdate}}), members({{"SaveLogs", true}}));
        stageUpdateManager();
        makeExecutor(false, row.boot);
        executor->gatherLogsIfRequested(metadata.get(), true);
        EXPECT_EQ(gatherRuns(), row.gathered ? 1 : 0);
    }
}

TEST_F(PostDeployTest, UpdateManagerTimeout)
{
    for (bool debranded : {true, false}) {
        SCOPED_TRACE(debranded);
        prepare();
        int result = 0;
        // This call bypasses run(), so the captured output is put into console here for the
        // shown() checks below.
        console = QString::fromLocal8Bit(standardOutputOf(
            [&] { result = CInstallCommandExecutor::failOnKOLTimeout(executor.get(), debranded); }));
        // The branding passed in picks the result and the message as a pair: 103 with
        // KOLDeploymentFailed, 48 with NVKOLDeploymentFailed.
        EXPECT_EQ(result, debranded ? 103 : 48);
        EXPECT_EQ(stateNow(), "InstallFailed");
        EXPECT_EQ(messageNow(), debranded ? "KOLDeploymentFailed" : "NVKOLDeploymentFailed");
        EXPECT_TRUE(shown("KOL process is still running after 6 hour; timeout happened"));
        EXPECT_TRUE(shown("Deployment Failed"));
    }
    EXPECT_TRUE(logged(CLogger::Error, "KOL process is still running after 6 hour; timeout happened"));
}

} // namespace
