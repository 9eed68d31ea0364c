/*
 * Carries a requested update from admission through staging and installation to its recorded
 * result. RequestStatus is the state that ties the steps together: the gate and deploy() read it,
 * the stage step may move it, and the later steps set Installing and then InstalledPendingReboot,
 * Activating, Activated, ActivateFailed or InstallFailed. Once the installer has ended,
 * performPostDeployActivation restores the settings, books the results in the system inventory and
 * picks a finish function by the outcome. State writes come before the reboot and the service
 * registration, because a failed write must stop them. Message numbers double as return codes, so
 * success is usually 34 and not 0.
 */
#include "deploy/installcommandexecutor.h"

#include "app/command.h"
#include "app/commandexecutorfactory.h"
#include "app/nvtoolsapplication.h"
#include "constants/constants.h"
#include "deploy/report.h"
#include "global/clock.h"
#include "global/global.h"
#include "global/runlock.h"
#include "hintent/cnvtoolssysteminventoryns.h"
#include "kol/nvkoladapter.h"
#include "logger/logger.h"
#include "platform/securityutilitylinux.h"
#include "rest/zepinterface.h"
#include "state/vynmetadatainterface.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <stdexcept>

namespace {

// These numbers serve three uses: they are stored with the state, looked up as text ids through
// CGlobal::getMessageId, and returned as results. Changing a value therefore changes what callers
// of execute() see. kSuccess is 34, while the state writers answer 0 for success, so the two must
// not be mixed up in comparisons.
enum DeployMessage {
    kComponentFailedToDeploy = 7,
    kAdmissionRefused = 15,
    kSuccess = 34,
    kNVKOLDeploymentFailed = 48,
    kNVKOLVersionMismatch = 49,
    kKolRunningInstanceFound = 50,
    kStagingDirectoryValidationFailed = 51,
    kStagingDirectoryValidationFailedDetail = 52,
    kRetryStageAtScheduleTime = 71,
    kActivationFailed = 74,
    kInstallFailedDueToMissingFiles = 79,
    kCompSecurityVerficationFailed = 80,
    kWaitingForUpdateManagerInstruction = 82,
    kHigherVYNModeIsNeeded = 83,
    kKOLDeploymentFailed = 103,
    kKOLVersionMismatchInHighSecurityMode = 108,
    kNoDetail = 112,
    kPendingRequestAccepted = 114,
    kLaunchKOLInstall = 119,
    kVerifyStagedFiles = 122
};

// The refusal whose running update manager could not be recorded.
constexpr int kRefusalUnrecorded = 1;
constexpr int kLongestInventoryWaitSeconds = 3600;

const QString kRootNs = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kSettingsNs = QLatin1String(vynconst::kNamespaceSettings);
const QString kInventoryNs = QLatin1String(vynconst::kNamespaceSystemInventory);
// recordDeployStart writes the start time in this format and updateDeployTiming parses it again,
// so both must keep using the same one. It holds whole seconds and no time zone; a time of
// 14:05:09 ends in 140509.
const QString kTimeFormat = QStringLiteral("yyyyMMddhhmmss");
const QString kInstallingBackup = QStringLiteral("../config/backup_cfg_installing.dat");
const QString kResultsFile = QStringLiteral("logs/vyn_deploy_results.txt");

// Matches a part of the text, not a whole word: "autodeploy" contains both "Auto" and "Deploy".
// The mode and sub-operation checks depend on this, as one value can carry several of these words.
bool containsWord(const QString &text, const char *word)
{
    return text.contains(QLatin1String(word), Qt::CaseInsensitive);
}

// Without a global logger this does nothing, so it can be called at the end of a run in any setup.
void flushAuditLog()
{
    if (CLogger *logger = globalLogger())
        logger->flushAuditLog();
}

QString stagingDirectoryOf(CVYNMetadataInterface *metadataInterface)
{
    return CGlobal::hostPath(metadataInterface->getString(kRootNs, QStringLiteral("StagingDirectory")));
}

// A state write with no additional messages; 0 or the write's failure.
int writeState(CCommandExecutor *executor, const QString &state, int messageNumber)
{
    // The 0 returned here says that the state was recorded, not that the deploy succeeded; callers
    // return a failed write's code in place of their own result.
    QList<int> none;
    QList<QStringList> noArgs;
    return executor->setStateAndMessage(state, messageNumber, none, false, noArgs, QString());
}

// A free function, so that the static post-deploy methods and the finish functions, which hold
// only an executor pointer, can report in the same way as the members.
void showOn(CCommandExecutor *executor, const QString &message)
{
    executor->displayAndLog(message, true, true, CCommandExecutor::KindInfo);
}

void showErrorOn(CCommandExecutor *executor, const QString &message)
{
    executor->displayAndLog(message, true, true, CCommandExecutor::KindError);
}

// A controller member read after the install: a missing member or one of another type reads as
// the empty value, with a warning, so that the rest of the deploy still runs.
QString controllerString(CZEPInterface *zepInterface, const QString &ns, const QString &member)
{
    // The etag is filled by the call and then dropped, since the value is not written back.
    // Exceptions other than std::runtime_error pass through to the caller.
    QString etag;
    try {
        return zepInterface->getString(ns, member, etag);
    } catch (const std::runtime_error &error) {
        VYN_LOG(CLogger::Warn, QStringLiteral("%1 of %2 could not be read (%3); taken as empty")
                                   .arg(member, ns, QString::fromLocal8Bit(error.what())));
        return QString();
    }
}

// Same handling as controllerString. The 0 for an unreadable member means that
// waitForInventoryRead does not wait at all.
int controllerInteger(CZEPInterface *zepInterface, const QString &ns, const QString &member)
{
    QString etag;
    try {
        return zepInterface->getInteger(ns, member, etag);
    } catch (const std::runtime_error &error) {
        VYN_LOG(CLogger::Warn, QStringLiteral("%1 of %2 could not be read (%3); taken as 0")
                                   .arg(member, ns, QString::fromLocal8Bit(error.what())));
        return 0;
    }
}

// What the post-deploy activation works with.
struct CPostDeploy
{
    // Filled by position in performPostDeployActivation, so the order of the members matters: the
    // two neighbouring flags, or two of the three steps, could be swapped without a compile error.
    CCommandExecutor *executor;
    CVYNMetadataInterface *metadata;
    CZEPInterface *zepInterface;
    bool bootEnvironment;
    bool rebootAfterDeploy;
    // The steps are references to the caller's shared pointers. The struct must not outlive the
    // call to performPostDeployActivation that builds it.
    const QSharedPointer<CCommandExecutor> &registerStep;
    const QSharedPointer<CCommandExecutor> &rebootStep;
    const QSharedPointer<CCommandExecutor> &verifyStep;
    QString stagingDirectory;
};

void showActivationResults(const CPostDeploy &run)
{
    VYN_LOG(CLogger::Info,
            QStringLiteral("Deploy finished, putting the F/W deployment status to ACTIVATED since Mode is Offline"));
    // The activation results go to the inventory before the caller sets the state to Activated, so
    // a client that waits for that state does not look at the inventory too early.
    QString text;
    CInstallCommandExecutor::updateActivationResults(run.stagingDirectory, run.metadata, text);
    showOn(run.executor, text);
}

// Outcome 3: installed, the reboot is still to come.
int finishRebootNeeded(const CPostDeploy &run)
{
    // Outside the boot environment the state waits at InstalledPendingReboot. In the boot
    // environment the results are booked as activated at once, although the reboot is still
    // reported as required.
    if (!run.bootEnvironment) {
        // The boot time is saved before the state says that a reboot is pending, so whoever reads
        // InstalledPendingReboot finds the boot that came before it.
        CInstallCommandExecutor::saveLastBootUptime(run.metadata);
        const QString mode = run.metadata->getString(kRootNs, QStringLiteral("Mode"));
        const QString subOperation = run.metadata->getString(kSettingsNs, QStringLiteral("UpdateSubOperationAllowed"));
        int message = kSuccess;
        // Only the message differs here, not the state. With mode autodeploy and a sub-operation
        // that contains "reboot", the state InstalledPendingReboot carries 83 instead of 34.
        if (isOneOfWords(mode, {"autodeploy"}) && containsWord(subOperation, "reboot")) {
            VYN_LOG(CLogger::Info, QStringLiteral("Higher VYN mode is needed to perform reboot"));
            message = kHigherVYNModeIsNeeded;
        }
        // A failed write returns before the reboot step, so the machine is not restarted with its
        // pending state unrecorded.
        const int written = writeState(run.executor, QStringLiteral("InstalledPendingReboot"), message);
        if (written != 0)
            return written;
    } else {
        showActivationResults(run);
        CInstallCommandExecutor::saveLastBootUptime(run.metadata);
        const int written = writeState(run.executor, QStringLiteral("Activated"), kSuccess);
        if (written != 0) {
            // The inventory has been handled by now even though the state write failed, so the
            // client still gets its time to read it.
            CInstallCommandExecutor::waitForInventoryRead(run.zepInterface);
            return written;
        }
    }
    showOn(run.executor, QStringLiteral("Deployment successful"));
    showOn(run.executor, QStringLiteral("Reboot required"));
    QString text;
    CInstallCommandExecutor::writeDeployResultsFile(run.metadata, text);
    showOn(run.executor, text);
    // registerAutoVerification leaves the text untouched when it has nothing to register. Without
    // the clearing, the line about the results file would be shown a second time.
    text.clear();
    // This has to follow the state write above, because it registers only when RequestStatus
    // already reads InstalledPendingReboot or Activating.
    CInstallCommandExecutor::registerAutoVerification(run.metadata, text, run.registerStep, run.zepInterface);
    showOn(run.executor, text);
    // The reboot comes after the results file and the service registration, as a restart could cut
    // them off. Without a requested reboot the result is 34.
    const int result = run.rebootAfterDeploy ? run.rebootStep->execute() : int(kSuccess);
    if (run.bootEnvironment)
        CInstallCommandExecutor::waitForInventoryRead(run.zepInterface);
    return result;
}

// Outcomes 2 and 4: installed, nothing waits for a reboot.
int finishInstalled(const CPostDeploy &run)
{
    // The boot environment skips the verify step and goes straight to Activated, then gives the
    // client time to read the inventory.
    if (run.bootEnvironment) {
        showActivationResults(run);
        const int result = writeState(run.executor, QStringLiteral("Activated"), kSuccess);
        CInstallCommandExecutor::waitForInventoryRead(run.zepInterface);
        return result;
    }
    // Activating marks the time while the verify step runs. The result of this write is not used;
    // the write after the verification decides what is returned.
    writeState(run.executor, QStringLiteral("Activating"), kSuccess);
    VYN_LOG(CLogger::Info, QStringLiteral("reboot not required"));
    VYN_LOG(CLogger::Info, QStringLiteral("verifying before moving the state to activated"));
    showOn(run.executor, QStringLiteral("Deployment successful"));
    QString text;
    CInstallCommandExecutor::writeDeployResultsFile(run.metadata, text);
    showOn(run.executor, text);
    // The verify step answers 34 for success. Any other answer becomes the message number of
    // ActivateFailed, while the run itself returns 74: an answer of 15 is stored as ActivateFailed
    // with message 15, and the caller gets 74.
    const int verified = run.verifyStep->execute();
    if (verified == kSuccess) {
        const int written = writeState(run.executor, QStringLiteral("Activated"), kSuccess);
        return written != 0 ? written : int(kSuccess);
    }
    const int written = writeState(run.executor, QStringLiteral("ActivateFailed"), verified);
    return written != 0 ? written : int(kActivationFailed);
}

int finishFailed(const CPostDeploy &run, int outcome, const QStringList &failedComponents)
{
    // Whether the staged KOL is the debranded one decides between message 103 and 48 in
    // setInstallFailed. The boot environment waits for the client after a failure too, as the
    // inventory may hold the failed results.
    const bool debranded = CNVKOLAdapter::isDebrandedKOL(run.stagingDirectory);
    VYN_LOG(CLogger::Info, QStringLiteral("Failed Components are ") + failedComponents.join(QLatin1Char(',')));
    const int result = CInstallCommandExecutor::setInstallFailed(run.executor, debranded, outcome, failedComponents);
    if (run.bootEnvironment)
        CInstallCommandExecutor::waitForInventoryRead(run.zepInterface);
    return result;
}

} // namespace

