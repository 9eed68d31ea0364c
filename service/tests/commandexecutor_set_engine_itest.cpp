// SET's run against the simulator: the order of its lasting effects, its reports and its result.
#include "commandexecutor_set_itest_support.h"
#include "unopenablefile.h"

#include "app/commandexecutorfactory.h"
#include "config/exportconfigcommandexecutor.h"

using namespace settest;

namespace {

// Carries a user and a password so that one value serves opposite checks: the console masks
// everything up to and including the "@", while the controller's copy must keep it whole.
const QString kUri = QStringLiteral("https://u:secret@h/k.iso");

// Adds to SetTest a view of what one run wrote. The view starts at requestsAtStart, which run()
// sets after building the executor, so it covers the latest run() and nothing requested before it.
class SetEngine : public SetTest
{
protected:
    // Writes of the agent's two namespaces, as "PUT root", "PATCH settings", in order.
    std::vector<std::string> writes() const
    {
        // Both the expected paths and each request's target go through normalise(), so the
        // comparison does not hang on how a path was spelled in the request.
        const std::string root = ctrlsim::CRedfishService::normalise(kRoot);
        const std::string settings = ctrlsim::CRedfishService::normalise(kSettings);
        std::vector<std::string> w;
        const auto all = requests();
        for (size_t i = requestsAtStart; i < all.size(); ++i) {
            const auto &r = all[i];
            const std::string path = ctrlsim::CRedfishService::normalise(r.target);
            // Writes to other resources are dropped along with the reads, so expectNoWrite()
            // speaks for these two namespaces alone.
            if (r.method == "GET" || (path != root && path != settings))
                continue;
            // The body follows the second space, as in "PUT settings {...}". Tests that check a
            // value search this text, and writeKinds() cuts it off again.
            w.push_back(r.method + (path == root ? " root" : " settings") + " " + r.body);
        }
        return w;
    }
    std::vector<std::string> writeKinds() const
    {
        std::vector<std::string> kinds;
        // The inner find gives the space after the method, the outer one the space after the
        // namespace. For "PUT settings {...}" these are 3 and 12, so the first 12 characters
        // remain; spaces inside the body do not matter.
        for (const std::string &w : writes())
            kinds.push_back(w.substr(0, w.find(' ', w.find(' ') + 1)));
        return kinds;
    }
    // Counts from the start of the test and not from requestsAtStart, as CRecordingStep does for
    // requestsBefore, so the two numbers can be compared directly.
    size_t requestsNow() const { return total(); }
    void expectNoWrite() const { EXPECT_TRUE(writes().empty()); }
    // Every record change fails, and so does the controller's write of that namespace.
    void failWrite(const char *path)
    {
        // Both sides have to fail. The controller answers the PUT with 500, and blockRecords()
        // puts a directory where the records' lock belongs; nothing here removes it, so later
        // record changes in the same test fail as well.
        service->script(script("PUT", 500, 10, path));
        blockRecords();
    }
};

// The backup does not depend on a write: an empty parameter list gives 0 and still one backup. A
// certificate on its own gives 15 and no backup, since nothing was applied beside it.
TEST_F(SetEngine, RunsWithoutAWrite)
{
    struct CRow
    {
        std::vector<Parameter> parameters;
        int result;
    };
    const CRow rows[] = {
        {{}, 0},
        {{{KeywordTeskUserName, QStringLiteral("admin")}, {KeywordTeskPassword, QStringLiteral("pw")}}, 0},
        {{{KeywordTeskCertificate, QStringLiteral("cert")}}, 15},
    };
    for (const CRow &row : rows) {
        // Each run() builds a new executor and new steps, so backup->runs starts from 0 in every
        // row.
        EXPECT_EQ(run(row.parameters), row.result);
        expectNoWrite();
        EXPECT_EQ(backup->runs, row.result == 0 ? 1 : 0);
        EXPECT_EQ(console, QString());
    }
}

// The stored state makes ForceOptions fail with 15, yet SaveLogs after it is applied, written and
// backed up. A result other than 0 therefore does not mean that nothing changed.
TEST_F(SetEngine, ARefusedParameterDoesNotStopTheOthers)
{
    storeState("Staging");
    EXPECT_EQ(run({{KeywordForce, QStringLiteral("ALL")}, {KeywordSaveLogs, QStringLiteral("true")}}), 15);
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("Failed to set ForceOptions: ForceOptions cannot be set in the "
                                                   "Staging state"),
                                    QStringLiteral("Set SaveLogs: True")}));
    EXPECT_EQ(controllerSettings()["SaveLogs"], true);
    EXPECT_EQ(record(kVYNSettingsData)["SaveLogs"], true);
    // The refused ForceOptions must leave no trace in the page that the same PUT replaces.
    EXPECT_EQ(controllerSettings()["InstallationOptions"]["Downgrade"], false);
    EXPECT_EQ(writeKinds(), (std::vector<std::string>{"PUT settings"}));
    EXPECT_EQ(backup->runs, 1);
}

