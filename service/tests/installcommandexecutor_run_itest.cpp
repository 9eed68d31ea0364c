// The deploy run after the gate: the reboot-only path, the stage first, the stop for the appliance,
// the self-update, the checks of the staging directory, the staged files and the update manager's
// version, the clean-up before the install, the settings backup and the log gathering.
#include "installcommandexecutor_itest_support.h"

namespace {

using namespace installtest;

const char kStageFailed[] = "Staging failed; could not proceed to deploy";

// A request that already waits for its reboot must not be staged or installed a second time. The
// run goes straight to the reboot step, returns its 56 and still gathers the logs that SaveLogs
// asks for.
TEST_F(InstallTest, DeployRebootInPendingRebootOnlyReboots)
{
    prepare(Json::Value(), members({{"RequestStatus", "InstalledPendingReboot"}, {"SaveLogs", true}}));
    stageUpdateManager();
    makeExecutor(true, false);
    reboot->result = 56;
    EXPECT_EQ(run(), 56);
    EXPECT_EQ(reboot->runs, 1);
    EXPECT_EQ(stage->runs, 0);
    EXPECT_EQ(installRuns(), 0);
    EXPECT_EQ(gatherRuns(), 1);
}

TEST_F(InstallTest, StageFirstWhenDue)
{
    // stageResult is what the scripted stage step returns and stateAfterStage the request state it
    // leaves. They are set separately because the run looks at both before it goes on.
    struct Row
    {
        const char *state;
        bool retryMessage;
        int stageResult;
        const char *stateAfterStage; // null: unchanged
        bool staged;
        int result; // -1: went on to the stop for the appliance (its 15)
    };
    // Results 34, 2, 3 and 4 go on if the state is then Staged or Scheduled. 45 and 15 are handed
    // back with the staging failure shown; 34 with the state at Activated, or still at Pending, is
    // handed back without it. A Scheduled request is staged again if it carries message 71, but
    // not with message 34.
    const Row rows[] = {
        {"Pending", false, 34, "Staged", true, -1},
        {"Scheduled", true, 34, "Scheduled", true, -1},
        {"Scheduled", false, 34, nullptr, false, -1},
        {"Pending", false, 2, "Staged", true, -1},
        {"Pending", false, 3, "Staged", true, -1},
        {"Pending", false, 4, "Staged", true, -1},
        {"Pending", false, 45, "StageFailed", true, 45},
        {"Pending", false, 15, nullptr, true, 15},
        {"Pending", false, 34, "Activated", true, 34},
        {"Pending", false, 34, nullptr, true, 34},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.state) + " " + std::to_string(row.stageResult));
        Json::Value messages(Json::arrayValue);
        messages[0]["MessageID"] = row.retryMessage ? fullId(71).toStdString() : fullId(34).toStdString();
        // "Stage" stops every run that goes on at the appliance's sub-operation.
        prepare(Json::Value(), members({{"RequestStatus", row.state},
                                        {"AdditionalMessageIDs", messages},
                                        {"UpdateSubOperationAllowed", "Stage"}}));
        stage->result = row.stageResult;
        // Collected at the moment the stage runs: by then the message ID prepared for the row must
        // have been replaced by 114. Comparing the whole vector also proves that the stage was
        // entered once.
        std::vector<std::string> granular;
        // The scripted step does nothing but return a number, so the hook writes the state that a
        // stage would leave. With a null the prepared state stays.
        stage->hook = [&] {
            granular.push_back(settingsNow()["AdditionalMessageIDs"][0]["MessageID"].asString());
            if (row.stateAfterStage)
                metadata->setString(kSettingsNs, "RequestStatus", row.stateAfterStage);
        };
        const int result = run();
        EXPECT_EQ(stage->runs, row.staged ? 1 : 0);
        if (row.staged) {
            EXPECT_EQ(granular, std::vector<std::string>{fullId(114).toStdString()});
        }
        // A 15 from the stop and a 15 from the stage step look the same here. The message below
        // tells them apart: WaitingForUpdateManagerInstruction for the stop, Success for the
        // stage.
        EXPECT_EQ(result, row.result == -1 ? 15 : row.result);
        EXPECT_EQ(shown(kStageFailed), row.result != -1 && row.result != 34) << console.toStdString();
        EXPECT_EQ(messageNow(), row.result == -1 ? "WaitingForUpdateManagerInstruction" : "Success");
        EXPECT_EQ(installRuns(), 0);
    }
    EXPECT_TRUE(logged(CLogger::Info, "In CInstallCommandExecutor::execute(); After stage retCode=45"));
    EXPECT_TRUE(logged(CLogger::Info, "Deploy is not performed since the updatesuboperationallowed is Stage"));
}