// The four steps have the same type, so swapped arguments still compile. Take care with the order:
// here the reboot step comes before the register step, while performPostDeployActivation takes the
// register step first.
CInstallCommandExecutor::CInstallCommandExecutor(bool runningAsService, bool silent,
                                                 CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter,
                                                 CZEPInterface *zepInterface,
                                                 const QSharedPointer<CCommandExecutor> &stageStep,
                                                 const QSharedPointer<CCommandExecutor> &rebootStep,
                                                 const QSharedPointer<CCommandExecutor> &registerStep,
                                                 const QSharedPointer<CCommandExecutor> &verifyStep,
                                                 const QSharedPointer<CSecurityUtilityLinux> &securityUtility,
                                                 bool rebootAfterDeploy, bool bootEnvironment)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_adapter(adapter)
    , m_zepInterface(zepInterface)
    , m_stageStep(stageStep)
    , m_rebootStep(rebootStep)
    , m_registerStep(registerStep)
    , m_verifyStep(verifyStep)
    , m_securityUtility(securityUtility)
    , m_rebootAfterDeploy(rebootAfterDeploy)
    , m_bootEnvironment(bootEnvironment)
{
}

CInstallCommandExecutor::~CInstallCommandExecutor() = default;

void CInstallCommandExecutor::showInfo(const QString &message)
{
    showOn(this, message);
}

