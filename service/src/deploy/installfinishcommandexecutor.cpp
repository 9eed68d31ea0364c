/*
 * Completes, in a later run, work that an installation of the agent left open. With the run lock
 * held, execute imports the saved configuration when asked to, lets finishRequest choose one
 * branch by update mode and request state, and removes the recovery marker last. An "Installing"
 * request is waited for by process id and then activated through CInstallCommandExecutor's static
 * operations; a staged or scheduled one gets its self-update result recorded and may go on to the
 * deploy step. The branches share no fields for their progress: it is kept in the metadata
 * settings and in files on the host, so a later run can pick it up from there.
 */
#include "deploy/installfinishcommandexecutor.h"

#include "app/command.h"
#include "app/nvtoolsapplication.h"
#include "constants/constants.h"
#include "deploy/installcommandexecutor.h"
#include "global/clock.h"
#include "global/global.h"
#include "global/runlock.h"
#include "hintent/cnvtoolssysteminventoryns.h"
#include "kol/nvkoladapter.h"
#include "logger/logger.h"
#include "rest/zepadapter.h"
#include "rest/zepinterface.h"
#include "state/vynmetadatainterface.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace {

const QString kRootNs = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kSettingsNs = QLatin1String(vynconst::kNamespaceSettings);
const QString kBackupConfiguration = QStringLiteral("/usr/local/vyn/vyn_cfg_bkp.dat");
const QString kUserConfiguration = QStringLiteral("/usr/local/vyn/vyn_cfg.dat");
const QString kRecoveryMarker = QStringLiteral("/usr/local/vyn/vyn_recovery.dat");
const QString kOldStagingDirectory = QStringLiteral("/opt/nv/nvvyn/stagingdirectory");
const QString kComponentInventory = QStringLiteral("ComponentInventory");

// This comes to 21,600,000 ms; with a poll each 10,000 ms the wait takes about 2,160 rounds at
// most.
constexpr qint64 kWaitLimitMs = 6LL * 60 * 60 * 1000;
constexpr int kPollMs = 10000;

bool hostFileExists(const QString &path)
{
    return QFileInfo::exists(CGlobal::hostPath(path));
}

// Without a global logger the record is dropped silently, so callers need no check of their own.
void writeAuditRecord(const QString &text)
{
    if (CLogger *logger = globalLogger())
        logger->writeAuditRecord(text, 0, QString(), false, 3, 1);
}

QString memberOf(const HSharedPtr &entry, const char *name)
{
    bool ok = false;
    return entry->getString(QLatin1String(name), ok);
}

} // namespace

CInstallFinishCommandExecutor::CInstallFinishCommandExecutor(
    bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter,
    CZEPInterface *zepInterface, const QSharedPointer<CCommandExecutor> &rebootStep,
    const QSharedPointer<CCommandExecutor> &registerStep, const QSharedPointer<CCommandExecutor> &verifyStep,
    const QSharedPointer<CCommandExecutor> &registerProviderStep, const QSharedPointer<CCommandExecutor> &deployStep,
    const QString &returnCodeText, bool importConfiguration)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_adapter(adapter)
    , m_zepInterface(zepInterface)
    , m_rebootStep(rebootStep)
    , m_registerStep(registerStep)
    , m_verifyStep(verifyStep)
    , m_registerProviderStep(registerProviderStep)
    , m_deployStep(deployStep)
    , m_returnCodeText(returnCodeText)
    , m_importConfiguration(importConfiguration)
{
}

CInstallFinishCommandExecutor::~CInstallFinishCommandExecutor() = default;

void CInstallFinishCommandExecutor::showInfo(const QString &message, bool newline)
{
    displayAndLog(message, true, newline, KindInfo);
}

// The recovery marker goes last, once the request's branch has finished, so that a run interrupted
// before then is run again; the import steps can be repeated. The run lock keeps a second finish out.
int CInstallFinishCommandExecutor::execute()
{
    // The steps depend on this order: the lock before anything is imported, the import before the
    // request is looked at, the marker after both. A failed import returns 1 with the request
    // untouched and the marker in place.
    if (!isCommandAllowed())
        return 1;
    // A named local on purpose: it lives until execute returns and so covers the import, the
    // request's branch and the marker's removal. A temporary would be destroyed at the end of its
    // own statement.
    const CRunLock runLock;
    if (!runLock.isHeld()) {
        displayAndLog(QStringLiteral("VYN initialization is in progress, please retry the command later."), true, true,
                      KindInfo);
        return 1;
    }
    if (m_importConfiguration && !importPostInstallConfiguration())
        return 1;
    const int result = finishRequest();
    finishInitialisation();
    return result;
}