// SET itself tells a refusal by its result; the settings applied stay applied and backed up. The
// import form keeps going by the entries that took.
TEST_F(SetEngine, ARefusedParameterMakesTheResultOfSetButNotOfTheImportForm)
{
    struct CRow
    {
        const char *name;
        Parameter refused;
        bool importForm;
        int result;
        QString line;
    };
    // Each refusal keeps its own result: 1 for a bad value (11 is just above the range 0-10), 15
    // for a missing precondition, 16 for an invalid baseline. The last row repeats the first one's
    // parameter in the import form and gets 0. An empty line means that no particular console line
    // is checked.
    const CRow rows[] = {
        {"system directory", {KeywordStagingDirectory, QStringLiteral("/etc")}, false, 1,
         "Failed to set StagingDirectory: Target directory cannot be a system directory"},
        {"out of range", {KeywordStageRetryCount, QStringLiteral("11")}, false, 1,
         "Failed to set StageRetryCount: Value given is out of range (0-10)"},
        {"precondition", {KeywordTeskCertificate, QStringLiteral("cert")}, false, 15, QString()},
        {"invalid baseline", {KeywordBaselineUri, QStringLiteral("ftp://h/k.iso")}, false, 16,
         "Argument value provided is invalid 10"},
        {"import form", {KeywordStagingDirectory, QStringLiteral("/etc")}, true, 0,
         "Failed to set StagingDirectory: Target directory cannot be a system directory"},
    };
    for (const CRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Put back before each row; otherwise the true left by the row before would satisfy the
        // check on the controller even if this run wrote nothing.
        store(kVYNSettingsData, "SaveLogs", false);
        // The refused parameter comes first, so SaveLogs only takes effect if the run goes on
        // after a refusal.
        EXPECT_EQ(run({row.refused, {KeywordSaveLogs, QStringLiteral("true")}}, row.importForm), row.result);
        EXPECT_TRUE(row.line.isEmpty() || shown().contains(row.line)) << console.toStdString();
        EXPECT_TRUE(shown().contains(QStringLiteral("Set SaveLogs: True"))) << console.toStdString();
        EXPECT_EQ(controllerSettings()["SaveLogs"], true);
        EXPECT_EQ(backup->runs, 1);
    }
    // The stored mode and the given one differ only in case, which still counts as the same mode,
    // so the result is 0.
    storeMode("autostage");
    store(kVYNData, "ServiceState", "Running");
    EXPECT_EQ(run({{KeywordMode, QStringLiteral("AUTOSTAGE")}}), 0)
        << "a mode set already is no refusal";
}

TEST_F(SetEngine, TheSameKeywordTwiceKeepsTheLaterValueAndBothLines)
{
    // The value is read regardless of case: "FALSE" is shown as "False" and stored as a JSON
    // false.
    EXPECT_EQ(run({{KeywordSaveLogs, QStringLiteral("true")}, {KeywordSaveLogs, QStringLiteral("FALSE")}}), 0);
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("Set SaveLogs: True"), QStringLiteral("Set SaveLogs: False")}));
    EXPECT_EQ(controllerSettings()["SaveLogs"], false);
}

