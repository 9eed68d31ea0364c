// VERIFY against the simulator: its admission, and the ways the request state, the mode, the service
// state and the flags choose, with the verify marker, the component name and the log collection.
#include "verifycommandexecutor_itest_support.h"

#include "global/runlock.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using namespace verifytest;

// These tests set the marker, the request state, the mode, the service state and the two flags of
// make(), and follow which way the executor takes. Admission comes first and can end the run with
// 15. After it, an Activated state leads straight to the service removal, force skips the checks,
// a deploy step skips the wait for a reboot, and the remaining runs need a detected reboot. The
// members that a run leaves changed or untouched show which way it went.
class VerifyWays : public VerifyTest
{
};

// The run lock's flock taken on a descriptor of its own, as another process holds it.
class CRunLockHolder
{
public:
    // With hold false nothing is opened and the object does nothing, which lets the table below
    // create one in every case.
    explicit CRunLockHolder(bool hold)
    {
        if (!hold)
            return;
        // A flock belongs to the open file description, so this separate open() conflicts with the
        // executor's own even inside one process. O_CREAT covers a lock file that does not exist
        // yet, and O_CLOEXEC keeps child processes from inheriting the descriptor and holding the
        // lock longer.
        m_fd = ::open(QFile::encodeName(CRunLock::lockFilePath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // LOCK_NB makes a lock that is already taken fail here at once instead of hanging the
        // test. A failed open() shows up here too, as flock() rejects -1.
        EXPECT_EQ(::flock(m_fd, LOCK_EX | LOCK_NB), 0);
    }
    // Closing the only descriptor releases the lock, so the next case starts without it.
    ~CRunLockHolder()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time, perhaps after its number had been
    // given to another file.
    CRunLockHolder(const CRunLockHolder &) = delete;
    CRunLockHolder &operator=(const CRunLockHolder &) = delete;

private:
    int m_fd = -1;
};

TEST_F(VerifyWays, AdmissionByMarkerAndRequestState)
{
    struct Case
    {
        const char *verify;
        const char *state;
        const char *message; // nullptr: admitted
        bool runElsewhere = false; // another process holds the run lock
    };
    // Marker and state are compared without regard to case, as NOVERIFY and installedpendingreboot
    // show. The two "Verifying" rows differ only in the run lock: held elsewhere it means a
    // verification in progress, free it means one that died.
    const Case cases[] = {
        {"noVerify", "InstalledPendingReboot", "Verify command is not allowed as verification is already performed"},
        {"NOVERIFY", "InstalledPendingReboot", "Verify command is not allowed as verification is already performed"},
        {"Verifying", "InstalledPendingReboot", "Verify command is not allowed when verification is in progress", true},
        // Left by a verification that was killed: verified again.
        {"Verifying", "InstalledPendingReboot", nullptr},
        {"autoVerify", "Staged", "Current deploy status is Staged. Verify command is not allowed"},
        {"autoVerify", "Idle", "Current deploy status is Idle. Verify command is not allowed"},
        {"autoVerify", "installedpendingreboot", nullptr},
        {"noAutoVerify", "ACTIVATING", nullptr},
        {"autoVerify", "activated", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.verify << " " << c.state);
        setSettings("RequestStatus", c.state);
        // The marker comes from the controller, which the admission reads into the records first.
        Json::Value controllerRoot = rootMembers;
        // Only the controller's copy gets the marker of the case, so finding it in the local
        // record afterwards proves that the admission fetched it.
        controllerRoot["Verify"] = c.verify;
        seed(kRoot, controllerRoot);
        auto verify = make();
        const int requestsBefore = int(total());
        // Lives until the end of this pass and so covers the admission below.
        const CRunLockHolder elsewhere(c.runElsewhere);
        bool allowed = false;
        // The admission is called inside run() so that its console output is captured; the answer
        // itself leaves through allowed, and the 0 or 1 returned is not used.
        run([&] { return (allowed = verify->isCommandAllowed()) ? 0 : 1; });
        EXPECT_EQ(allowed, c.message == nullptr);
        EXPECT_EQ(console, c.message ? QString(c.message) + "\n" : QString());
        EXPECT_EQ(localRoot("Verify"), c.verify) << "the records refreshed from the controller";
        EXPECT_GT(int(total()), requestsBefore);
        EXPECT_TRUE(logged(CLogger::Info, QString("auto verify value is : %1 \n").arg(c.verify)));
    }
    EXPECT_TRUE(logged(CLogger::Warn, "The verification before this one did not finish; verifying again"));
    // Now a whole run instead of the admission alone. The state still has the lower-case spelling
    // of the last case, which would show any rewriting, and VYNCompName is not cleared as it is by
    // an admitted verification.
    setRoot("Verify", "noVerify");
    auto refused = make();
    EXPECT_EQ(run(*refused), 15);
    EXPECT_EQ(localSettings("RequestStatus"), "activated") << "a refused run changes nothing";
    EXPECT_EQ(localRoot("VYNCompName"), "vyn.kpak");
}

TEST_F(VerifyWays, ActivatedOnlyRemovesTheOnDemandService)
{
    struct Case
    {
        const char *mode;
        int serviceState;
        int stepResult;
        bool removed;
        int result;
    };
    // Removal needs the on-demand mode and a service that is Running or NotRunning; FilesMissing,
    // StopPending or another mode leave the step out. When it runs, its result becomes the exit
    // code, so a step result of 3 gives 3; when it does not, the run returns 34.
    const Case cases[] = {
        {"OnDemand", CNVToolsServiceManager::Running, 3, true, 3},
        {"ondemand", CNVToolsServiceManager::NotRunning, 0, true, 0},
        {"OnDemand", CNVToolsServiceManager::FilesMissing, 3, false, 34},
        {"OnDemand", CNVToolsServiceManager::StopPending, 3, false, 34},
        {"AutoDeploy", CNVToolsServiceManager::Running, 3, false, 34},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.serviceState);
        setRoot("Mode", c.mode);
        setSettings("RequestStatus", "Activated");
        // Replaces the service manager, so it has to come before make(), which passes the current
        // one to the executor.
        serviceState(c.serviceState);
        // The same step object serves all cases, so its counter starts again from zero.
        deregister->runs = 0;
        deregister->result = c.stepResult;
        auto verify = make();
        EXPECT_EQ(run(*verify), c.result);
        EXPECT_EQ(deregister->runs, c.removed ? 1 : 0);
        EXPECT_EQ(console,
                  c.removed ? QString("Stopping and deregistering the service used for autoverification\n") : QString());
        // This way leaves the marker and the component name alone, unlike a verification that was
        // carried out.
        EXPECT_EQ(localRoot("Verify"), "autoVerify");
        EXPECT_EQ(localRoot("VYNCompName"), "vyn.kpak");
        EXPECT_EQ(localSettings("RequestStatus"), "Activated");
    }
    EXPECT_TRUE(gatherlogsRuns().isEmpty());
    EXPECT_TRUE(verifyRuns().isEmpty());
}

// A verification killed after it wrote "Activated" and before its last steps leaves its marker; the
// next one verifies again and finishes what the killed run left, where it took "Activated" for done.
TEST_F(VerifyWays, AnActivationAKilledVerificationLeftUnfinishedIsVerifiedAgain)
{
    verifyRun(0);
    setSettings("RequestStatus", "Activated");
    // Starts from a value other than the expected one, so that the later check proves that this
    // run wrote it.
    setSettings("InstallOrStageOccurredViaMode", "None");
    // Written to the controller alone; the admission brings it into the local record. With
    // autoVerify there instead, the Activated state would have ended the run without a
    // verification.
    Json::Value killedRoot = rootMembers;
    killedRoot["Verify"] = "verifying";
    seed(kRoot, killedRoot);
    auto verify = make();
    EXPECT_EQ(run(*verify), 34);
    EXPECT_EQ(console, "Verification successful\n");
    EXPECT_EQ(verifyRuns().size(), 1);
    EXPECT_EQ(deploymentResults(record(kSystemInventory)),
              (std::map<std::string, std::string>{{"nic.kpak", "Success"}, {"raid.kpak", "Success"}}));
    EXPECT_EQ(localSettings("RequestStatus"), "Activated");
    EXPECT_EQ(localSettings("InstallOrStageOccurredViaMode"), "DeployedInOnDemandMode");
    EXPECT_EQ(localRoot("Verify"), "noVerify");
    EXPECT_EQ(controllerRoot()["Verify"], "noVerify");
    EXPECT_EQ(localRoot("VYNCompName"), "");
    EXPECT_EQ(localRoot("LastBootUptime"), bootText(0));
    EXPECT_TRUE(logged(CLogger::Warn, "The verification before this one did not finish; verifying again"));
}

TEST_F(VerifyWays, ForcedVerificationActivatesWithoutAnyCheck)
{
    // No staged file is left, so a check of them would end in 76; reaching 34 shows that it was
    // passed over.
    staged->removeAll();
    setRoot("Mode", "OnDemand");
    serviceState(CNVToolsServiceManager::Running);
    // A failing step does not count here: the run still returns 34, whereas for a request already
    // Activated the step's result would be the exit code.
    deregister->result = 7;
    for (bool deployStep : {false, true}) {
        SCOPED_TRACE(deployStep);
        setRoot("Verify", "autoVerify");
        setSettings("RequestStatus", "InstalledPendingReboot");
        auto verify = make(deployStep, true);
        // Taken after make(), so the comparison covers the queries of the run alone.
        const int uptimeQueries = int(fakes->calls("esxcli").count(kUptimeQuery));
        EXPECT_EQ(run(*verify), 34);
        EXPECT_EQ(console, "Stopping and deregistering the service used for autoverification\n"
                           "Force Verification successful\n");
        EXPECT_EQ(localSettings("RequestStatus"), "Activated");
        EXPECT_EQ(localSettings("MessageID"), "Success");
        EXPECT_EQ(controllerSettings()["RequestStatus"], "Activated");
        EXPECT_EQ(localRoot("Verify"), "noVerify");
        EXPECT_EQ(localRoot("LastBootUptime"), bootText(-3600)) << "no boot time read";
        EXPECT_EQ(int(fakes->calls("esxcli").count(kUptimeQuery)), uptimeQueries);
        EXPECT_EQ(localRoot("VYNCompName"), "");
    }
    // One removal for each of the two passes, whether or not the executor is a deploy step.
    EXPECT_EQ(deregister->runs, 2);
    EXPECT_TRUE(logged(CLogger::Info, "successfully set verify field to verifying"));
    EXPECT_TRUE(logged(CLogger::Info, "Verifying before moving the state to activated"));
    EXPECT_FALSE(logged(CLogger::Info, "In else case of m_forceflag"));
    EXPECT_TRUE(m_kol->records().isEmpty());
}

TEST_F(VerifyWays, AForcedStateThatCannotBeWrittenFails)
{
    // Neither the marker nor the state can be stored. The run does not stop at the first failed
    // write but still tries to set noverify, as both log lines show, and then returns 74 without
    // the success text.
    refuseLocalWrites();
    auto verify = make(false, true);
    EXPECT_EQ(run(*verify), 74);
    EXPECT_EQ(console, QString());
    EXPECT_TRUE(logged(CLogger::Info, "Failed to set verify field to verifying"));
    EXPECT_TRUE(logged(CLogger::Info, "Failed to set verify field to noverify\n"));
}

TEST_F(VerifyWays, AsADeployStepTheActivationCheckRunsAtOnceWithTheBootTimeRead)
{
    // The branded build needs no verification program, so the outcome rests on the staged files
    // and the inventory alone.
    stage(false);
    for (bool readable : {true, false}) {
        SCOPED_TRACE(readable);
        setRoot("Verify", "autoVerify");
        // Set again in each pass, because the readable one replaces it with the current boot time.
        // In the second pass "None" must survive, as there is no time to store.
        setRoot("LastBootUptime", "None");
        setSettings("RequestStatus", "InstalledPendingReboot");
        inventory(kComponents);
        // The readable pass comes first and uses the answer from SetUp; from here on the query
        // fails.
        if (!readable)
            uptimeUnreadable();
        auto verify = make(true, false);
        EXPECT_EQ(run(*verify), 34);
        EXPECT_EQ(console, "Verification successful\n");
        EXPECT_EQ(localRoot("Verify"), "noVerify");
        EXPECT_EQ(localRoot("LastBootUptime"), readable ? bootText(0) : "None");
    }
    EXPECT_TRUE(logged(CLogger::Info, "Verifying before moving the state to activated"));
    EXPECT_FALSE(logged(CLogger::Info, "In else case of m_forceflag"));
}

TEST_F(VerifyWays, WithoutARebootTheStateAndTheMarkerStay)
{
    setRoot("LastBootUptime", bootText(0));
    // Not the default autoVerify, so that the check below can tell the marker being restored to
    // its earlier value from its being set to a fixed one.
    setRoot("Verify", "noAutoVerify");
    setSettings("SaveLogs", true);
    auto verify = make();
    EXPECT_EQ(run(*verify), 81);
    EXPECT_EQ(console, "Requires reboot to activate some of the components. Use -activate command to reboot\n");
    EXPECT_EQ(localSettings("RequestStatus"), "InstalledPendingReboot");
    EXPECT_EQ(localRoot("Verify"), "noAutoVerify");
    EXPECT_EQ(localRoot("LastBootUptime"), bootText(0));
    EXPECT_TRUE(logged(CLogger::Info, "Could not detect reboot\n"));
    EXPECT_TRUE(logged(CLogger::Info, "successfully reset the verify field to noAutoVerify"));
    EXPECT_TRUE(verifyRuns().isEmpty());
    ASSERT_EQ(gatherlogsRuns().size(), 1) << "logs are collected on every way of the verification";
    // SetUp staged the debranded build, yet the script gets no arguments on this way, where the
    // verification program did not run.
    EXPECT_EQ(gatherlogsRuns()[0].value("args").toArray(), QJsonArray()) << "no debug log directory";
    EXPECT_EQ(localRoot("VYNCompName"), "");

    // A new executor with new metadata, as a later call would have; the restored marker and the
    // unchanged state let it in.
    auto again = make();
    bool allowed = false;
    run([&] { return (allowed = again->isCommandAllowed()) ? 0 : 1; });
    EXPECT_TRUE(allowed) << "a later VERIFY is admitted again";
}

TEST_F(VerifyWays, LogsAreCollectedWithThePrefixAndTheDebugDirectoryOfTheDebrandedBuild)
{
    setSettings("SaveLogs", true);
    for (bool debranded : {true, false}) {
        SCOPED_TRACE(debranded);
        stage(debranded);
        setRoot("Verify", "autoVerify");
        setSettings("RequestStatus", "InstalledPendingReboot");
        inventory(kComponents);
        verifyRun(0);
        // The recorded calls add up over both passes, so the new one is found by counting from
        // here.
        const int before = gatherlogsRuns().size();
        auto verify = make();
        EXPECT_EQ(run(*verify), 34);
        ASSERT_EQ(gatherlogsRuns().size(), before + 1);
        const QJsonArray args = gatherlogsRuns().last().value("args").toArray();
        // Two arguments are the option and its directory; the branded build passes neither.
        EXPECT_EQ(args.size(), debranded ? 2 : 0);
        EXPECT_EQ(args.contains("--debuglogdir"), debranded);
        const QDir kept(CGlobal::logDirectory().filePath("logs"));
        EXPECT_EQ(kept.entryList({"Verify_KOL_VYN_Logs_*"}, QDir::Files).size(), 1) << kept.path().toStdString();
        // Removes the collected file, otherwise the second pass could find two where exactly one
        // is expected.
        QDir(kept).removeRecursively();
        EXPECT_EQ(localRoot("VYNCompName"), "");
    }
}

} // namespace