int CInstallFinishCommandExecutor::finishRequest()
{
    // A queued update takes precedence over the request state: while one is in progress,
    // "RequestStatus" is not even read, and the package's return code goes along to the queued
    // run.
    const int updateMode = m_metadataInterface->checkUpdateMode();
    VYN_LOG(CLogger::Info, QStringLiteral("update mode is detected as : %1").arg(updateMode));
    if (updateMode == CZEPInterface::QueuedUpdateInProgress)
        return runTeskQueuedUpdate(true, m_metadataInterface, m_adapter, m_zepInterface, false, m_returnCodeText);
    // Read ahead of the branches, which call syncFromZEP first. finishStagedRequest therefore
    // decides with the value from before the sync, even if the sync changes the stored one.
    const QString occurredViaMode =
        m_metadataInterface->getString(kSettingsNs, QStringLiteral("InstallOrStageOccurredViaMode"));
    const QString state = m_metadataInterface->getString(kSettingsNs, QStringLiteral("RequestStatus"));
    if (isOneOfWords(state, {"Installing"})) {
        m_metadataInterface->syncFromZEP(true, true, true, true);
        return waitForKOLProcess();
    }
    if (isOneOfWords(state, {"Staged", "Scheduled"}))
        return finishStagedRequest(occurredViaMode);
    return 0;
}

void CInstallFinishCommandExecutor::finishInitialisation()
{
    // Without an import the marker is none of this run's business and stays. A failed removal is
    // only logged, so the result that execute returns is still that of the request.
    if (m_importConfiguration && !removeRecoveryMarker())
        VYN_LOG(CLogger::Error, QStringLiteral("Recovery file could not be removed"));
}

// A staged request that the agent's own update interrupted: its result, then the rest deployed on demand.
int CInstallFinishCommandExecutor::finishStagedRequest(const QString &occurredViaMode)
{
    // Without a self-update in progress nothing is recorded or deployed; execute still removes the
    // marker afterwards.
    if (!isOneOfWords(m_metadataInterface->getString(kRootNs, QStringLiteral("SelfUpdateStatus")), {"InProgress"}))
        return 1;
    m_metadataInterface->syncFromZEP(true, true, true, true);
    updateSelfUpdateResult();
    // Removes the marker before the deploy step starts, so an interruption during that deploy
    // finds it already gone. The second call, from execute, then meets no marker and counts as
    // success.
    finishInitialisation();
    // Either source is enough: with "Mode" at "autostage" now but the stage made under
    // "DeployedInOnDemandMode", the deploy still runs. Its result is dropped, as this branch
    // returns 1 in both cases.
    const QString mode = m_metadataInterface->getString(kRootNs, QStringLiteral("Mode"));
    if (isOneOfWords(mode, {"ondemand"})
        || isOneOfWords(occurredViaMode, {"DeployedInOnDemandTeskQueuedMode", "DeployedInOnDemandMode"}))
        m_deployStep->execute();
    else
        VYN_LOG(CLogger::Info, QStringLiteral("Mode is not ondemand; so exiting"));
    return 1;
}

// ---- the post-installation initialisation ----

bool CInstallFinishCommandExecutor::importPostInstallConfiguration()
{
    // The backup goes in before the user's file, so where both set the same value the user's is
    // applied last. reapplyAutoStage runs in between and acts on the mode as the backup left it.
    VYN_LOG(CLogger::Info, QStringLiteral("Performing the initialization related to installation"));
    m_registerProviderStep->execute();
    const int backupResult = importConfigurationFile(kBackupConfiguration, QStringLiteral("Importing backup config"));
    reapplyAutoStage();
    const int userResult = importConfigurationFile(kUserConfiguration, QStringLiteral("Importing user config"));
    // The files are dealt with first, whatever the marker check then says: two good imports
    // without a marker still delete both files, but yield false, and execute ends with 1.
    return removeImportedFiles(backupResult, userResult) && hostFileExists(kRecoveryMarker);
}