void CInstallCommandExecutor::showError(const QString &message)
{
    showErrorOn(this, message);
}

// ---- the gate ----

bool CInstallCommandExecutor::isCommandAllowed()
{
    // The flag tells refuse() why the gate said no, so it is reset at the start; otherwise a
    // second run of the same object could report an old reason. The mode check comes last because
    // its refusal writes a message into the state, which should not happen when an earlier check
    // already refuses.
    m_refusedForRunningKOL = false;
    if (!isEnvironmentAllowed(m_metadataInterface->getString(kSettingsNs, QStringLiteral("OperationMode"))))
        return false;
    if (!isRequestStateAllowed())
        return false;
    if (CGlobal::isUpdateManagerServiceRunning()) {
        showInfo(QStringLiteral("An instance of KOL is already running. Deployment not allowed"));
        m_refusedForRunningKOL = true;
        return false;
    }
    return isModeAllowed();
}

bool CInstallCommandExecutor::isEnvironmentAllowed(const QString &operationMode)
{
    // The comparison is exact, so "offline" in lower case counts as online. The operation mode and
    // the environment must agree: Offline passes only in the boot environment, and any other value
    // passes only outside it.
    const bool offline = operationMode == QLatin1String("Offline");
    if (!m_bootEnvironment) {
        if (offline)
            showError(QStringLiteral("Mode is recognised as Offline, but the Environment is Online. Command will not "
                                     "proceed"));
        return !offline;
    }
    if (!offline) {
        showError(QStringLiteral("Mode is recognised as Online but Environment is Offline. Command will not proceed"));
        return false;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Deploy Command, Mode is recognised as Offline"));
    // An offline deploy switches verification off, and registerAutoVerification registers the
    // service only for autoVerify. If the write fails, the success line is missing from the log
    // but the deploy is still allowed.
    if (m_metadataInterface->setString(kRootNs, QStringLiteral("Verify"), QStringLiteral("noVerify")) == 0)
        VYN_LOG(CLogger::Info, QStringLiteral("successfully set verify field to noverify\n"));
    return true;
}

bool CInstallCommandExecutor::isRequestStateAllowed()
{
    // InstalledPendingReboot is let in only when a reboot was asked for. deploy() then runs the
    // reboot step and installs nothing again.
    const QString state = m_metadataInterface->getString(kSettingsNs, QStringLiteral("RequestStatus"));
    if (isOneOfWords(state, {"Pending", "Staged", "Scheduled"})
        || (m_rebootAfterDeploy && isOneOfWords(state, {"InstalledPendingReboot"})))
        return true;
    showInfo(QStringLiteral("Current deploy status is %1. Deployment not allowed").arg(state));
    return false;
}

// Modes without "Auto" pass, and so does a sub-operation with "Ignore". For the others both values
// count: autostage with "Stage" is refused with 83, since the mode is too low, and autodeploy with
// a sub-operation that names neither Deploy nor Stage is refused with 82. Autodeploy with "Stage"
// passes here, so that the staging can run, and is stopped later in deploy().
bool CInstallCommandExecutor::isModeAllowed()
{
    const QString mode = m_metadataInterface->getString(kRootNs, QStringLiteral("Mode"));
    const QString subOperation = m_metadataInterface->getString(kSettingsNs, QStringLiteral("UpdateSubOperationAllowed"));
    if (!containsWord(mode, "Auto") || containsWord(subOperation, "Ignore"))
        return true;
    int message = kWaitingForUpdateManagerInstruction;
    if (containsWord(subOperation, "Deploy") || containsWord(subOperation, "Stage")) {
        if (containsWord(mode, "Deploy"))
            return true;
        message = kHigherVYNModeIsNeeded;
    }
    // The current state is written back unchanged; the write only attaches the message that
    // explains the refusal.
    writeState(this, m_metadataInterface->getString(kSettingsNs, QStringLiteral("RequestStatus")), message);
    return false;
}

// An ordinary refusal returns 15. A running update manager is recorded as an additional message
// and returns 50, or 1 when that record cannot be written. The request status is not changed in
// either case, so the request can be tried again.
int CInstallCommandExecutor::refuse()
{
    if (!m_refusedForRunningKOL)
        return kAdmissionRefused;
    return setAdditionalMessageIds({kKolRunningInstanceFound}) == 0 ? int(kKolRunningInstanceFound)
                                                                     : kRefusalUnrecorded;
}

// ---- the deploy run ----

// The run lock is taken before the gate reads the request state, so that of two deploys started
// together only one passes it.
int CInstallCommandExecutor::execute()
{
    // As a local of execute(), the lock object lives until the run returns, so the stage step, the
    // installation and the post-deploy steps all run while it exists.
    const CRunLock runLock;
    if (!runLock.isHeld()) {
        showInfo(QStringLiteral("A stage or deploy of VYN is already in progress. Deployment not allowed"));
        return kAdmissionRefused;
    }
    if (!isCommandAllowed())
        return refuse();
    return deploy();
}

int CInstallCommandExecutor::deploy()
{
    // The state and its message ids are read together before the stage step, which may change
    // both; stageBeforeDeploy needs the values from before.
    QString state = m_metadataInterface->getString(kSettingsNs, QStringLiteral("RequestStatus"));
    const QStringList messageIds = CVYNMetadataInterface::extractMessageIds(
        m_metadataInterface->getHIntentList(kSettingsNs, QStringLiteral("AdditionalMessageIDs")));
    const QString stagingSetting = m_metadataInterface->getString(kRootNs, QStringLiteral("StagingDirectory"));
    // The gate admits this state only with m_rebootAfterDeploy set. The 1 covers a state that
    // changed to InstalledPendingReboot between the gate's read and this one.
    if (isOneOfWords(state, {"InstalledPendingReboot"}))
        return endRun(m_rebootAfterDeploy ? m_rebootStep->execute() : 1, false);
    // When no staging is due the answer is 34, which counts as passed. A stage step may also
    // answer with one of the three run codes that mean success, a needed reboot or nothing to
    // update.
    const int staged = stageBeforeDeploy(state, messageIds);
    if (staged != kSuccess && staged != RunSuccess && staged != RunSuccessRebootRequired && staged != RunUpToDate) {
        showError(QStringLiteral("Staging failed; could not proceed to deploy"));
        return endRun(staged, false);
    }
    // The start is taken after the staging, so the total deploy time does not include it.
    recordDeployStart();
    // The state is read again because the stage step may have moved it. A stage step that ended
    // well but left neither Staged nor Scheduled means there is nothing to install, and its code
    // is returned.
    state = m_metadataInterface->getString(kSettingsNs, QStringLiteral("RequestStatus"));
    if (!isOneOfWords(state, {"Staged", "Scheduled"}))
        return endRun(staged, false);
    // This applies in on-demand mode too, which the gate lets through without looking at the
    // sub-operation. With mode ondemand and sub-operation "Stage", a pending request is staged,
    // then stops here with message 82 and returns 15. The state keeps its value, so a later deploy
    // can install what was staged.
    const QString subOperation = m_metadataInterface->getString(kSettingsNs, QStringLiteral("UpdateSubOperationAllowed"));
    if (!containsWord(subOperation, "Ignore") && !containsWord(subOperation, "Deploy")) {
        VYN_LOG(CLogger::Info,
                QStringLiteral("Deploy is not performed since the updatesuboperationallowed is %1").arg(subOperation));
        writeState(this, state, kWaitingForUpdateManagerInstruction);
        // Nothing was deployed: a refusal, never a success.
        return kAdmissionRefused;
    }
    // An on-demand run only tells the user about the pending schedule; it does not stop for it. A
    // service run says nothing, as it may be the scheduled deploy itself.
    if (!m_runningAsService && m_metadataInterface->isScheduleActive())
        showInfo(QStringLiteral("There is a schedule deploy pending. Schedule deploy will be ignored and OnDemand "
                                "deploy will start."));
    const QString staging = CGlobal::hostPath(stagingSetting);
    // A self-update leaves before Installing is written and before the update manager is prepared,
    // so the request status stays as it was. The false for debranded has no effect on the logs,
    // because gatherLogsIfRequested returns early while IsSelfUpdate is set.
    if (m_metadataInterface->getBool(kRootNs, QStringLiteral("IsSelfUpdate")))
        return endRun(deploySelfUpdate(staging), false);
    // Installing is recorded before files are removed or the installer is started. If the write
    // fails, the run ends with the staged files untouched.
    const int installing = writeState(this, QStringLiteral("Installing"), kSuccess);
    if (installing != 0)
        return endRun(installing, false);
    showInfo(QStringLiteral("Deploying using baseline %1")
                 .arg(m_metadataInterface->getString(kSettingsNs, QStringLiteral("UriBaselineVersion"))));
    const bool debranded = CNVKOLAdapter::isDebrandedKOL(staging);
    // An empty setting is tested on its own, because the host path made from it need not be empty
    // and could name an existing directory.
    if (stagingSetting.isEmpty() || !QFileInfo(staging).isDir()) {
        // The two lists run in parallel: entry n of the arguments belongs to message n. Here
        // message 52 gets the stored path as its one argument, next to the main message 51.
        QList<int> detail{kStagingDirectoryValidationFailedDetail};
        QList<QStringList> detailArgs{QStringList{stagingSetting}};
        const int written = setStateAndMessage(QStringLiteral("InstallFailed"), kStagingDirectoryValidationFailed,
                                               detail, false, detailArgs, QString());
        if (written == 0)
            showError(QStringLiteral("Staging directory does not exists; deploy failed"));
        return endRun(written == 0 ? int(kStagingDirectoryValidationFailed) : written, debranded);
    }
    CNVKOLAdapter kolAdapter(staging, staging, m_metadataInterface, m_bootEnvironment, debranded);
    return endRun(installStaged(kolAdapter, debranded), debranded);
}

// Staging is due for Pending, and for Scheduled when an earlier attempt left the message "retry at
// schedule time". Scheduled without that message means the files are already staged, so the
// function returns 34 and deploy() goes on.
int CInstallCommandExecutor::stageBeforeDeploy(const QString &requestStatus, const QStringList &messageIds)
{
    QString retryStage;
    // The stored ids are texts, so number 71 is first turned into its text form and then searched
    // for without regard to case.
    CGlobal::getMessageId(kRetryStageAtScheduleTime, retryStage);
    const bool due = isOneOfWords(requestStatus, {"Pending"})
                     || (isOneOfWords(requestStatus, {"Scheduled"}) && messageIds.contains(retryStage, Qt::CaseInsensitive));
    if (!due)
        return kSuccess;
    updateGranularStatus(kPendingRequestAccepted, QString(), true);
    const int result = m_stageStep->execute();
    VYN_LOG(CLogger::Info, QStringLiteral("In CInstallCommandExecutor::execute(); After stage retCode=%1").arg(result));
    return result;
}

// The inventory is read whole, given one member and written back whole. A failure is only logged:
// the time is for reporting and must not stop the deploy.
void CInstallCommandExecutor::recordDeployStart()
{
    CNVToolsSystemInventoryNS inventory;
    m_metadataInterface->getSystemInventoryNS(inventory);
    const QString start = CClock::instance().now().toString(kTimeFormat);
    inventory.setString(QStringLiteral("DeployStartTime"), start);
    VYN_LOG(CLogger::Info, QStringLiteral("Deploy Start time - %1").arg(start));
    if (m_metadataInterface->setSystemInventoryNS(inventory) != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Updating inventory results to systeminventory failed"));
}

// Pending is the one status that starts the hand-over. checkSelfUpdateDeploy replaces it with
// InProgress, so a second deploy meanwhile returns 0 without doing anything.
int CInstallCommandExecutor::deploySelfUpdate(const QString &stagingDirectory)
{
    if (!isOneOfWords(m_metadataInterface->getString(kRootNs, QStringLiteral("SelfUpdateStatus")), {"Pending"})) {
        showInfo(QStringLiteral("Self-update is in progress; doing nothing"));
        return 0;
    }
    return checkSelfUpdateDeploy(stagingDirectory);
}

int CInstallCommandExecutor::checkSelfUpdateDeploy(const QString &stagingDirectory)
{
    // The name is joined to the staging directory, and QDir::filePath returns an absolute name
    // unchanged, so a name with path parts could point outside that directory. Such a name does
    // not reach the signature check and ends in the same failure, 80, as a bad signature.
    const QString name = m_metadataInterface->getString(kRootNs, QStringLiteral("VYNCompName"));
    const bool plain = CGlobal::isPlainFileName(name);
    if (!plain)
        VYN_LOG(CLogger::Error, QStringLiteral("The agent's package name [%1] is no plain file name").arg(name));
    if (plain && m_securityUtility->checksigOne(QDir(stagingDirectory).filePath(name)) == 0) {
        CGlobal::resetNewerBuildCheck();
        // InProgress is set only after the signature check has passed. A failed check leaves
        // SelfUpdateStatus at Pending and sets the request to InstallFailed.
        m_metadataInterface->setString(kRootNs, QStringLiteral("SelfUpdateStatus"), QStringLiteral("InProgress"));
        showInfo(QStringLiteral("Another version of VYN is about to get deployed. VYN will now exit for self-update. "
                                "Use status command after sometime to know the deployment status"));
        return 0;
    }
    return failInstall(kCompSecurityVerficationFailed,
                       QStringLiteral("Signature verification of components failed; Staging Failed"));
}

// The message is shown only once the state is stored, and its number becomes the result. If the
// write fails, its code is returned instead, so the caller learns that InstallFailed was not
// recorded.
int CInstallCommandExecutor::failInstall(int messageNumber, const QString &message)
{
    const int written = writeState(this, QStringLiteral("InstallFailed"), messageNumber);
    if (written != 0)
        return written;
    showError(message);
    return messageNumber;
}

// The checks that can refuse come first, then the old result files are removed, then the settings
// are backed up, and the installer starts last. A refusal by the file or version check therefore
// leaves old result files and the previous backup as they were.
int CInstallCommandExecutor::installStaged(CNVKOLAdapter &kolAdapter, bool debranded)
{
    const int checked = checkStagedFiles(kolAdapter);
    if (checked != 0)
        return checked;
    const int version = kolAdapter.getKOLVersion();
    if (version != 0)
        return checkKOLVersion(version);
    // A leftover execution details file is only logged, but a leftover install details file ends
    // the deploy below, so the installer does not start next to an old one.
    if (kolAdapter.removeExecutionDetailsFiles() == 1)
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to remove KOL_Execution_Details.xml from path %1\n")
                                   .arg(QStringLiteral("/var/log/kol")));
    if (CNVKOLAdapter::removeInstallDetailsFile(debranded)) {
        VYN_LOG(CLogger::Error,
                QStringLiteral("Failed to remove %1\n").arg(CNVKOLAdapter::getInstallDetailsFilePath(debranded)));
        return setInstallFailed(this, debranded, kNoDetail, QStringList());
    }
    removeBaselineDatabaseFiles(kolAdapter);
    // Taken just before the installer starts, so that the restore at the start of
    // performPostDeployActivation brings back the settings as they were at this point.
    backUpSettings();
    return runKOLInstall(kolAdapter);
}

int CInstallCommandExecutor::checkStagedFiles(CNVKOLAdapter &kolAdapter)
{
    updateGranularStatus(kVerifyStagedFiles, QString(), true);
    // Both comparisons answer 0 when nothing is missing. The second one needs the inventory and is
    // left out for a direct deploy; it is also skipped when the first has already failed.
    bool present = kolAdapter.compareNVKOLFiles() == 0;
    if (present && !m_metadataInterface->getBool(kSettingsNs, QStringLiteral("DirectDeploy"))) {
        CNVToolsSystemInventoryNS inventory;
        m_metadataInterface->getSystemInventoryNS(inventory);
        QStringList excluded;
        // After a completed self-update the agent's own package is left out of the comparison, so
        // its absence from the staging directory does not fail the deploy.
        if (isOneOfWords(m_metadataInterface->getString(kRootNs, QStringLiteral("SelfUpdateStatus")), {"Completed"}))
            excluded << m_metadataInterface->getString(kRootNs, QStringLiteral("VYNCompName"));
        present = kolAdapter.compareComponents(inventory, excluded) == 0;
    }
    if (present)
        return 0;
    return failInstall(kInstallFailedDueToMissingFiles,
                       QStringLiteral("Deployment failed due to missing KOL files/components in the staging directory"));
}

int CInstallCommandExecutor::checkKOLVersion(int answer)
{
    // The answers listed here are also message numbers, so they can go to failInstall unchanged:
    // 49 is stored with InstallFailed and returned as 49. A new answer with its own text needs a
    // case here and a matching message number.
    switch (answer) {
    case kNVKOLVersionMismatch:
        return failInstall(answer, QStringLiteral("Version of KOL in the baseline ISO is lower than 7.4; Deploy Failed"));
    case kKOLVersionMismatchInHighSecurityMode:
        return failInstall(answer, QStringLiteral("Version of KOL in the baseline ISO is lower than 8.1.0; in higher "
                                                  "security modes, the minimum required version of KOL is 8.1.0; "
                                                  "Deploy Failed"));
    case CNVKOLAdapter::NVKOLExecutionError:
    case CNVKOLAdapter::KOLExecutionError:
        return failInstall(answer, QStringLiteral("Unable to execute KOL to verify KOL version; Deploy Failed"));
    default:
        return 1;
    }
}

void CInstallCommandExecutor::removeBaselineDatabaseFiles(CNVKOLAdapter &kolAdapter)
{
    // The temporary database files are removed only when the staged files bring their own baseline
    // database. A failed removal is logged and the installation continues.
    const QString staging = stagingDirectoryOf(m_metadataInterface);
    if (!QFileInfo::exists(QDir(staging).filePath(QStringLiteral("db/BaselineDB.pdb"))))
        return;
    QString directory;
    kolAdapter.getKOLTempDirectory(false, directory);
    if (!kolAdapter.removeDatabaseTempFiles(directory))
        VYN_LOG(CLogger::Info, QStringLiteral("Unable to remove .db and .shm files\n"));
}

void CInstallCommandExecutor::backUpSettings()
{
    // The factory may return no executor, hence the test. The result of the backup is not looked
    // at, so a failed backup does not stop the installation.
    const QSharedPointer<CCommandExecutor> backup = CCommandExecutorFactory::createBackupExportExecutor(
        m_runningAsService, true, kInstallingBackup, m_metadataInterface, true);
    if (backup)
        backup->execute();
}

int CInstallCommandExecutor::runKOLInstall(CNVKOLAdapter &kolAdapter)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Calling install() in nvkol adapter\n"));
    updateGranularStatus(kLaunchKOLInstall, QString(), true);
    const int code = kolAdapter.install();
    // The installer has ended by now, and clearing the stored process id keeps others from taking
    // it for a running one.
    m_metadataInterface->setInteger(kRootNs, QStringLiteral("NVKOLPID"), 0);
    // The code of install() goes to the audit log only. What happens next depends on the results
    // that updateDeployTiming reads, not on this number.
    VYN_AUDIT(CLogger::Info, QStringLiteral("install() returned retCode=%1\n").arg(code));
    return performPostDeployActivation(this, m_metadataInterface, m_adapter, m_zepInterface, m_bootEnvironment,
                                       m_runningAsService, m_rebootAfterDeploy, m_registerStep, m_rebootStep,
                                       m_verifyStep);
}

