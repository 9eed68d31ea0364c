// REGISTER against the simulator on the test clock: the gate, the mode, the service's state, the
// deploy step's flags; the lines, the calls with the install wait, the result and the staging folder.
#include "registercommandexecutor_itest_support.h"

#include "config/registercommandexecutor.h"

using namespace registertest;

namespace {

// Handed to the executor as the program to install, so it comes back in the recorded "install
// /opt/vyn/bin/vyn" call.
const QString kProgram = QStringLiteral("/opt/vyn/bin/vyn");
// These two are audit record texts; the console shows different wording, such as "Registration
// successful".
const QString kSuccess = QStringLiteral("VYN service is registered successfully");
const QString kFailure = QStringLiteral("VYN service registration failed");

class Register : public RegisterTest
{
protected:
    // The rows fill this by position and leave the tail at its defaults, so the order of the
    // members matters: in {"autodeploy", "Idle", false, 11, false, false, 5} the 5 is the install
    // result. A member inserted in the middle would silently shift the values of those rows.
    struct CSetup
    {
        const char *mode = "autodeploy";
        const char *state = "Idle";
        bool selfUpdate = false;
        // The default counts as installed: the row that gives only "AUTOSTAGE" expects "already
        // registered". Rows that write 10 expect the same, and rows that write 11 expect an
        // install.
        int serviceState = CNVToolsServiceManager::NotRunning;
        bool force = false;
        bool noStart = false;
        int installResult = 0;
        int startResult = 0;
    };

    // Runs REGISTER once from a known start. Tests call it repeatedly on one fixture, so whatever
    // an earlier run left in the call list, the clock or the staging folder has to go first.
    int registerWith(const CSetup &setup)
    {
        calls.clear();
        // Must be cleared together with the calls: callsWithWaits() pairs the n-th "sleep" entry
        // with the n-th recorded pause, and clearing just one of the two would pair them wrongly
        // or run past the end.
        clock.sleeps.clear();
        setLocal(kVYNData, "Mode", setup.mode);
        setLocal(kVYNData, "IsSelfUpdate", setup.selfUpdate);
        setStatus(setup.state);
        // With the folder gone beforehand, finding it afterwards proves that this run created it.
        QDir(stagingFolder()).removeRecursively();
        auto serviceManager = manager(setup.serviceState);
        serviceManager->installResult = setup.installResult;
        auto start = QSharedPointer<CRecordingStart>::create(calls);
        start->result = setup.startResult;
        // The two leading flags stay false so that the console lines can be checked; the last test
        // of the file sets them one at a time.
        CRegisterCommandExecutor executor(false, false, serviceManager, start, kProgram, metadata.get(), setup.force,
                                          setup.noStart);
        // Taken right before the run, so that newAuditRecords() returns only what this run added.
        records = audit.texts().size();
        return run(executor);
    }
    QString stagingFolder() const { return root.path() + QStringLiteral("/opt/vyn/tmp/stagingdirectory"); }
    QStringList newAuditRecords() const { return audit.texts().mid(records); }