// The output does not follow the order of the arguments. SaveLogs and the reboot action are given
// last but shown first, and within each group the given order holds. Three of the values belong to
// the settings and the polling interval to the root, yet there is one PUT for each namespace,
// settings first.
TEST_F(SetEngine, FirstTextLinesComeBeforeSecondTextLinesAndEachCopyIsWrittenOnce)
{
    EXPECT_EQ(run({{KeywordPollingIntervalInMinutes, QStringLiteral("10")}, {KeywordStageRetryCount, QStringLiteral("4")},
                   {KeywordSaveLogs, QStringLiteral("true")}, {KeywordAction, QStringLiteral("never")}}),
              0);
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("Set SaveLogs: True"), QStringLiteral("Set RebootAction: Never"),
                                    QStringLiteral("RebootOptions settings will take effect during the next "
                                                   "activation operation"),
                                    QStringLiteral("Set PollingIntervalInMinutes : 10"),
                                    QStringLiteral("Set StageRetryCount: 4")}));
    EXPECT_EQ(writeKinds(), (std::vector<std::string>{"PUT settings", "PUT root"}));
    EXPECT_EQ(controllerRoot()["PollingIntervalInMinutes"], 10);
    EXPECT_EQ(record(kVYNData)["PollingIntervalInMinutes"], 10);
    EXPECT_EQ(controllerSettings()["StageRetryCount"], 4);
    EXPECT_EQ(controllerSettings()["RebootOptions"]["Action"], "Never");
    // requestsBefore stays 0 if the step never ran. Equality with the total after the run then
    // shows that no request followed the start of the backup.
    EXPECT_GT(backup->requestsBefore, 0u);
    EXPECT_EQ(backup->requestsBefore, requestsNow()) << "the backup last";
}

TEST_F(SetEngine, ANewBaselineMarksTheRequestAndHandsControlToTheAdministrator)
{
    // The requestor, DirectDeploy and the mode are stored first; the requestor and DirectDeploy
    // start with values other than the expected ones, so the checks below can only pass if the run
    // changed them.
    storeRequestor("Tesk Relaykit");
    store(kVYNSettingsData, "DirectDeploy", true);
    store(kVYNData, "Mode", "OnDemand");
    EXPECT_EQ(run({{KeywordBaselineUri, kUri}}), 0);
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("Set Baseline URI: https://<********>h/k.iso"),
                                    QStringLiteral("Issue stage/deploy/deployreboot command for the new baseline "
                                                   "setting to take effect")}));
    const std::vector<std::string> w = writes();
    // Has to be an ASSERT: the lines below index w[1] to w[3], which would be out of range with
    // fewer writes. The PUT carries the new baseline, and the three PATCHes then set the request
    // status, the requestor and DirectDeploy, in that order.
    ASSERT_EQ(writeKinds(), (std::vector<std::string>{"PUT settings", "PATCH settings", "PATCH root", "PATCH settings"}));
    EXPECT_NE(w[1].find("\"RequestStatus\":\"Pending\""), std::string::npos) << w[1];
    EXPECT_NE(w[2].find("\"OperationRequestor\":\"OS Administrator\""), std::string::npos) << w[2];
    EXPECT_NE(w[3].find("\"DirectDeploy\":false"), std::string::npos) << w[3];
    EXPECT_EQ(controllerSettings()["UriBaseline"], kUri.toStdString()) << "the controller needs the user";
    EXPECT_EQ(controllerSettings()["UpdateSubOperationAllowed"], "Ignore");
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "Pending");
    EXPECT_EQ(record(kVYNData)["OperationRequestor"], "OS Administrator");
    EXPECT_EQ(record(kVYNSettingsData)["DirectDeploy"], false);
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Install state set to pending")));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Set operation requestor to OS Administrator")));
    EXPECT_TRUE(log->entries().filter(QStringLiteral("secret")).isEmpty());
    EXPECT_FALSE(console.contains(QLatin1String("secret")));
}