// Passes the result through unchanged. The audit log is flushed last, so entries written while
// gathering the logs are flushed as well.
int CInstallCommandExecutor::endRun(int result, bool debranded)
{
    gatherLogsIfRequested(m_metadataInterface, debranded);
    flushAuditLog();
    return result;
}

void CInstallCommandExecutor::gatherLogsIfRequested(CVYNMetadataInterface *metadataInterface, bool debranded)
{
    const bool saveLogs = metadataInterface->getBool(kSettingsNs, QStringLiteral("SaveLogs"));
    const QString staging = stagingDirectoryOf(metadataInterface);
    const bool selfUpdate = metadataInterface->getBool(kRootNs, QStringLiteral("IsSelfUpdate"));
    // Logs are gathered only when SaveLogs is set, and not in the boot environment or during a
    // self-update, where the agent is about to exit.
    if (m_bootEnvironment || selfUpdate || !saveLogs)
        return;
    QString archive;
    gatherlogs(QStringLiteral("Deploy"), true, true, staging, archive, false, debranded);
}

// ---- post-deploy operations ----

int CInstallCommandExecutor::performPostDeployActivation(CCommandExecutor *executor,
                                                         CVYNMetadataInterface *metadataInterface,
                                                         CZEPAdapter *adapter, CZEPInterface *zepInterface,
                                                         bool bootEnvironment, bool runningAsService,
                                                         bool rebootAfterDeploy,
                                                         const QSharedPointer<CCommandExecutor> &registerStep,
                                                         const QSharedPointer<CCommandExecutor> &rebootStep,
                                                         const QSharedPointer<CCommandExecutor> &verifyStep)
{
    // The restore has to come first. The lines below read the staging directory and write new
    // states and results, which a later restore could overwrite with older values.
    restoreSettingsFromInstallingBackup(runningAsService, metadataInterface, adapter, zepInterface, bootEnvironment);
    // The initializers follow the order of the members in CPostDeploy, not their names; a new
    // member there must be added at the same position here.
    const CPostDeploy run{executor,   metadataInterface, zepInterface, bootEnvironment, rebootAfterDeploy,
                          registerStep, rebootStep,      verifyStep,   stagingDirectoryOf(metadataInterface)};
    QString text;
    QStringList failedComponents;
    // This books times and results in the inventory before a finish function moves the state, so
    // the results are normally in place when a final state appears.
    const int outcome = updateDeployTiming(run.stagingDirectory, bootEnvironment, metadataInterface, text,
                                           failedComponents);
    showOn(executor, text);
    switch (outcome) {
    case RunSuccessRebootRequired:
        return finishRebootNeeded(run);
    case RunSuccess:
    case RunUpToDate:
        return finishInstalled(run);
    default:
        return finishFailed(run, outcome, failedComponents);
    }
}

