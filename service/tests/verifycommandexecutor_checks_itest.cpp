// VERIFY's reboot check against the host's boot time, and its activation check against the staging
// directory, the inventory and the update manager's stand-in.
#include "verifycommandexecutor_itest_support.h"

namespace {

using namespace verifytest;

class VerifyChecks : public VerifyTest
{
protected:
    // Admitted, rebooted an hour after the deployment, and run to its end.
    int verifyAfterReboot()
    {
        // With the default arguments the executor is neither forced nor a deploy step, so the run
        // has to pass the reboot check. It does so because SetUp put LastBootUptime 3600 seconds
        // before the current boot.
        auto verify = make();
        return run(*verify);
    }
    // Gives the first additional message whose ID ends in ActivationFailedDetail, or a null value
    // if there is none, so callers test isNull() before they read its arguments.
    Json::Value detailMessage() const
    {
        // Kept in a local because operator[] returns a reference into it, which the loop walks; a
        // member taken straight from the temporary that record() returns would dangle. A missing
        // member reads as null and gives no passes.
        const Json::Value settings = record(kVYNSettingsData);
        for (const Json::Value &entry : settings["AdditionalMessageIDs"]) {
            if (QString::fromStdString(entry["MessageID"].asString()).endsWith(QLatin1String("ActivationFailedDetail")))
                return entry;
        }
        return Json::Value();
    }
};

// A clock step of up to two minutes between the deploy and VERIFY is no reboot.
TEST_F(VerifyChecks, RebootDetectedOnlyBeyondTwoMinutesEitherWay)
{
    struct Case
    {
        QString lastBoot;
        bool uptimeReadable;
        bool detected;
        const char *logged;
    };
    const char *const noReboot = "Server Reboot didn't happen so not verifying";
    const char *const detected = "Current boot uptime is more than last boot uptime; Reboot detected";
    const char *const backwards = "Current boot uptime is less than last boot uptime; Reboot detection failed";
    // Offsets are seconds from the current boot, which lies 600 seconds before the clock. A last
    // boot at -120 is still within tolerance and -121 is a reboot; likewise 120 is tolerated and
    // 121 is time gone backwards. "None" and an empty text count as earlier than a boot time that
    // was read. An unreadable uptime ranks just as early, so against -3600 it looks like going
    // backwards, and against "None" both sides are equal and there is no reboot.
    const Case cases[] = {
        {bootTextOf(-6), true, false, noReboot},  {bootTextOf(-120), true, false, noReboot},
        {bootTextOf(-121), true, true, detected}, {bootTextOf(-3600), true, true, detected},
        {bootTextOf(120), true, false, noReboot}, {bootTextOf(121), true, false, backwards},
        {bootTextOf(3600), true, false, backwards}, {"None", true, true, detected},
        {"", true, true, detected},               {bootTextOf(-3600), false, false, backwards},
        {"None", false, false, noReboot},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lastBoot.toStdString() << " " << c.uptimeReadable);
        setRoot("LastBootUptime", c.lastBoot.toStdString());
        // Put back for each case, as a backwards case leaves RebootDetectionFailed behind, which
        // would then hide whether the next case wrote it.
        setSettings("MessageID", "Success");
        if (c.uptimeReadable)
            uptime(kUptimeSeconds);
        else
            uptimeUnreadable();
        // The log grows over all cases, so the number of info lines so far is kept and mid() later
        // cuts out the lines of this case alone.
        const int errors = log->messagesOf(CLogger::Info).size();
        auto verify = make();
        EXPECT_EQ(verify->detectReboot(), c.detected);
        const QStringList lines = log->messagesOf(CLogger::Info).mid(errors);
        EXPECT_TRUE(lines.contains(c.logged)) << lines.join('|').toStdString();
        // trimmed() matters for the empty last boot time: it removes the blank left at the end of
        // the pattern, and filter() then matches the line by its beginning.
        EXPECT_EQ(lines.filter(QString("In verify; last boot uptime detected as %1").arg(c.lastBoot).trimmed()).size(),
                  1);
        // Compares pointers, not texts, which works because the table's entries were copied from
        // these same three variables. A message is stored for the backwards case alone; the plain
        // "no reboot" leaves Success in place.
        EXPECT_EQ(localSettings("MessageID"), c.logged == backwards ? "RebootDetectionFailed" : "Success");
    }
    EXPECT_TRUE(logged(CLogger::Info, "In else case of m_forceflag"));
    EXPECT_TRUE(logged(CLogger::Info, QString("In verify; current boot uptime detected as %1\n").arg(bootTextOf(0))));
}