// The start time is written before the run stops for the appliance, so even a deploy that ends
// with 15 leaves one. Ninety seconds after the clock's 10:00:00 give 20240501100130.
TEST_F(InstallTest, DeployStartIsRecorded)
{
    prepare(Json::Value(), members({{"UpdateSubOperationAllowed", "Stage"}}));
    clock.offsetMs = 90 * 1000;
    EXPECT_EQ(run(), 15);
    EXPECT_EQ(inventoryNow()["DeployStartTime"].asString(), "20240501100130");
    EXPECT_TRUE(logged(CLogger::Info, "Deploy Start time - 20240501100130"));
}

TEST_F(InstallTest, PendingScheduleIsShownOnDemandOnly)
{
    const char text[] = "There is a schedule deploy pending. Schedule deploy will be ignored and OnDemand deploy will start.";
    for (bool asService : {false, true}) {
        // A self-update in progress ends the run early with 0, so neither pass needs a staged
        // update manager.
        prepare(members({{"IsSelfUpdate", true}, {"SelfUpdateStatus", "InProgress"}}));
        makeExecutor(false, false, asService);
        metadata->setScheduleStatus(6);
        EXPECT_EQ(run(), 0);
    }
    // The log covers both passes, so a count of one means that one pass logged the line and the
    // other did not.
    EXPECT_EQ(loggedCount(CLogger::Info, text), 1) << "on demand only";
}

TEST_F(InstallTest, SelfUpdate)
{
    struct Row
    {
        const char *status;
        const char *name;
        int signature;
        int result;
        const char *stateAfter;
        const char *statusAfter;
        bool checked;
    };
    // InProgress ends the run with 0 and nothing else to do. Pending, also in small letters, leads
    // to the signature check: 0 turns the status into InProgress, 1 gives 80 and leaves the status
    // as it was. A name that is empty, ".." or holds a path gives the same 80 before a signature
    // is checked.
    const Row rows[] = {
        {"InProgress", "vyn-4.8.0.rpm", 0, 0, "Staged", "InProgress", false},
        {"Pending", "vyn-4.8.0.rpm", 0, 0, "Staged", "InProgress", true},
        {"pending", "vyn-4.8.0.rpm", 1, 80, "InstallFailed", "pending", true},
        {"Pending", "../vyn.rpm", 0, 80, "InstallFailed", "Pending", false},
        {"Pending", "", 0, 80, "InstallFailed", "Pending", false},
        {"Pending", "..", 0, 80, "InstallFailed", "Pending", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.status) + " " + row.name);
        prepare(members({{"IsSelfUpdate", true}, {"SelfUpdateStatus", row.status}, {"VYNCompName", row.name}}),
                members({{"SaveLogs", true}}));
        stageUpdateManager();
        security->result = row.signature;
        EXPECT_EQ(run(), row.result);
        EXPECT_EQ(stateNow(), row.stateAfter);
        EXPECT_EQ(rootNow()["SelfUpdateStatus"].asString(), row.statusAfter);
        // The whole list is compared, so the package must be checked once, at its path in the
        // staging directory, or not at all where the row says so.
        EXPECT_EQ(security->checked, row.checked ? QStringList{staging + "/" + row.name} : QStringList());
        EXPECT_EQ(shown("Another version of VYN is about to get deployed. VYN will now exit for self-update. Use status "
                        "command after sometime to know the deployment status"),
                  row.checked && row.result == 0);
        EXPECT_EQ(shown("Signature verification of components failed; Staging Failed"), row.result == 80);
        EXPECT_EQ(shown("Self-update is in progress; doing nothing"), !row.checked && row.result == 0)
            << "a self-update already started is shown, not only logged";
        if (row.result == 80) {
            EXPECT_EQ(messageNow(), "CompSecurityVerficationFailed");
        }
        EXPECT_EQ(installRuns(), 0);
        EXPECT_EQ(gatherRuns(), 0) << "no logs for a self-update";
    }
    EXPECT_TRUE(logged(CLogger::Info, "Self-update is in progress; doing nothing"));
}

TEST_F(InstallTest, MissingStagingDirectoryFails)
{
    // There is no prepare() here: the test takes the request as the fixture's setup leaves it and
    // removes just the staging directory.
    QDir(staging).removeRecursively();
    EXPECT_EQ(run(), 51);
    EXPECT_EQ(stateNow(), "InstallFailed");
    EXPECT_EQ(messageNow(), "StagingDirectoryValidationFailed");
    // The argument of message 52 is the path as it is on the host, without the test root in front
    // of it.
    EXPECT_EQ(messageIds(), QStringList{fullId(52) + " " + kStagingDirectory});
    EXPECT_TRUE(shown("Staging directory does not exists; deploy failed"));
    EXPECT_TRUE(shown("Deploying using baseline 2024.10.0"));
}