int CInstallCommandExecutor::failSelfUpdateNotCarriedOut()
{
    const QString name = m_metadataInterface->getString(kRootNs, QStringLiteral("VYNCompName"));
    VYN_LOG(CLogger::Error, QStringLiteral("The self-update with %1 was not carried out; the deploy failed").arg(name));
    const bool debranded = CNVKOLAdapter::isDebrandedKOL(stagingDirectoryOf(m_metadataInterface));
    // Reported as a component failure: the package name becomes the argument of additional message
    // 7.
    const int result = setInstallFailed(this, debranded, RunFailedToRunComponent, {name});
    // A result other than 48 or 103 is the code of a failed state write. The self-update marks
    // then stay as they are, so they are not cleared while the failure is unrecorded.
    if (result != kNVKOLDeploymentFailed && result != kKOLDeploymentFailed)
        return result;
    m_metadataInterface->setBool(kRootNs, QStringLiteral("IsSelfUpdate"), false);
    // Completed also has an effect on the next deploy: checkStagedFiles then leaves this package
    // name out of its comparison.
    m_metadataInterface->setString(kRootNs, QStringLiteral("SelfUpdateStatus"), QStringLiteral("Completed"));
    return result;
}

int CInstallCommandExecutor::failOnKOLTimeout(CCommandExecutor *executor, bool debranded)
{
    showErrorOn(executor, QStringLiteral("KOL process is still running after 6 hour; timeout happened"));
    // The same pair of numbers as in setInstallFailed, but without additional messages or
    // component names, as no results are read from an installer that is still running.
    const int number = debranded ? kKOLDeploymentFailed : kNVKOLDeploymentFailed;
    const int written = writeState(executor, QStringLiteral("InstallFailed"), number);
    if (written != 0)
        return written;
    showErrorOn(executor, QStringLiteral("Deployment Failed"));
    return number;
}