// The query ends with status 0 but gives no number: no boot time was read, which stands for the earliest.
TEST_F(VerifyChecks, AnUptimeAnswerWithoutANumberIsNoReboot)
{
    for (const QByteArray &output : {QByteArray(), QByteArray("Error: uptime not available\n")}) {
        SCOPED_TRACE(output.toStdString());
        // The last boot equals the real current one, so a readable uptime would give a plain "no
        // reboot". With no number read, the current side ranks as earliest and the comparison ends
        // as RebootDetectionFailed.
        setRoot("LastBootUptime", bootText(0));
        setRoot("Verify", "autoVerify");
        setSettings("MessageID", "Success");
        freshFakes();
        fakes->answer("esxcli", kUptimeQuery, output, 0);
        EXPECT_FALSE(make()->detectReboot());
        EXPECT_EQ(localSettings("MessageID"), "RebootDetectionFailed");
        // A second executor takes the same answer through the whole run, to show that the failed
        // detection ends in 81 and leaves both the request state and LastBootUptime for a later
        // attempt.
        auto verify = make();
        EXPECT_EQ(run(*verify), 81);
        EXPECT_EQ(localSettings("RequestStatus"), "InstalledPendingReboot") << console.toStdString();
        EXPECT_EQ(localRoot("Verify"), "autoVerify") << "the VERIFY after the reboot is still admitted";
        EXPECT_EQ(localRoot("LastBootUptime"), bootText(0));
        EXPECT_TRUE(verifyRuns().isEmpty());
    }
}

TEST_F(VerifyChecks, ABootTimeGoneBackwardsFailsTheRunAndReachesTheAppliance)
{
    // The stored boot lies an hour after the current one, far beyond the 120 seconds tolerated.
    setRoot("LastBootUptime", bootText(3600));
    // Counted before the run because the check is for a further read, whatever the setup had
    // already requested.
    const size_t applianceReads = hits("GET", kAppliance);
    auto verify = make();
    EXPECT_EQ(run(*verify), 81);
    EXPECT_EQ(localSettings("MessageID"), "RebootDetectionFailed");
    EXPECT_EQ(controllerSettings()["MessageID"], "RebootDetectionFailed");
    EXPECT_EQ(localSettings("RequestStatus"), "InstalledPendingReboot");
    EXPECT_GT(hits("GET", kAppliance), applianceReads) << "the appliance's copy synchronised";
    EXPECT_TRUE(verifyRuns().isEmpty());
}