TEST_F(InstallTest, StagedFilesAreChecked)
{
    struct Row
    {
        const char *name;
        bool missingProgram;
        bool directDeploy;
        bool ownPackageMissing;
        const char *selfUpdateStatus;
        int result;
    };
    // A missing program fails even a direct deploy, which skips the component files and nothing
    // more. The agent's own package may be absent once SelfUpdateStatus is Completed, because
    // finishing a self-update removes it from the staging directory; with any other status here
    // its absence gives 79.
    const Row rows[] = {
        {"all there", false, false, false, "", 0},
        {"program missing", true, true, false, "", 79},
        {"component missing", false, false, true, "", 79},
        {"direct deploy skips the components", false, true, true, "", 0},
        {"own package left out after a self-update", false, false, true, "Completed", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        prepare(members({{"SelfUpdateStatus", row.selfUpdateStatus}, {"VYNCompName", "vyn-4.8.0.rpm"}}),
                members({{"DirectDeploy", row.directDeploy}}));
        CKdpImageOptions options;
        options.missingProgram = row.missingProgram;
        options.components = {{"a.kpak"}, {"vyn-4.8.0.rpm"}};
        stageUpdateManager(options);
        // The image is staged whole and the package removed afterwards, while the inventory
        // written below still names both files. That difference is what the check has to find.
        if (row.ownPackageMissing)
            QFile::remove(staging + "/vyn-4.8.0.rpm");
        Json::Value inventory(Json::objectValue);
        for (const char *file : {"a.kpak", "vyn-4.8.0.rpm"}) {
            Json::Value component;
            component["ComponentFileName"] = file;
            inventory["ComponentInventory"].append(component);
        }
        writeRecord(kSystemInventory, inventory);
        scenario(QJsonObject{{"version", "8.8.0"}, {"deploy", QJsonObject{{"exit", 3}}}});
        // For the rows with 0 the returned number is not compared: 0 in the table means that the
        // install ran, and the run itself can return something else, such as 34 after exit 3.
        const int result = run();
        EXPECT_EQ(installRuns(), row.result == 0 ? 1 : 0);
        if (row.result == 79) {
            EXPECT_EQ(result, 79);
            EXPECT_EQ(messageNow(), "InstallFailedDueToMissingFiles");
            EXPECT_TRUE(shown("Deployment failed due to missing KOL files/components in the staging directory"));
        }
    }
}

TEST_F(InstallTest, UpdateManagerVersionDecides)
{
    const char *lower = "Version of KOL in the baseline ISO is lower than 7.4; Deploy Failed";
    const char *unrunnable = "Unable to execute KOL to verify KOL version; Deploy Failed";
    struct Row
    {
        const char *version;
        int securityState;
        bool debranded;
        bool runnable;
        int result; // 0: the install ran
        const char *shown;
    };
    // 7.4.0 is accepted, so the limit itself belongs to the versions allowed. A program that
    // cannot be run gives no version to compare, which is why 8.8.0 fails in the last two rows,
    // with 101 or, branded, with 46.
    const Row rows[] = {
        {"7.3.0", sessiontest::Production, true, true, 49, lower},
        {"7.4.0", sessiontest::Production, true, true, 0, ""},
        {"8.0.1", sessiontest::Production, true, true, 0, ""},
        {"8.8.0", sessiontest::Production, true, false, 101, unrunnable},
        {"8.8.0", sessiontest::Production, false, false, 46, unrunnable},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.version) + " " + std::to_string(row.securityState) + (row.debranded ? "" : " branded"));
        sim->controller().setSecurityState(row.securityState);
        prepare(Json::Value(), members({{"DirectDeploy", true}}));
        CKdpImageOptions options;
        options.debranded = row.debranded;
        options.unrunnableProgram = !row.runnable;
        stageUpdateManager(options, row.version);
        // The version goes both into the staged image and into the fake's answer, so the two agree
        // wherever the run takes it from.
        scenario(QJsonObject{{"version", row.version}, {"deploy", QJsonObject{{"exit", 3}}}});
        const int result = run();
        EXPECT_EQ(installRuns(), row.result == 0 ? 1 : 0);
        if (row.result != 0) {
            EXPECT_EQ(result, row.result);
            EXPECT_EQ(stateNow(), "InstallFailed");
            EXPECT_TRUE(shown(row.shown)) << console.toStdString();
        }
    }
}