TEST_F(SetEngine, QueuedUpdatesInSetClearTheBaselineButNotInTheImportForm)
{
    for (const bool importForm : {false, true}) {
        // Stored again for each form, because the SET pass before leaves the baseline at "None"
        // and the flag already true.
        store(kVYNSettingsData, "UriBaseline", "http://repo/b.iso");
        store(kVYNSettingsData, "EnableTeskQueuedUpdates", false);
        EXPECT_EQ(run({{KeywordEnableTeskQueuedUpdates, QStringLiteral("true")}}, importForm), 0);
        EXPECT_EQ(record(kVYNSettingsData)["EnableTeskQueuedUpdates"], true);
        // Clearing stores the text "None"; the member is not removed.
        EXPECT_EQ(record(kVYNSettingsData)["UriBaseline"], importForm ? "http://repo/b.iso" : "None");
        const QString expected = importForm ? QStringLiteral("Successfully set Enable Tesk queued update to : true\n")
                                            : QStringLiteral("Successfully set Enable Tesk queued update to : true\n"
                                                             "Set Baseline URI: None\n");
        EXPECT_EQ(console, expected) << importForm;
        // Clearing the baseline this way is not a new baseline request, so the status must not
        // become "Pending" as it does when a URI is set.
        EXPECT_NE(record(kVYNSettingsData)["RequestStatus"], "Pending");
    }
}

TEST_F(SetEngine, RefusedQueuedUpdatesLeaveTheBaselineAfterAnotherSettingsChange)
{
    // Must come before run(), because make() hands the current metadata pointer to the executor,
    // and this call replaces that object.
    useNonRedfishController();
    store(kVYNSettingsData, "UriBaseline", "http://repo/b.iso");
    // SaveLogs goes first so that a settings change is already under way when the flag is refused.
    // That change is still written, but it must not bring along the clearing of the baseline,
    // which belongs to an accepted flag.
    EXPECT_EQ(
        run({{KeywordSaveLogs, QStringLiteral("true")}, {KeywordEnableTeskQueuedUpdates, QStringLiteral("true")}}), 1);
    EXPECT_TRUE(console.startsWith(QStringLiteral("Set SaveLogs: True\nSet enable Tesk queued flag is valid only on "
                                                  "systems Mk10 and above\n")))
        << console.toStdString();
    EXPECT_FALSE(console.contains(QStringLiteral("Set Baseline URI"))) << console.toStdString();
    EXPECT_EQ(record(kVYNSettingsData)["SaveLogs"], true);
    EXPECT_EQ(record(kVYNSettingsData)["UriBaseline"], "http://repo/b.iso");
}

TEST_F(SetEngine, TheModeBecomesAutoStageForASelfUpdatesImportAfterAnOnDemandDeploy)
{
    store(kVYNSettingsData, "InstallOrStageOccurredViaMode", "deployedinondemandmode");
    // The reference is to the object that executor owns. The next run() replaces it, so plain may
    // only be used before that; the later checks go through executor.
    CSetCommandExecutor &plain = make({}, true);
    CSetCommandExecutor::CRunState state;
    // Read once and shared by all three calls, so a different answer can only come from the
    // executor: whether it ran with the self-update keyword, and in which form.
    state.settings = metadata->getNVToolsSettingsNS();
    EXPECT_EQ(plain.substitutedMode(state, QStringLiteral("AutoDeploy")), "AutoDeploy") << "no self-update seen";
    EXPECT_EQ(run({{KeywordIsSelfUpdate, QStringLiteral("true")}}, true), 0);
    EXPECT_EQ(executor->substitutedMode(state, QStringLiteral("AutoDeploy")), "autostage");
    EXPECT_EQ(run({{KeywordIsSelfUpdate, QStringLiteral("true")}}, false), 0);
    EXPECT_EQ(executor->substitutedMode(state, QStringLiteral("AutoDeploy")), "AutoDeploy") << "SET itself";
}

TEST_F(SetEngine, AFailedSettingsWriteStopsTheRunAndLeavesTheRequestorAlone)
{
    storeRequestor("Tesk Relaykit");
    store(kVYNSettingsData, "DirectDeploy", true);
    failWrite(kSettings);
    // The baseline and the interval would need writes to both namespaces. The settings come first,
    // so their failure also keeps the interval from being written.
    const int result = run({{KeywordBaselineUri, kUri}, {KeywordPollingIntervalInMinutes, QStringLiteral("30")}});
    EXPECT_NE(result, 0);
    for (const std::string &kind : writeKinds())
        EXPECT_EQ(kind, "PUT settings") << "tried again, but no agent write and no requestor";
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Failed to write into VYN settings namespace")));
    EXPECT_EQ(record(kVYNData)["OperationRequestor"], "Tesk Relaykit");
    EXPECT_EQ(record(kVYNSettingsData)["DirectDeploy"], true);
    // A failed write skips the backup, unlike a refused parameter beside one that took.
    EXPECT_EQ(backup->runs, 0);
}