TEST_F(VerifyChecks, MissingFilesFailTheActivation)
{
    struct Case
    {
        const char *what;
        std::function<void()> change;
        bool updateManagerRuns;
    };
    // Each change breaks one thing in a complete deployment. Without the staging directory the
    // check ends before the update manager is started; in the other cases its version query still
    // runs, even where a component or the inventory is what is missing.
    const Case cases[] = {
        {"staging directory deleted", [this] { staged->removeAll(); }, false},
        {"update-manager file missing", [this] { staged->remove("x64/nvoncfg"); }, true},
        {"component missing", [this] { staged->remove("nic.kpak"); }, true},
        {"no inventory",
         [this] {
             // Both copies have to go: the controller's is emptied and the local record is
             // deleted, so that neither can supply the component list.
             seed(kInventory, Json::Value(Json::objectValue));
             QFile::remove(recordPath(kSystemInventory));
         },
         true},
        {"version query failing", [this] { m_kol->setScenario(QJsonObject{{"versionOutput", "no version"}}); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Everything is rebuilt for each case, because the one before removed files, and its run
        // left noVerify and ActivateFailed in the records.
        stage(true);
        inventory(kComponents);
        setRoot("Verify", "autoVerify");
        setSettings("RequestStatus", "InstalledPendingReboot");
        m_kol->setScenario(QJsonObject());
        // Clears the calls recorded by earlier cases, as the last check of the loop asks whether
        // this case made any.
        QFile::remove(root.path() + "/kolcalls.log");
        c.change();
        EXPECT_EQ(verifyAfterReboot(), 76);
        EXPECT_EQ(console, QString());
        EXPECT_EQ(localSettings("RequestStatus"), "ActivateFailed");
        EXPECT_EQ(localSettings("MessageID"), "ActivationFailedDueToMissingFiles");
        EXPECT_EQ(controllerSettings()["RequestStatus"], "ActivateFailed");
        EXPECT_EQ(localRoot("Verify"), "noVerify");
        // The boot time is stored although the activation failed, so this reboot is used up.
        EXPECT_EQ(localRoot("LastBootUptime"), bootText(0));
        EXPECT_TRUE(verifyRuns().isEmpty());
        EXPECT_EQ(m_kol->records().isEmpty(), !c.updateManagerRuns) << "only the version query runs";
    }
    EXPECT_TRUE(logged(CLogger::Warn, "Activation failed due to missing KOL files\n"));
}

TEST_F(VerifyChecks, TheOwnComponentOfACompletedSelfUpdateNeedNotBeStaged)
{
    // vyn.kpak is the VYNCompName set by SetUp. It is listed in the inventory, but stage() put
    // only raid.kpak and nic.kpak into the staging directory.
    inventory(kComponents + QStringList{"vyn.kpak"});
    setRoot("SelfUpdateStatus", "completed");
    verifyRun(0);
    EXPECT_EQ(verifyAfterReboot(), 34);
    EXPECT_EQ(localSettings("RequestStatus"), "Activated");

    setRoot("Verify", "autoVerify");
    setRoot("SelfUpdateStatus", "None");
    // Without this the state would still be Activated, and VERIFY would return 34 without looking
    // at the staged files.
    setSettings("RequestStatus", "InstalledPendingReboot");
    inventory(kComponents + QStringList{"vyn.kpak"});
    EXPECT_EQ(verifyAfterReboot(), 76) << "outside a self update every component must be staged";
}

TEST_F(VerifyChecks, TheBrandedBuildActivatesWithoutItsOwnVerification)
{
    stage(false);
    EXPECT_EQ(verifyAfterReboot(), 34);
    EXPECT_EQ(console, "Verification successful\n");
    EXPECT_TRUE(verifyRuns().isEmpty());
    // Asks for the calls by program name, version query included, whereas verifyRuns() leaves out
    // those whose sole argument is -v. Together they show that no verification was started.
    EXPECT_EQ(m_kol->records("nvkol_bin_x64").size(), 1) << "the version query only";
    EXPECT_EQ(progressMessages(), QStringList{"VerifyStagedFiles"});
    const Json::Value stored = record(kSystemInventory);
    EXPECT_EQ(stored["NodeStatus"], "Success");
    // The map is keyed and sorted by file name, so the order of the components in the inventory
    // plays no part.
    EXPECT_EQ(deploymentResults(stored),
              (std::map<std::string, std::string>{{"nic.kpak", "Success"}, {"raid.kpak", "Success"}}));
    EXPECT_EQ(deploymentResults(service->resource(kInventory)), deploymentResults(stored));
    EXPECT_EQ(localSettings("RequestStatus"), "Activated");
    EXPECT_EQ(localSettings("MessageID"), "Success");
    EXPECT_EQ(localRoot("Verify"), "noVerify");
    EXPECT_EQ(localRoot("LastBootUptime"), bootText(0));
    EXPECT_TRUE(logged(CLogger::Info, "Required KOL files and components are present\n"));
}

TEST_F(VerifyChecks, AnActivatedStateThatCannotBeWrittenIsNoSuccess)
{
    for (bool debranded : {false, true}) {
        SCOPED_TRACE(debranded);
        // Both builds are tried because they reach the final write differently: the debranded one
        // runs its verification program first, the branded one does not.
        stage(debranded);
        verifyRun(0);
        refuseLocalWrites();
        const int result = verifyAfterReboot();
        // Clears the directory at the lock's path, so that the refusal does not outlast the run.
        QDir(root.path() + "/opt/vyn/vital/records.lock").removeRecursively();
        EXPECT_NE(result, 34);
        EXPECT_NE(result, 0);
        EXPECT_FALSE(console.contains("Verification successful")) << console.toStdString();
        EXPECT_EQ(localSettings("RequestStatus"), "InstalledPendingReboot");
    }
}

TEST_F(VerifyChecks, TheDebrandedBuildVerifiesTheInstalledVersions)
{
    verifyRun(0);
    EXPECT_EQ(verifyAfterReboot(), 34);
    EXPECT_EQ(console, "Verification successful\n");
    // An assertion that stops the test, since a verification that did not run exactly once would
    // make the later results say nothing about it.
    ASSERT_EQ(verifyRuns().size(), 1);
    EXPECT_EQ(progressMessages(), (QStringList{"VerifyStagedFiles", "LaunchKOLVerify"}));
    EXPECT_EQ(deploymentResults(record(kSystemInventory)),
              (std::map<std::string, std::string>{{"nic.kpak", "Success"}, {"raid.kpak", "Success"}}));
    EXPECT_EQ(localSettings("RequestStatus"), "Activated");
    EXPECT_EQ(controllerSettings()["MessageID"], "Success");
}

TEST_F(VerifyChecks, VersionsNotInEffectFailTheActivationWithTheirNames)
{
    struct Case
    {
        int exit;
        QStringList pending;
        std::string detail;
    };
    // Either sign is enough to fail: exit code 0 with components still pending, or exit code 255
    // with none named. The first gives the detail "raid.kpak,nic.kpak" in the order reported; the
    // second still carries one argument, an empty one.
    const Case cases[] = {{0, kComponents, "raid.kpak,nic.kpak"}, {255, {}, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exit);
        setRoot("Verify", "autoVerify");
        setSettings("RequestStatus", "InstalledPendingReboot");
        inventory(kComponents);
        verifyRun(c.exit, c.pending);
        EXPECT_EQ(verifyAfterReboot(), 74);
        EXPECT_EQ(console, "Verification failed\n");
        EXPECT_EQ(localSettings("RequestStatus"), "ActivateFailed");
        EXPECT_EQ(localSettings("MessageID"), "ActivationFailed");
        const Json::Value detail = detailMessage();
        ASSERT_FALSE(detail.isNull()) << record(kVYNSettingsData).toStyledString();
        EXPECT_EQ(detail["MessageArgs"].size(), 1u);
        EXPECT_EQ(detail["MessageArgs"][0].asString(), c.detail);
        // The deployment result stays as the deployment left it; a failed verification does not
        // turn it into a failure or a success.
        EXPECT_EQ(deploymentResults(record(kSystemInventory))["raid.kpak"], "SuccessRebootRequired");
        EXPECT_EQ(localRoot("Verify"), "noVerify");
    }
    EXPECT_TRUE(logged(CLogger::Warn, "Activation failed because some installed component versions have not been "
                                      "effected \n"));
}

TEST_F(VerifyChecks, AnInventoryUnreadableAfterTheVerificationOnlyCostsItsUpdate)
{
    verifyRun(0, {}, QJsonObject{{"removes", "/opt/vyn/vital/CSystemInventory.json"}});
    EXPECT_EQ(verifyAfterReboot(), 34);
    EXPECT_EQ(console, "Failed to update activation results\nVerification successful\n");
    EXPECT_TRUE(logged(CLogger::Error, "Failed to read the System Inventory name space\n"));
    EXPECT_EQ(localSettings("RequestStatus"), "Activated");
    // The controller's inventory keeps the old result as well, while the request state moves on to
    // Activated.
    EXPECT_EQ(deploymentResults(service->resource(kInventory))["raid.kpak"], "SuccessRebootRequired");
}

} // namespace