TEST_F(InstallTest, UnremovableInstallDetailsFails)
{
    for (bool debranded : {true, false}) {
        SCOPED_TRACE(debranded);
        prepare(Json::Value(), members({{"DirectDeploy", true}}));
        CKdpImageOptions options;
        options.debranded = debranded;
        stageUpdateManager(options);
        // A directory in the file's place cannot be removed as a file.
        const QString details = CNVKOLAdapter::getInstallDetailsFilePath(debranded);
        // The inner directory keeps the outer one from being empty, so a plain directory removal
        // would fail on it too. The run has to end before the install, since details left by an
        // earlier one could be read as the results of this one.
        QDir().mkpath(details + "/inside");
        EXPECT_EQ(run(), debranded ? 103 : 48);
        EXPECT_EQ(stateNow(), "InstallFailed");
        EXPECT_TRUE(shown("Deployment Failed"));
        EXPECT_EQ(installRuns(), 0);
        EXPECT_TRUE(logged(CLogger::Error, "Failed to remove " + details + "\n"));
        // Taken away again, so that the blocked path does not outlast the pass.
        QDir(details).removeRecursively();
    }
}

TEST_F(InstallTest, BeforeTheInstallDatabaseSideFilesGoAndSettingsAreSaved)
{
    for (bool baselineDatabase : {true, false}) {
        SCOPED_TRACE(baselineDatabase);
        prepare(Json::Value(), members({{"DirectDeploy", true}}));
        CKdpImageOptions options;
        // The clean-up depends on the baseline bringing a database. With one, the -shm and -wal
        // files go, also from the subfolder, and the .pdb file stays; without one, all three stay.
        if (baselineDatabase)
            options.baselineDb = {{"t", {"c"}, {}}};
        stageUpdateManager(options);
        // temp is the subfolder, and QFileInfo(temp).path() below gives its parent. So
        // "/a.pdb-shm" lands in the parent, "/sub/b.pdb-wal" in temp itself, and the checks reach
        // the parent through "/..".
        const QString temp = root.make("/tmp/NVKOL/sub");
        for (const char *name : {"/a.pdb-shm", "/sub/b.pdb-wal", "/keep.pdb"})
            writeBytes(QFileInfo(temp).path() + name, "x");
        scenario(QJsonObject{{"version", "8.8.0"}, {"deploy", QJsonObject{{"exit", 3}}}});
        root.make("/opt/vyn/config");
        // The path keeps its "tmp/.." because the log line is compared as text and holds it in
        // this form.
        const QString backup = root.path() + "/opt/vyn/tmp/../config/backup_cfg_installing.dat";
        run();
        EXPECT_EQ(QFileInfo::exists(temp + "/../a.pdb-shm"), !baselineDatabase);
        EXPECT_EQ(QFileInfo::exists(temp + "/b.pdb-wal"), !baselineDatabase);
        EXPECT_TRUE(QFileInfo::exists(temp + "/../keep.pdb"));
        // The post-deploy restore reads the backup and removes it; its export is logged.
        EXPECT_TRUE(log->messagesOf(CLogger::Info).contains(QStringLiteral("Exported to %1 successfully").arg(backup)));
        EXPECT_EQ(installRuns(), 1);
    }
}

TEST_F(InstallTest, LogsAreGatheredAtTheEndOfEveryRunButTheStop)
{
    struct Row
    {
        const char *name;
        const char *subOperation;
        int stageResult;
        bool saveLogs;
        bool gathered;
    };
    // The stop for the appliance gathers nothing although SaveLogs is set, whereas a stage that
    // fails with 45 does gather.
    const Row rows[] = {
        {"stage failed", "Deploy", 45, true, true},
        {"stopped for the appliance", "Stage", 34, true, false},
        {"deployed", "Deploy", 34, true, true},
        {"deployed, no logs asked for", "Deploy", 34, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        prepare(Json::Value(), members({{"RequestStatus", "Pending"},
                                        {"SaveLogs", row.saveLogs},
                                        {"DirectDeploy", true},
                                        {"UpdateSubOperationAllowed", row.subOperation}}));
        stageUpdateManager();
        scenario(QJsonObject{{"version", "8.8.0"}, {"deploy", QJsonObject{{"exit", 3}}}});
        stage->result = row.stageResult;
        // The state becomes Staged, so after a stage result of 34 the sub-operation decides:
        // "Stage" stops the run and "Deploy" lets it go on to the install.
        stage->hook = [&] { metadata->setString(kSettingsNs, "RequestStatus", "Staged"); };
        // The row is judged by the increase, so runs counted before it do not matter.
        const int before = gatherRuns();
        run();
        EXPECT_EQ(gatherRuns() - before, row.gathered ? 1 : 0);
    }
}

} // namespace
