// SET's preconditions over the stored state, requestor, task queue and self-update flag, and its
// table of mode transitions.
#include "commandexecutor_set_itest_support.h"

using namespace settest;

namespace {

// Sets up a stored situation row by row and asks the SET executor for its verdict, through
// checkPrecondition for a keyword with its value and through checkModeTransition for a new mode.
// The verdict is compared with the table, and so are the console lines, since some refusals are
// silent by design of the rows. One test uses a whole run instead, because there the order of the
// keywords decides the outcome. Two more pin down the log level of the refusals.
const char kAdmin[] = "OS Administrator";
// The %1 is replaced by the stored state in its stored spelling, so "ACTIVATING" appears in
// capitals.
const char kStagingRefused[] =
    "Failed to set StagingDirectory: Current deploy status is %1. Staging directory cannot be changed in this state.";
// Has no placeholder and is compared as it stands.
const char kQueueRefused[] = "Set baselineuri can be set only when Tesk task queue is empty";
const char kMexarRefused[] = "Failed to set Baseline URI: Server is under Mexar control, Baseline URI cannot be "
                             "changed. Contact your Mexar administrator to change baseline";
const char kQueuedStateRefused[] = "Setting enable Tesk queued update flag is not allowed in state %1";
// Here %1 stands for the requestor and not for the state; the test tells the two apart by the
// words "under %1".
const char kQueuedControlRefused[] = "Setting enable Tesk queued update flag is not allowed when system is under %1 "
                                     "control. Contact your Mexar administrator to change the flag";
const char kUri[] = "https://repo/k.iso";

// One question to checkPrecondition together with the situation it is asked in.
struct CPreconditionRow
{
    // The keyword constant. One row uses 0 and is refused even after the self-update flag.
    int index;
    const char *value;
    const char *state;
    const char *requestor;
    // Whether the task queue has members. That blocks a real baseline URI, but not the value
    // "None".
    bool queueMembers;
    // Whether the same executor has already run with the self-update flag. This opens keywords
    // such as RequestStatus, and lets a baseline URI through under the NVMexar requestor.
    bool selfUpdateSeen;
    bool allowed;
    const char *refusal; // the console line, with %1 the state or requestor; empty: silent
};

// Neighbouring rows mostly differ in one condition, which shows what decides. ForceOptions, for
// example, pass in Installing and fail in "staging", whereas the staging directory fails in both.
// User name, password and SaveLogs pass even in Staging.
const CPreconditionRow kRows[] = {
    {KeywordStagingDirectory, "/opt/new", "Pending", kAdmin, false, false, true, ""},
    {KeywordStagingDirectory, "/opt/new", "staged", kAdmin, false, false, true, ""},
    {KeywordStagingDirectory, "/opt/new", "Idle", kAdmin, false, false, true, ""},
    {KeywordStagingDirectory, "/opt/new", "InstallFailed", kAdmin, false, false, true, ""},
    {KeywordStagingDirectory, "/opt/new", "Staging", kAdmin, false, false, false, kStagingRefused},
    {KeywordStagingDirectory, "/opt/new", "Installing", kAdmin, false, false, false, kStagingRefused},
    {KeywordStagingDirectory, "/opt/new", "ACTIVATING", kAdmin, false, false, false, kStagingRefused},
    {KeywordForce, "ALL", "Staged", kAdmin, false, false, true, ""},
    {KeywordForce, "ALL", "Installing", kAdmin, false, false, true, ""},
    {KeywordForce, "ALL", "staging", kAdmin, false, false, false,
     "Failed to set ForceOptions: ForceOptions cannot be set in the %1 state"},
    {KeywordOptionalComponents, "SNMP", "Pending", kAdmin, false, false, true, ""},
    {KeywordOptionalComponents, "SNMP", "Staging", kAdmin, false, false, false,
     "Failed to set OptionalComponents: OptionalComponents cannot be set in the %1 state"},
    {KeywordStageRetryCount, "3", "Installing", kAdmin, false, false, true, ""},
    {KeywordStageRetryCount, "3", "Staging", kAdmin, false, false, false, ""},
    {KeywordBaselineUri, "None", "Idle", kAdmin, true, false, true, ""},
    {KeywordBaselineUri, kUri, "Idle", kAdmin, true, false, false, kQueueRefused},
    {KeywordBaselineUri, kUri, "Idle", kAdmin, false, false, true, ""},
    {KeywordBaselineUri, "None", "Staging", kAdmin, false, false, false,
     "Failed to set Baseline URI: Baseline URI cannot be set in the %1 state"},
    {KeywordBaselineUri, kUri, "Idle", "NVMexar", false, false, false, kMexarRefused},
    {KeywordBaselineUri, kUri, "Idle", "NVMexar", false, true, true, ""},
    {KeywordBaselineUri, kUri, "Idle", "tesk relaykit", false, false, true, ""},
    {KeywordEnableTeskQueuedUpdates, "true", "Idle", kAdmin, false, false, true, ""},
    {KeywordEnableTeskQueuedUpdates, "true", "Staged", kAdmin, false, false, true, ""},
    {KeywordEnableTeskQueuedUpdates, "true", "Pending", kAdmin, false, false, false, kQueuedStateRefused},
    {KeywordEnableTeskQueuedUpdates, "true", "Idle", "Tesk Relaykit", false, false, false, kQueuedStateRefused},
    {KeywordEnableTeskQueuedUpdates, "true", "Idle", "NVL Mexar", false, false, false, kQueuedControlRefused},
    {KeywordRequestStatus, "Idle", "Idle", kAdmin, false, false, false, ""},
    {KeywordRequestStatus, "Idle", "Idle", kAdmin, false, true, true, ""},
    {KeywordVerify, "true", "Idle", kAdmin, false, false, false, ""},
    {KeywordIsSelfUpdate, "false", "Idle", kAdmin, false, false, false, ""},
    {KeywordIsSelfUpdate, "false", "Idle", kAdmin, false, true, true, ""},
    {KeywordInstallStageOccurredMode, "DeployedInOnDemandMode", "Idle", kAdmin, false, false, true, ""},
    {KeywordInstallStageOccurredMode, "DeployedInOnDemandMode", "Installing", kAdmin, false, false, false, ""},
    {KeywordTeskCertificate, "cert", "Idle", kAdmin, false, true, false, ""},
    {0, "x", "Idle", kAdmin, false, true, false, ""},
    {KeywordTeskUserName, "admin", "Staging", kAdmin, false, false, true, ""},
    {KeywordTeskPassword, "secret", "Staging", kAdmin, false, false, true, ""},
    {KeywordSaveLogs, "true", "Staging", "NVMexar", true, false, true, ""},
};

class SetPreconditions : public SetTest
{
};

// Stores the situation, makes the executor and compares verdict and console output for each row of
// the table.
TEST_F(SetPreconditions, EachKeywordByStateRequestorQueueAndSelfUpdate)
{
    for (const CPreconditionRow &row : kRows) {
        const QString label = QStringLiteral("%1=%2 in %3 by %4").arg(row.index).arg(row.value, row.state, row.requestor);
        storeState(row.state);
        storeRequestor(row.requestor);
        queueMembers(row.queueMembers);
        CSetCommandExecutor &set = make();
        // The flag is remembered by the executor that ran it, so the check below must use this
        // same object. The upper-case "TRUE" counts as true, and the output of this run is
        // dropped.
        if (row.selfUpdateSeen) {
            set.setParameterList(parameterList({{KeywordIsSelfUpdate, QStringLiteral("TRUE")}}));
            standardOutputOf([&] { set.execute(); });
        }
        // Starts as the opposite of the expected verdict, so a row cannot pass unless the call
        // assigned the value.
        bool allowed = !row.allowed;
        const QStringList lines = shownBy([&] { allowed = set.checkPrecondition(row.index, QLatin1String(row.value)); });
        EXPECT_EQ(allowed, row.allowed) << qPrintable(label);
        const QString refusal = QString::fromLatin1(row.refusal);
        // Chooses what fills the placeholder. For "NVL Mexar" in Idle the line reads "under NVL
        // Mexar control", while for "Tesk Relaykit" in Idle it ends in "in state Idle".
        const QString named = refusal.contains(QLatin1String("under %1")) ? QLatin1String(row.requestor)
                                                                          : QLatin1String(row.state);
        // Texts without %1 skip arg(), which would otherwise print a Qt warning about the missing
        // placeholder.
        const QString expected = refusal.contains(QLatin1String("%1")) ? refusal.arg(named) : refusal;
        // An empty refusal requires silence, even where the verdict is false, as for
        // StageRetryCount in Staging.
        EXPECT_EQ(lines, refusal.isEmpty() ? QStringList() : QStringList{expected}) << qPrintable(label);
    }
}

// In Staging both keywords are refused, but at different levels: ForceOptions as an error, the
// occurred mode as one information line.
TEST_F(SetPreconditions, RefusalsAreLoggedAsErrorsAndTheOccurredModeOnlyAsInformation)
{
    storeState("Staging");
    CSetCommandExecutor &set = make();
    shownBy([&] {
        set.checkPrecondition(KeywordForce, QStringLiteral("ALL"));
        set.checkPrecondition(KeywordInstallStageOccurredMode, QStringLiteral("x"));
    });
    EXPECT_TRUE(logged(CLogger::Error, QStringLiteral("Failed to set ForceOptions: ForceOptions cannot be set in the "
                                                      "Staging state")));
    EXPECT_EQ(infoLines(QStringLiteral("Failed to set StageDeployOccuredViaMode")), 1);
}

// RequestStatus stands before the flag and is refused, while BaselineVersion stands after it and
// is stored. The refusal does not stop the run, it only turns the result into 15.
TEST_F(SetPreconditions, AnInternalKeywordPassesOnlyAfterTheSelfUpdateFlagOfTheSameRun)
{
    EXPECT_EQ(run({{KeywordRequestStatus, QStringLiteral("Staged")}, {KeywordIsSelfUpdate, QStringLiteral("true")},
                   {KeywordBaselineVersion, QStringLiteral("2.1")}}),
              15)
        << "the refusal tells";
    EXPECT_EQ(record(kVYNSettingsData)["RequestStatus"], "Idle") << "refused before the flag";
    EXPECT_EQ(record(kVYNSettingsData)["UriBaselineVersion"], "2.1");
    EXPECT_EQ(record(kVYNData)["IsSelfUpdate"], true) << "the flag's own record passes";
}

// One mode change asked for in a given state, with the stored self-update flag.
struct CTransitionRow
{
    const char *storedMode;
    const char *state;
    bool selfUpdate;
    const char *newMode;
    bool allowed;
};

// The rule depends on the direction: in Staged, autodeploy to ondemand is refused and ondemand to
// AutoDeploy is allowed. InstalledPendingReboot blocks the way to ondemand from autodeployreboot
// but not from autodeploy. The same mode passes in Staging and Installing, the self-update flag
// lifts the block in Installing but not in Staging, and the stored mode "manual" is refused.
const CTransitionRow kTransitions[] = {
    {"autodeploy", "Staged", false, "ondemand", false},
    {"autodeploy", "InstalledPendingReboot", false, "ondemand", true},
    {"autodeployreboot", "InstalledPendingReboot", false, "ondemand", false},
    {"autodeploy", "ScheduleFailed", false, "AUTOSTAGE", true},
    {"autodeploy", "Staging", false, "autodeployreboot", false},
    {"autodeployreboot", "Activated", false, "AutoDeploy", true},
    {"autodeployreboot", "Installing", false, "AutoStage", false},
    {"ondemand", "Staging", false, "AutoDeploy", false},
    {"ondemand", "Staged", false, "AutoDeploy", true},
    {"ondemand", "Pending", false, "AutoStage", true},
    {"ondemand", "Installing", false, "AutoDeployReboot", false},
    {"autostage", "Staging", false, "ondemand", false},
    {"autostage", "Staged", false, "ondemand", true},
    {"autostage", "Staging", false, "AutoDeployReboot", true},
    {"AutoStage", "Installing", false, "autodeploy", true},
    {"autodeploy", "Idle", false, "ondemand", true},
    {"autodeployreboot", "Idle", false, "autostage", true},
    {"ondemand", "Idle", false, "AUTODEPLOYREBOOT", true},
    {"autodeploy", "Staging", false, "AutoDeploy", true},
    {"ondemand", "Installing", false, "OnDemand", true},
    {"ondemand", "Installing", true, "AutoDeploy", true},
    {"autodeployreboot", "Installing", true, "ondemand", true},
    {"autodeployreboot", "Staging", true, "ondemand", false},
    {"manual", "Staged", false, "ondemand", false},
};

TEST_F(SetPreconditions, ModeTransitionsByStoredModeStateAndSelfUpdate)
{
    for (const CTransitionRow &row : kTransitions) {
        // The three strings fill %1 to %3 in one call and the flag then fills %4, shown as 0 or 1.
        const QString label =
            QStringLiteral("%1 to %2 in %3 (self-update %4)").arg(row.storedMode, row.newMode, row.state).arg(row.selfUpdate);
        storeMode(row.storedMode);
        storeState(row.state);
        // The flag comes from the stored record here, whereas the precondition test gets it from
        // an earlier run of the executor.
        store(kVYNData, "IsSelfUpdate", row.selfUpdate);
        CSetCommandExecutor &set = make();
        bool allowed = !row.allowed;
        const QStringList lines = shownBy([&] { allowed = set.checkModeTransition(QLatin1String(row.newMode)); });
        EXPECT_EQ(allowed, row.allowed) << qPrintable(label);
        // The message repeats both modes as they were stored and asked for, for example "from
        // autodeployreboot to AutoStage in the Installing state".
        const QStringList refusal{QStringLiteral("Mode cannot be set from %1 to %2 in the %3 state")
                                      .arg(row.storedMode, row.newMode, row.state)};
        EXPECT_EQ(lines, row.allowed ? QStringList() : refusal) << qPrintable(label);
    }
}

// A refused mode is logged one level lower than a refused ForceOptions value, which is an error.
TEST_F(SetPreconditions, AModeRefusalIsAWarning)
{
    storeMode("autodeploy");
    storeState("Staged");
    CSetCommandExecutor &set = make();
    shownBy([&] { EXPECT_FALSE(set.checkModeTransition(QStringLiteral("ondemand"))); });
    EXPECT_TRUE(logged(CLogger::Warn, QStringLiteral("Mode cannot be set from autodeploy to ondemand in the Staged state")));
}

} // namespace