TEST_F(SetEngine, AFailedAgentWriteLeavesTheSettingsWritten)
{
    // The agent's record cannot be read: its write fails on the local side, the settings' does not.
    const QString agentRecord = root.path() + QStringLiteral("/opt/vyn/vital/CVYNData.json");
    QFile::remove(agentRecord);
    // ASSERT, since with a readable record the agent's write would succeed and the checks below
    // would test nothing.
    ASSERT_TRUE(makeUnopenableFile(agentRecord));
    const int result = run({{KeywordSaveLogs, QStringLiteral("true")}, {KeywordPollingIntervalInMinutes, QStringLiteral("30")}});
    EXPECT_NE(result, 0);
    // The settings are written before the agent's namespace and are not rolled back when the
    // second write fails, so the two end up changed and unchanged.
    EXPECT_EQ(controllerSettings()["SaveLogs"], true);
    EXPECT_NE(controllerRoot()["PollingIntervalInMinutes"], 30);
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Failed to write into VYN namespace")));
    EXPECT_EQ(backup->runs, 0);
}

TEST_F(SetEngine, AnInvalidBaselineGives16UnlessAWriteFollows)
{
    // Even the import form gives 16 when the invalid baseline is all there is. With SaveLogs
    // written beside it the result becomes 0, whereas SET itself keeps 16 in that case.
    EXPECT_EQ(run({{KeywordBaselineUri, QStringLiteral("ftp://h/k.iso")}}, true), 16);
    EXPECT_EQ(shown(), QStringList{QStringLiteral("Argument value provided is invalid 10")});
    expectNoWrite();
    EXPECT_EQ(run({{KeywordBaselineUri, QStringLiteral("http://h/k.img")}, {KeywordSaveLogs, QStringLiteral("true")}},
                  true),
              0);
}

TEST_F(SetEngine, ThroughTheFactoryTheBackupIsTheSilentExportOfTheBackupFile)
{
    CCommandExecutorFactory factory(metadata.get(), adapter.get(), zep.get(), false, false, false, false);
    QSharedPointer<CCommandExecutor> created;
    ASSERT_TRUE(factory.createCommandExecutor(CommandSet, parameterList({{KeywordSaveLogs, QStringLiteral("true")}}),
                                              created, false));
    // The cast gives null if the factory made another type, which the ASSERT catches before the
    // pointer is used.
    auto set = qSharedPointerDynamicCast<CSetCommandExecutor>(created);
    ASSERT_TRUE(set);
    // The trailing underscore is needed because export is a C++ keyword.
    auto export_ = qSharedPointerDynamicCast<CExportConfigCommandExecutor>(set->backupExport());
    ASSERT_TRUE(export_);
    ASSERT_EQ(export_->parameters().size(), 1);
    bool ok = false;
    EXPECT_EQ(export_->parameters().first()->getString(QStringLiteral("parameter_value"), ok),
              root.path() + QStringLiteral("/opt/vyn/vital/backup_cfg.dat"));
    // Remembers how many errors were logged so far, so that mid(errors) at the end returns only
    // those added by this run.
    const int errors = log->messagesOf(CLogger::Error).size();
    int result = -1;
    // Calls execute() directly because run() would build its own executor with recording steps in
    // place of the factory's real ones.
    console = QString::fromLocal8Bit(standardOutputOf([&] { result = set->execute(); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(console, QStringLiteral("Set SaveLogs: True\n")) << "the backup runs silent";
    EXPECT_TRUE(QFileInfo::exists(root.path() + QStringLiteral("/opt/vyn/vital/backup_cfg.dat"))) << "the backup ran";
    EXPECT_EQ(log->messagesOf(CLogger::Error).mid(errors), QStringList());
}

} // namespace