int CInstallFinishCommandExecutor::importConfigurationFile(const QString &path, const QString &logText)
{
    // An absent file counts as a successful import, so an installation that saved only one of the
    // two files, or neither, can still complete.
    if (!hostFileExists(path))
        return 0;
    VYN_LOG(CLogger::Info, logText);
    return importSettingsFromBackup(m_runningAsService, m_metadataInterface, m_adapter, m_zepInterface, false, path,
                                    false);
}

void CInstallFinishCommandExecutor::reapplyAutoStage()
{
    if (!m_adapter->isRedfish()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Mode is offline or system is not Mk10 or above \n"));
        return;
    }
    const QString mode = m_metadataInterface->getString(kRootNs, QStringLiteral("Mode"));
    const QString serviceState = m_metadataInterface->getString(kRootNs, QStringLiteral("ServiceState"));
    const QString text = QStringLiteral("Current Mode is %1 current service state  is %2 \n").arg(mode, serviceState);
    VYN_LOG(CLogger::Info, text);
    writeAuditRecord(text);
    // Both conditions are needed: "autostage" with the service state at anything but "Disabled" is
    // left as it is.
    if (isOneOfWords(mode, {"autostage"}) && isOneOfWords(serviceState, {"Disabled"}))
        setAutoStageMode(m_metadataInterface, m_adapter, m_zepInterface, false, true);
}

// A file whose import failed stays, and so does the marker, for the next run to try again.
bool CInstallFinishCommandExecutor::removeImportedFiles(int backupResult, int userResult)
{
    // Each file depends on its own import. Results 0 and 5 delete the backup and keep the user's
    // file; 5 and 0 do the reverse; both return false. Only 0 and 0 give true. Whether a deletion
    // worked affects the log alone, not the returned value.
    if (backupResult == 0) {
        if (CGlobal::removeFile(CGlobal::hostPath(kBackupConfiguration)))
            VYN_LOG(CLogger::Info, QStringLiteral("Backup config file successfully deleted after import"));
        if (userResult != 0)
            return false;
    }
    if (userResult == 0 && CGlobal::removeFile(CGlobal::hostPath(kUserConfiguration)))
        VYN_LOG(CLogger::Info, QStringLiteral("User config file successfully deleted after import"));
    return backupResult == 0 && userResult == 0;
}

// True when the marker is gone, also when there was none.
bool CInstallFinishCommandExecutor::removeRecoveryMarker()
{
    if (!hostFileExists(kRecoveryMarker))
        return true;
    VYN_LOG(CLogger::Info, QStringLiteral("Recovery file exists, removing it"));
    if (!CGlobal::removeFile(CGlobal::hostPath(kRecoveryMarker)))
        return false;
    VYN_LOG(CLogger::Info, QStringLiteral("Recovery file successfully deleted after initialisation"));
    return true;
}

// ---- the install the update manager went on with ----

int CInstallFinishCommandExecutor::waitForKOLProcess()
{
    // Taken before the wait because the stored flag is reset further down, while the choice to
    // gather logs still needs the old value.
    const bool selfUpdate = m_metadataInterface->getBool(kRootNs, QStringLiteral("IsSelfUpdate"));
    const int processId = m_metadataInterface->getInteger(kRootNs, QStringLiteral("NVKOLPID"));
    const QString staging =
        CGlobal::hostPath(m_metadataInterface->getString(kRootNs, QStringLiteral("StagingDirectory")));
    const bool debranded = CNVKOLAdapter::isDebrandedKOL(staging);
    int result = 1;
    // 0 is also what a finished run stores here, so a second run that still finds "Installing"
    // reports the invalid pid and returns 1 instead of waiting for a process that is long gone.
    if (processId <= 0)
        displayAndLog(QStringLiteral("Invalid KOL pid found"), true, true, KindError);
    else
        result = waitAndActivate(processId, debranded);
    // Both resets come after waitAndActivate, so the values are still stored while it runs, and
    // they happen on each path: activation, time-out and invalid pid.
    m_metadataInterface->setBool(kRootNs, QStringLiteral("IsSelfUpdate"), false);
    m_metadataInterface->setInteger(kRootNs, QStringLiteral("NVKOLPID"), 0);
    const bool saveLogs = m_metadataInterface->getBool(kSettingsNs, QStringLiteral("SaveLogs"));
    // Read again instead of reusing the path from above, so a staging directory changed during the
    // activation is the one whose logs are gathered.
    const QString logStaging =
        CGlobal::hostPath(m_metadataInterface->getString(kRootNs, QStringLiteral("StagingDirectory")));
    if (selfUpdate && saveLogs) {
        QString archive;
        gatherlogs(QStringLiteral("Deploy"), true, true, logStaging, archive, false, debranded);
    }
    return result;
}