    int records = 0;
};

// "wait 5000" is no call of the service manager but the sum of the clock's pauses between install
// and start, so the wait may be cut into slices of any size without breaking the tests.
const Calls kInstallAndStart = {"state", "install /opt/vyn/bin/vyn", "wait 5000", "start"};

// On demand, REGISTER succeeds without touching the service at all; an automatic mode or the force
// flag makes it ask for the state and install if needed. The result is that of the step that
// failed, and either outcome leaves exactly one audit record.
TEST_F(Register, TheModeAndTheServicesStateDecideWhatIsDone)
{
    const QString registered = QStringLiteral("Registration successful");
    const QString already = QStringLiteral("Service already registered");
    const QString failed = QStringLiteral("Registration failed");
    struct CRow
    {
        const char *what;
        CSetup setup;
        QStringList shown;
        Calls calls;
        int result;
    };
    // An installed service is still started, even when it is already running, and that start's
    // result 1 becomes REGISTER's own. After an install that fails with 5 the 5000 ms wait still
    // takes place, but no start follows. Force brings an on-demand run to the service, and
    // no-start then drops only the last call.
    const CRow rows[] = {
        {"on demand", {"ondemand"}, {registered}, {}, 0},
        {"another mode that is not automatic", {"manual"}, {registered}, {}, 0},
        {"automatic, not installed", {"AutoDeploy", "Idle", false, CNVToolsServiceManager::FilesMissing},
         {registered}, kInstallAndStart, 0},
        {"automatic in any case, installed", {"AUTOSTAGE"}, {already, registered}, {"state", "start"}, 0},
        {"running: START decides", {"autodeploy", "Idle", false, CNVToolsServiceManager::Running, false, false, 0, 1},
         {already, failed}, {"state", "start"}, 1},
        {"a start still pending counts as not installed",
         {"autodeploy", "Idle", false, CNVToolsServiceManager::StartPending}, {registered}, kInstallAndStart, 0},
        {"the deploy step on an installed service", {"ondemand", "Idle", false, 10, true, true}, {already, registered},
         {"state"}, 0},
        {"the deploy step on a missing service", {"ondemand", "Idle", false, 11, true, true}, {registered},
         {"state", "install /opt/vyn/bin/vyn", "wait 5000"}, 0},
        {"force without no-start", {"ondemand", "Idle", false, 10, true, false}, {already, registered},
         {"state", "start"}, 0},
        {"the install fails", {"autodeploy", "Idle", false, 11, false, false, 5}, {failed},
         {"state", "install /opt/vyn/bin/vyn", "wait 5000"}, 5},
        {"the start fails", {"autodeploy", "Idle", false, 11, false, false, 0, 1}, {failed}, kInstallAndStart, 1},
    };
    for (const CRow &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(registerWith(row.setup), row.result);
        EXPECT_EQ(shown(), row.shown);
        EXPECT_EQ(callsWithWaits(), row.calls);
        EXPECT_EQ(newAuditRecords(), QStringList{row.result == 0 ? kSuccess : kFailure});
        EXPECT_TRUE(QFileInfo(stagingFolder()).isDir()) << "whatever the result";
    }
    // Looked for once after the loop, because the log keeps the lines of all rows: the 5 comes
    // from the row with the failing install, the 1 from the rows whose start fails.
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Tesk Accessibility = 1")));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("installService status is = 5")));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("start command retCode is = 1")));
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Registration failed")));
}

// Staging, Installing and Activating block the command, and force does not lift that for
// Activating. A self-update passes while installing, since there the flag belongs to the request
// in progress. Pending, the finished states and an empty state pass.
TEST_F(Register, TheGateRefusesARequestInProgressButPending)
{
    struct CRow
    {
        const char *state;
        bool selfUpdate;
        bool force;
        bool allowed;
    };
    const CRow rows[] = {
        {"Staging", false, false, false},   {"Installing", false, false, false}, {"Activating", false, false, false},
        {"Activating", false, true, false}, {"Pending", false, false, true},     {"installing", true, false, true},
        {"Staged", false, false, true},     {"InstallFailed", false, false, true}, {"Idle", false, false, true},
        {"", false, false, true},           {"InstalledPendingReboot", false, true, true},
    };
    for (const CRow &row : rows) {
        SCOPED_TRACE(std::string(row.state) + (row.selfUpdate ? " self-update" : "") + (row.force ? " force" : ""));
        CSetup setup;
        setup.state = row.state;
        setup.selfUpdate = row.selfUpdate;
        setup.force = row.force;
        // Force and no-start go together here, which is the combination of the deploy step.
        setup.noStart = row.force;
        const int result = registerWith(setup);
        if (row.allowed) {
            EXPECT_EQ(result, 0);
            // The default mode is automatic, so a run that gets past the gate asks at least for
            // the service's state; an empty list would mean that it stopped early.
            EXPECT_FALSE(calls.empty());
            continue;
        }
        // A refusal returns 15 and shows one line naming the state. It must leave no other trace:
        // no service call, no audit record and no staging folder.
        EXPECT_EQ(result, 15);
        EXPECT_EQ(shown(), QStringList{QStringLiteral("Current deploy status is %1. Register command is not allowed")
                                           .arg(QLatin1String(row.state))});
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(newAuditRecords().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(stagingFolder()));
    }
}

TEST_F(Register, AnUnreachableControllerPassesTheGateAndTheServiceIsInstalledAndStarted)
{
    useOldController();
    CSetup setup;
    // Both values would change the outcome if they counted: "Staging" would be refused with 15,
    // and "ondemand" would leave the service alone. The full install and start therefore show that
    // neither was used.
    setup.mode = "ondemand";
    setup.state = "Staging";
    setup.serviceState = CNVToolsServiceManager::FilesMissing;
    EXPECT_EQ(registerWith(setup), 0);
    EXPECT_EQ(callsWithWaits(), kInstallAndStart) << "the mode is not read";
    EXPECT_EQ(shown(), QStringList{QStringLiteral("Registration successful")});
    // Differs from a run with a reachable controller, which creates the folder whatever the
    // result.
    EXPECT_FALSE(QFileInfo::exists(stagingFolder()));
    EXPECT_TRUE(logged(CLogger::Info, QStringLiteral("Tesk Accessibility = 0")));
}

TEST_F(Register, NothingIsShownWhenRunSilentOrByTheService)
{
    // Exactly one of the two flags is set in each round, so each has to silence the console by
    // itself.
    for (const bool service : {false, true}) {
        CRegisterCommandExecutor executor(service, !service, manager(10), QSharedPointer<CRecordingStart>::create(calls),
                                          kProgram, metadata.get(), false, false);
        EXPECT_EQ(run(executor), 0);
        EXPECT_EQ(console, QString());
    }
}

} // namespace