int CInstallCommandExecutor::setInstallFailed(CCommandExecutor *executor, bool debranded, int outcome,
                                              const QStringList &failedComponents)
{
    const int number = debranded ? kKOLDeploymentFailed : kNVKOLDeploymentFailed;
    QList<int> additional;
    QList<QStringList> additionalArgs;
    QString updateManagerMessage;
    // A failed component gives message 7 with the names joined into one argument: A.zip and B.zip
    // become "A.zip,B.zip". With no names an empty argument list is still added, because the two
    // lists must have the same length. For other outcomes the text comes from the update manager's
    // own execution details.
    if (outcome == RunFailedToRunComponent) {
        additional << kComponentFailedToDeploy;
        additionalArgs << (failedComponents.isEmpty() ? QStringList()
                                                      : QStringList{failedComponents.join(QLatin1Char(','))});
    } else {
        // This temporary adapter gets no paths and no metadata interface; it is made only to read
        // the error text, so nothing that needs those may be called on it.
        updateManagerMessage = CNVKOLAdapter(QString(), QString(), nullptr, false, debranded).getExecutionDetailsError();
    }
    const int written = executor->setStateAndMessage(QStringLiteral("InstallFailed"), number, additional, false,
                                                     additionalArgs, updateManagerMessage);
    if (written != 0)
        return written;
    showErrorOn(executor, QStringLiteral("Deployment Failed"));
    return number;
}