// Only the process ending or the limit ends the wait; the pid is probed for its existence only. The
// limit is elapsed time, so that a step of the wall clock neither ends nor stretches the wait.
int CInstallFinishCommandExecutor::waitAndActivate(int processId, bool debranded)
{
    CClockTimer waited;
    waited.start();
    VYN_LOG(CLogger::Info, QStringLiteral("Check for KOL PID %1").arg(processId));
    // If the process has already ended, neither this message nor the loop runs and the activation
    // follows at once.
    if (CGlobal::isProcessAlive(processId))
        showInfo(QStringLiteral("Deployment in progress..."), false);
    while (CGlobal::isProcessAlive(processId) && waited.elapsed() < kWaitLimitMs) {
        VYN_LOG(CLogger::Info, QStringLiteral("Waiting for KOL to exit"));
        sleepProcessingEvents(kPollMs);
        showInfo(QStringLiteral("."), false);
    }
    // Elapsed time decides here, not the pid: once the limit is reached the run counts as timed
    // out, even if the process ended during the last poll.
    if (waited.elapsed() >= kWaitLimitMs)
        return CInstallCommandExecutor::failOnKOLTimeout(this, debranded);
    VYN_LOG(CLogger::Info, QStringLiteral("KOL process finished"));
    // Files with the immutable attribute can be neither changed nor deleted, so it is cleared
    // before the activation starts. A failure does not hold the activation up.
    removeStagingImmutableFlag();
    // The two false arguments stand for the boot environment and for a reboot after the deploy.
    // The register step comes before the reboot step here, the other way round from this class's
    // constructor; all three steps share one type, so the compiler would not notice a swap.
    return CInstallCommandExecutor::performPostDeployActivation(this, m_metadataInterface, m_adapter, m_zepInterface,
                                                                false, m_runningAsService, false, m_registerStep,
                                                                m_rebootStep, m_verifyStep);
}

// chattr gets the directory as an argument of its own; the log keeps the command line.
void CInstallFinishCommandExecutor::removeStagingImmutableFlag()
{
    const QString directory = CGlobal::hostPath(kOldStagingDirectory);
    if (!QFileInfo(directory).isDir()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Old staging directory is not present"));
        return;
    }
    const QString commandLine = QStringLiteral("%1 %2").arg(QStringLiteral("chattr -R -i "), directory);
    VYN_LOG(CLogger::Info,
            QStringLiteral("Removing the lock created on nvvyn staging directory using %1").arg(commandLine));
    const QStringList arguments{QStringLiteral("-R"), QStringLiteral("-i"), directory};
    const int status = CGlobal::runProgramToFile(QStringLiteral("chattr"), arguments, QProcess::nullDevice(), false);
    VYN_LOG(CLogger::Info, status == 0 ? QStringLiteral("nvvyn staging directory lock successfully removed")
                                       : QStringLiteral("Could not remove nvvyn staging directory lock"));
}

// ---- the agent's own update ----

void CInstallFinishCommandExecutor::updateSelfUpdateResult()
{
    // Asked again although finishRequest has already branched on it, since a sync has run in
    // between and this method can also be called from outside. For a queued update the inventory
    // result is not written and "IsSelfUpdate" keeps its value; "SelfUpdateStatus" becomes
    // "Completed" either way.
    const bool queued = m_metadataInterface->checkUpdateMode() == CZEPInterface::QueuedUpdateInProgress;
    if (queued)
        VYN_LOG(CLogger::Info, QStringLiteral("VYN is in quarrin mode, not setting self-update flag to false"));
    else
        recordSelfUpdateResult();
    m_metadataInterface->setString(kRootNs, QStringLiteral("SelfUpdateStatus"), QStringLiteral("Completed"));
    if (!queued)
        m_metadataInterface->setBool(kRootNs, QStringLiteral("IsSelfUpdate"), false);
    removeAgentPackage();
}

void CInstallFinishCommandExecutor::recordSelfUpdateResult()
{
    // A local copy of the stored inventory: the changes made by updateVYNStatus last only if
    // setSystemInventoryNS succeeds below. If the read fails, nothing is written back, so an empty
    // inventory cannot replace the stored one.
    CNVToolsSystemInventoryNS inventory;
    if (m_metadataInterface->getSystemInventoryNS(inventory) != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to read the System Inventory name space"));
        return;
    }
    // Text that is no number counts as 0. The caller records "Completed" and the cleared flag either way.
    if (m_returnCodeText.toInt() == 1) {
        updateVYNStatus(inventory, true);
    } else {
        updateVYNStatus(inventory, false);
        VYN_LOG(CLogger::Info, QStringLiteral("VYN installation failed"));
    }
    if (m_metadataInterface->setSystemInventoryNS(inventory) != 0) {
        showInfo(QStringLiteral("Failed to update deploy results"));
        VYN_LOG(CLogger::Error,
                QStringLiteral("Failed to update the VYN deployment result in System Inventory namespace"));
    }
}

// The name comes from the controller: only a plain file name in the staging directory is removed.
void CInstallFinishCommandExecutor::removeAgentPackage()
{
    const QString name = m_metadataInterface->getString(kRootNs, QStringLiteral("VYNCompName"));
    if (!CGlobal::isPlainFileName(name)) {
        VYN_LOG(CLogger::Error,
                QStringLiteral("The agent's package name [%1] is no plain file name; nothing removed").arg(name));
        return;
    }
    const QString staging =
        CGlobal::hostPath(m_metadataInterface->getString(kRootNs, QStringLiteral("StagingDirectory")));
    // QDir::filePath returns an absolute name unchanged and keeps any "../" in a relative one, so
    // the joined path stays within the staging directory only because of the name check above. The
    // result of the removal is ignored.
    CGlobal::removeFile(QDir(staging).filePath(name));
}

void CInstallFinishCommandExecutor::updateVYNStatus(CNVToolsSystemInventoryNS &inventory, bool success)
{
    VYN_LOG(CLogger::Info, QStringLiteral("In CInstallFinishCommandExecutor::updateVYNStatus()"));
    bool ok = false;
    const HIntentList components = inventory.getHIntentList(kComponentInventory, ok);
    if (components.isEmpty()) {
        VYN_LOG(CLogger::Error, QStringLiteral("Component inventory is empty"));
        return;
    }
    const QString name = m_metadataInterface->getString(kRootNs, QStringLiteral("VYNCompName"));
    // An empty name has to stop here: every string contains the empty string, so the loop below
    // would mark each component as the agent's.
    if (name.isEmpty()) {
        VYN_LOG(CLogger::Error, QStringLiteral("The agent's package name is empty; no component entry changed"));
        return;
    }
    for (const HSharedPtr &entry : components) {
        // A substring match, because the entry may hold more than the bare name: "agent.bin"
        // matches "dir/agent.bin". Each matching entry is updated, not just the first, and null
        // entries are skipped.
        if (!entry || !memberOf(entry, "ComponentFileName").contains(name))
            continue;
        if (success) {
            // The old version has to be saved before it is overwritten. With "1.0" installed and
            // "1.2" in the baseline the entry ends with previous "1.0" and installed "1.2"; with
            // nothing installed, previous becomes "NotInstalled".
            const QString installed = memberOf(entry, "InstalledVersion");
            entry->setString(QStringLiteral("PreviousInstalledVersion"),
                             installed.isEmpty() ? QStringLiteral("NotInstalled") : installed);
            entry->setString(QStringLiteral("InstalledVersion"), memberOf(entry, "VersionInBaseline"));
            entry->setString(QStringLiteral("DeploymentResult"), QStringLiteral("Success"));
        } else {
            // A failure blanks the installed version and leaves "PreviousInstalledVersion" as it
            // was.
            entry->setString(QStringLiteral("InstalledVersion"), QString());
            entry->setString(QStringLiteral("DeploymentResult"), QStringLiteral("Failed"));
        }
    }
    // Puts the changed entries back into the caller's inventory object only; storing it is left to
    // the caller.
    inventory.setHIntentList(kComponentInventory, components, true);
}