int CInstallCommandExecutor::updateDeployTiming(const QString &stagingDirectory, bool bootEnvironment,
                                                CVYNMetadataInterface *metadataInterface, QString &outText,
                                                QStringList &failedComponents)
{
    const bool debranded = CNVKOLAdapter::isDebrandedKOL(stagingDirectory);
    CNVKOLAdapter kolAdapter(stagingDirectory, stagingDirectory, metadataInterface, bootEnvironment, debranded);
    CNVToolsSystemInventoryNS inventory;
    metadataInterface->getSystemInventoryNS(inventory);
    // The namespace object read from the record leaves the start out; the record's member has it.
    const QString startText = metadataInterface->getString(kInventoryNs, QStringLiteral("DeployStartTime"));
    // Put back because the whole object is written below; without this the stored start time would
    // be lost.
    if (!startText.isEmpty())
        inventory.setString(QStringLiteral("DeployStartTime"), startText);
    const QDateTime end = CClock::instance().now();
    bool ok = false;
    const QDateTime start = QDateTime::fromString(startText, kTimeFormat);
    // A missing or unreadable start gives 0 seconds instead of a meaningless number. The stored
    // start has lost its milliseconds: a start at 10:00:00.700 is read as 10:00:00, so an end at
    // 10:02:05.300 gives 125300 ms and, after the division, 125 seconds.
    const qlonglong seconds = start.isValid() ? start.msecsTo(end) / 1000 : 0;
    inventory.setLongLong(QStringLiteral("TotalDeployTimeInSecs"), seconds);
    inventory.setString(QStringLiteral("DeployEndTime"), end.toString(kTimeFormat));
    VYN_LOG(CLogger::Info, QStringLiteral("Deploy End time - %1").arg(end.toString(kTimeFormat)));
    VYN_LOG(CLogger::Info, QStringLiteral("Total Deploy time - %1").arg(seconds));
    const int outcome = kolAdapter.updateDeployResults(inventory);
    VYN_LOG(CLogger::Info, QStringLiteral("Return code from KOL %1\n").arg(outcome));
    const QString failedKey = QStringLiteral("FailedComponents");
    // The adapter uses this member to hand over the names. They are moved to the caller's list and
    // the member is removed, so it does not end up in the stored inventory.
    if (inventory.hasMember(failedKey)) {
        failedComponents = inventory.getStringList(failedKey, ok);
        inventory.removeMember(failedKey);
    }
    // With RunFailed the inventory is not written, and the times set above are dropped with it. A
    // failed write changes the text but not the outcome, so the finish function still follows what
    // the installer achieved.
    if (outcome == RunFailed) {
        outText = QStringLiteral("Failed to update deploy results");
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to update the System Inventory name space after deploy\n"));
    } else if (metadataInterface->setSystemInventoryNS(inventory) != 0) {
        outText = QStringLiteral("Failed to update deploy results");
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to update the deployment result in System Inventory namespace\n"));
    }
    flushAuditLog();
    return outcome;
}

int CInstallCommandExecutor::updateActivationResults(const QString &stagingDirectory,
                                                     CVYNMetadataInterface *metadataInterface, QString &outText)
{
    CNVKOLAdapter kolAdapter(stagingDirectory, stagingDirectory, metadataInterface, false, false);
    CNVToolsSystemInventoryNS inventory;
    // Stopping on a failed read matters because the object is written back whole; going on would
    // replace the stored inventory with an empty or partial one.
    const int read = metadataInterface->getSystemInventoryNS(inventory);
    if (read != 0) {
        outText = QStringLiteral("Failed to update activation results");
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to read the System Inventory name space\n"));
        return read;
    }
    const int applied = kolAdapter.updateActivationResults(inventory, false);
    // A failure to apply the results returns before the write, so the stored inventory stays as it
    // was.
    if (applied != 0)
        return applied;
    const int written = metadataInterface->setSystemInventoryNS(inventory);
    if (written != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to update the System Inventory name space after activation\n"));
    return written;
}

void CInstallCommandExecutor::writeDeployResultsFile(CVYNMetadataInterface *metadataInterface, QString &outText)
{
    // The path is made absolute from the current directory, so the message shown to the user names
    // the full location.
    const QString path = QDir::current().absoluteFilePath(kResultsFile);
    {
        // The inner block destroys the report object before the file is looked for below, so
        // whatever it does on destruction is done by then.
        CReport report(metadataInterface, path, true);
        report.generateReport(false);
    }
    // The file is named only if it really exists; otherwise the user is pointed to the status
    // command alone.
    outText = QFileInfo::exists(path)
                  ? QStringLiteral("For more details use vyn -status command or review %1").arg(path)
                  : QStringLiteral("For more details use vyn -status command");
}

void CInstallCommandExecutor::registerAutoVerification(CVYNMetadataInterface *metadataInterface, QString &outText,
                                                       const QSharedPointer<CCommandExecutor> &registerStep,
                                                       CZEPInterface *zepInterface)
{
    // Verify is read through the controller interface, and an unreadable value comes back empty,
    // which leads to no registration.
    const QString verify = controllerString(zepInterface, kRootNs, QStringLiteral("Verify"));
    VYN_LOG(CLogger::Info, QStringLiteral("auto verify is :%1 \n").arg(verify));
    const QString mode = metadataInterface->getString(kRootNs, QStringLiteral("Mode"));
    const QString status = metadataInterface->getString(kSettingsNs, QStringLiteral("RequestStatus"));
    VYN_LOG(CLogger::Info, QStringLiteral("status is :%1 \n").arg(status));
    // All three conditions must hold: an on-demand mode, autoVerify, and a state in which the
    // activation is still open. With mode autodeploy, for example, the function returns and leaves
    // outText as the caller passed it.
    if (!containsWord(mode, "ondemand") || !isOneOfWords(verify, {"autoVerify"})
        || !isOneOfWords(status, {"InstalledPendingReboot", "Activating"}))
        return;
    outText = QStringLiteral("Registering VYN service for autoVerification");
    // The text says that the registration was started, not that it worked; success is noted only
    // in the log.
    if (registerStep->execute() == 0)
        VYN_LOG(CLogger::Info, QStringLiteral("Successfully installed the service"));
}

void CInstallCommandExecutor::saveLastBootUptime(CVYNMetadataInterface *metadataInterface)
{
    // If no valid boot time is found, the formatted text is empty and that is what gets stored.
    QDateTime boot;
    CGlobal::getLastBootTime(boot);
    const QString text = boot.toString(kTimeFormat);
    VYN_LOG(CLogger::Info, QStringLiteral("Last boot uptime detected as %1. Saving it in ZEP\n").arg(text));
    metadataInterface->setString(kRootNs, QStringLiteral("LastBootUptime"), text);
}

// The controller's wait, at most an hour, so that no value of it holds the deploy for good.
void CInstallCommandExecutor::waitForInventoryRead(CZEPInterface *zepInterface)
{
    // An unreadable value comes back as 0, so the deploy continues without a wait.
    int seconds = controllerInteger(zepInterface, kSettingsNs, QStringLiteral("WaitTimeInSeconds"));
    if (seconds > kLongestInventoryWaitSeconds) {
        // QString::arg fills both places marked %2 with the second value: a setting of 5000 is
        // logged with 3600 named twice, and 3600 seconds are waited.
        VYN_LOG(CLogger::Warn, QStringLiteral("WaitTimeInSeconds %1 is more than %2 seconds; %2 seconds are waited")
                                   .arg(seconds)
                                   .arg(kLongestInventoryWaitSeconds));
        seconds = kLongestInventoryWaitSeconds;
    }
    VYN_LOG(CLogger::Info,
            QStringLiteral("Waiting for %1 seconds for the client to read system inventory results").arg(seconds));
    // Zero and negative values do not sleep. The limit also keeps the product within an int: 3600
    // seconds are 3,600,000 milliseconds, while a value above 2,147,483 seconds would overflow.
    if (seconds > 0)
        CGlobal::sleepMilliseconds(seconds * 1000);
}
