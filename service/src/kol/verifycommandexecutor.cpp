/*
 * Decides whether a deployment that was staged and installed now counts as activated, and records
 * the verdict. execute takes the run lock and asks for admission. runAdmitted then sets the
 * "Verify" marker to "verifying" and takes one of three ways: forced activation, a pending state
 * kept for lack of a reboot, or a full check of files, components and, debranded, the update
 * manager's own verification. The marker ends as "noVerify", or as its earlier value when the
 * reboot is still due. The boot time read on the way is kept in m_currentBootTime and stored only
 * once a check has finished.
 */
#include "kol/verifycommandexecutor.h"

#include "app/command.h"
#include "constants/constants.h"
#include "global/global.h"
#include "global/runlock.h"
#include "kol/nvkoladapter.h"
#include "logger/logger.h"

#include <QFileInfo>

namespace {

// Message numbers and results of the verification.
enum VerifyMessage {
    // Success is 34, not 0. The metadata calls and comparisons below report success as 0, so the
    // two conventions must not be mixed.
    kSuccess = 34,
    kActivationFailed = 74,
    kActivationFailedDetail = 75,
    kActivationFailedDueToMissingFiles = 76,
    kRebootDetectionFailed = 81,
    kLaunchKOLVerify = 120,
    kVerifyStagedFiles = 122
};
const int kAdmissionRefused = 15;

const QString kRootNs = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kSettingsNs = QLatin1String(vynconst::kNamespaceSettings);
const QString kRequestStatus = QStringLiteral("RequestStatus");
// Marker of the verification's progress: "verifying" during a run, "noVerify" once one has
// finished. Any other value counts as not yet verified.
const QString kVerifyKey = QStringLiteral("Verify");
const QString kActivated = QStringLiteral("Activated");
const QString kActivateFailed = QStringLiteral("ActivateFailed");
// Writes LastBootUptime and parses it back. Text stored in another format would not parse, would
// count as the earliest time and so would read as a reboot.
const QString kBootTimeFormat = QStringLiteral("yyyyMMddhhmmss");

// Boot times more than this far apart tell a reboot; closer ones are the same boot read across a clock step.
const qint64 kRebootToleranceSeconds = CGlobal::kSameBootToleranceSeconds;
// A boot time that is missing or does not parse stands for the earliest time.
const qint64 kEarliestSeconds = -(qint64(1) << 50);

qint64 secondsOf(const QDateTime &time)
{
    return time.isValid() ? time.toSecsSinceEpoch() : kEarliestSeconds;
}

} // namespace

// metadataInterface is dereferenced here and must not be null. The service manager is called on
// every admitted run, the deregister step only when the service is to be removed.
CVerifyCommandExecutor::CVerifyCommandExecutor(bool runningAsService, bool silent,
                                               CVYNMetadataInterface *metadataInterface,
                                               const QSharedPointer<CCommandExecutor> &deregisterStep,
                                               const CNVToolsServiceManagerSharedPtr &serviceManager,
                                               bool deployStep, bool force)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_deployflag(deployStep)
    , m_forceflag(force)
    , m_metadata(*metadataInterface)
    , m_serviceManager(serviceManager)
    , m_deregisterExecutor(deregisterStep)
{
}

CVerifyCommandExecutor::~CVerifyCommandExecutor() = default;

void CVerifyCommandExecutor::show(const QString &message)
{
    displayAndLog(message, true, true, KindInfo);
}

bool CVerifyCommandExecutor::isCommandAllowed()
{
    // Read before the sync, so the sync cannot change the state judged here; the marker below is
    // read after it. runAdmitted reads the state again.
    const QString status = m_metadata.getString(kSettingsNs, kRequestStatus);
    m_metadata.syncFromZEPToDB(true, true);
    const QString verify = m_metadata.getString(kRootNs, kVerifyKey);
    VYN_LOG(CLogger::Info, QString("auto verify value is : %1 \n").arg(verify));
    if (isOneOfWords(verify, {"noVerify"})) {
        show(QStringLiteral("Verify command is not allowed as verification is already performed"));
        return false;
    }
    // isVerificationInterrupted shows the refusal itself, so nothing is shown here.
    if (isOneOfWords(verify, {"verifying"}) && !isVerificationInterrupted())
        return false;
    // "Activated" is admitted too: runAdmitted may still have to remove the service, or to repeat
    // a verification that was killed after writing that state.
    if (isOneOfWords(status, {"InstalledPendingReboot", "Activating", "Activated"}))
        return true;
    show(QStringLiteral("Current deploy status is %1. Verify command is not allowed").arg(status));
    return false;
}

// "verifying" left behind by a verification that holds no run lock is one that was killed: it is
// verified again. While another process holds the lock the verification is in progress.
bool CVerifyCommandExecutor::isVerificationInterrupted()
{
    // execute already holds a CRunLock at this point, so this is a second one in the same process.
    // The test relies on isHeld failing for another process's lock, not for that outer one.
    const CRunLock alone;
    if (!alone.isHeld()) {
        show(QStringLiteral("Verify command is not allowed when verification is in progress"));
        return false;
    }
    VYN_LOG(CLogger::Warn, QStringLiteral("The verification before this one did not finish; verifying again"));
    return true;
}

// The run lock is held for the whole run, so that a verification in progress is told from one killed.
int CVerifyCommandExecutor::execute()
{
    // Taken before admission, which reads the marker, and kept until the audit log is flushed.
    const CRunLock runLock;
    const int result = isCommandAllowed() ? runAdmitted() : kAdmissionRefused;
    if (CLogger *logger = globalLogger())
        logger->flushAuditLog();
    return result;
}

int CVerifyCommandExecutor::runAdmitted()
{
    m_stagingDirectory = m_metadata.getString(kRootNs, QStringLiteral("StagingDirectory"));
    const QString status = m_metadata.getString(kSettingsNs, kRequestStatus);
    const int serviceState = m_serviceManager->getServiceState();
    // Removal is due only in an on-demand mode and with the service in one of these two states;
    // any other state leaves nothing to deregister.
    const bool removalDue =
        m_metadata.getString(kRootNs, QStringLiteral("Mode")).contains(QLatin1String("onDemand"), Qt::CaseInsensitive)
        && (serviceState == CNVToolsServiceManager::Running || serviceState == CNVToolsServiceManager::NotRunning);
    // Must be read before the marker is overwritten below: keepPendingState puts this value back.
    const QString earlierVerify = m_metadata.getString(kRootNs, kVerifyKey);
    // "Activated" under the marker of a killed verification was written before that run's last steps
    // (the inventory, the marker, the boot time): verified again.
    if (isOneOfWords(status, {"Activated"}) && !isOneOfWords(earlierVerify, {"verifying"}))
        return removalDue ? removeService() : int(kSuccess);

    // Written before the checks start, so that a killed run leaves it behind for the next one to
    // find. A failed write is only logged.
    if (m_metadata.setString(kRootNs, kVerifyKey, QStringLiteral("verifying")) == 0)
        VYN_LOG(CLogger::Info, QStringLiteral("successfully set verify field to verifying"));
    else
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to set verify field to verifying"));
    // The verification goes on whatever the removal gave.
    if (removalDue)
        removeService();
    // Only checkActivation sets this; after a forced or pending run the logs are gathered with
    // false.
    bool debranded = false;
    const int result = verifyOneWay(earlierVerify, debranded);
    collectLogs(debranded);
    return result;
}

// The step's result becomes the run's result only when the state was already "Activated"; before a
// verification it is dropped.
int CVerifyCommandExecutor::removeService()
{
    show(QStringLiteral("Stopping and deregistering the service used for autoverification"));
    return m_deregisterExecutor->execute();
}

// Force wins over everything. A deploy step skips the reboot test but still reads the boot time,
// so that markVerified can store it as the reference for later runs.
int CVerifyCommandExecutor::verifyOneWay(const QString &earlierVerify, bool &debranded)
{
    m_currentBootTime = QDateTime();
    if (m_deployflag) {
        VYN_LOG(CLogger::Info, QStringLiteral("Verifying before moving the state to activated"));
        if (!m_forceflag && !CGlobal::getLastBootTime(m_currentBootTime))
            m_currentBootTime = QDateTime();
    }
    if (m_forceflag)
        return forceActivation();
    // The order matters: detectReboot sets m_currentBootTime and may record a message, so a deploy
    // step must not reach it.
    if (!m_deployflag && !detectReboot())
        return keepPendingState(earlierVerify);
    const int result = checkActivation(debranded);
    // Also done after a failed check: the marker then reads "noVerify", and isCommandAllowed
    // refuses another run while it stays so.
    markVerified(true);
    return result;
}

// Records "Activated" without looking at files, components or boot time. LastBootUptime stays as
// it was.
int CVerifyCommandExecutor::forceActivation()
{
    // Stands when the first state write fails; nothing is shown then.
    int result = kActivationFailed;
    if (m_metadata.setString(kSettingsNs, kRequestStatus, kActivated) == 0) {
        QList<int> numbers;
        QList<QStringList> args;
        const bool recorded = setStateAndMessage(kActivated, kSuccess, numbers, false, args, QString()) == 0;
        show(recorded ? QStringLiteral("Force Verification successful") : QStringLiteral("Verification failed"));
        result = recorded ? int(kSuccess) : int(kActivationFailed);
    }
    markVerified(false);
    return result;
}

// Leaves the request state and LastBootUptime alone, so the next run compares with the same boot
// time. A marker of "verifying" from a killed run is put back as "verifying", and an empty one as
// empty.
int CVerifyCommandExecutor::keepPendingState(const QString &earlierVerify)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Could not detect reboot\n"));
    show(QStringLiteral("Requires reboot to activate some of the components. Use -activate command to reboot"));
    if (m_metadata.setString(kRootNs, kVerifyKey, earlierVerify) == 0)
        VYN_LOG(CLogger::Info, QString("successfully reset the verify field to %1").arg(earlierVerify));
    else
        VYN_LOG(CLogger::Info, QString("Failed to reset the verify field to %1").arg(earlierVerify));
    return kRebootDetectionFailed;
}

void CVerifyCommandExecutor::markVerified(bool withBootTime)
{
    if (m_metadata.setString(kRootNs, kVerifyKey, QStringLiteral("noVerify")) == 0)
        VYN_LOG(CLogger::Info, QStringLiteral("successfully set verify field to noverify\n"));
    else
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to set verify field to noverify\n"));
    // An unreadable boot time is not stored; the earlier reference stays.
    if (withBootTime && m_currentBootTime.isValid())
        m_metadata.setString(kRootNs, QStringLiteral("LastBootUptime"), m_currentBootTime.toString(kBootTimeFormat));
}

void CVerifyCommandExecutor::collectLogs(bool debranded)
{
    if (m_metadata.getBool(kSettingsNs, QStringLiteral("SaveLogs"))) {
        QString archive;
        gatherlogs(QStringLiteral("Verify"), true, true, CGlobal::hostPath(m_stagingDirectory), archive, false,
                   debranded);
    }
    // Cleared after the verification because componentCheck reads this name as an exclusion;
    // clearing it earlier would bring the agent's own package into the comparison.
    m_metadata.setString(kRootNs, QStringLiteral("VYNCompName"), QString());
}

// Compares the stored boot time with the current one. No stored time but a readable current one
// gives a reboot, since the earliest time plus the tolerance is still smaller. Both missing are
// equal, hence no reboot.
bool CVerifyCommandExecutor::detectReboot()
{
    VYN_AUDIT(CLogger::Info, QStringLiteral("In else case of m_forceflag"));
    const QString saved = m_metadata.getString(kRootNs, QStringLiteral("LastBootUptime"));
    VYN_LOG(CLogger::Info, QString("In verify; last boot uptime detected as %1\n").arg(saved));
    const qint64 savedSeconds = secondsOf(QDateTime::fromString(saved, kBootTimeFormat));
    m_currentBootTime = QDateTime();
    if (!CGlobal::getLastBootTime(m_currentBootTime))
        m_currentBootTime = QDateTime();
    VYN_LOG(CLogger::Info,
            QString("In verify; current boot uptime detected as %1\n").arg(m_currentBootTime.toString(kBootTimeFormat)));
    const qint64 currentSeconds = secondsOf(m_currentBootTime);
    // Strict: a difference of exactly the tolerance is still the same boot.
    if (savedSeconds + kRebootToleranceSeconds < currentSeconds) {
        VYN_AUDIT(CLogger::Info, QStringLiteral("Current boot uptime is more than last boot uptime; Reboot detected"));
        return true;
    }
    // Reached when the clock was set back beyond the tolerance, or when the current boot time
    // could not be read while a stored one exists. Only this branch records message 81; the caller
    // returns 81 for both kinds of false.
    if (currentSeconds < savedSeconds - kRebootToleranceSeconds) {
        VYN_AUDIT(CLogger::Info,
                  QStringLiteral("Current boot uptime is less than last boot uptime; Reboot detection failed"));
        m_metadata.setString(kSettingsNs, QStringLiteral("MessageID"), CGlobal::messageName(kRebootDetectionFailed));
        m_metadata.syncNVToolsToMX(true, false);
        return false;
    }
    VYN_AUDIT(CLogger::Info, QStringLiteral("Server Reboot didn't happen so not verifying"));
    return false;
}

// Runs the component, file and version checks one after another, without stopping at the first
// failure, and then judges them together. Any failure gives "ActivateFailed" with 76.
int CVerifyCommandExecutor::checkActivation(bool &debranded)
{
    const QString staging = CGlobal::hostPath(m_stagingDirectory);
    const bool stagingExists = QFileInfo(staging).isDir();
    debranded = CNVKOLAdapter::isDebrandedKOL(staging);
    CNVKOLAdapter adapter(staging, staging, &m_metadata, false, debranded);
    CNVToolsSystemInventoryNS inventory;
    const int components = componentCheck(adapter, inventory);
    updateGranularStatus(kVerifyStagedFiles, QString(), false);
    const int files = adapter.compareNVKOLFiles();
    const int version = adapter.getKOLVersion();
    if (version != 0 || !stagingExists || components != 0 || files != 0) {
        VYN_LOG(CLogger::Warn, QStringLiteral("Activation failed due to missing KOL files\n"));
        int result = 0;
        // The returned flag is not needed: result is filled whether or not the state was written.
        recordFinalState(kActivateFailed, kActivationFailedDueToMissingFiles, {}, {}, result);
        return result;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Required KOL files and components are present\n"));
    // Stays true when not debranded, where adapter.verify is not run; the inventory update is told
    // so.
    bool verificationSkipped = true;
    if (debranded) {
        updateGranularStatus(kLaunchKOLVerify, QString(), false);
        HIntentList failed;
        if (adapter.verify(failed) != 0) {
            QStringList names;
            bool found = false;
            // A null entry adds an empty name: "a.rpm" followed by null gives "a.rpm,". The joined
            // text is the single argument of detail message 75.
            for (const HSharedPtr &item : failed)
                names << (item ? item->getString(QStringLiteral("filename"), found) : QString());
            VYN_LOG(CLogger::Warn,
                    QStringLiteral("Activation failed because some installed component versions have not been effected \n"));
            int result = 0;
            if (recordFinalState(kActivateFailed, kActivationFailed, {kActivationFailedDetail},
                                 {QStringList{names.join(QLatin1Char(','))}}, result))
                show(QStringLiteral("Verification failed"));
            return result;
        }
        verificationSkipped = false;
    }
    if (m_metadata.setString(kSettingsNs, kRequestStatus, kActivated) == 0)
        VYN_AUDIT(CLogger::Info, QString("State successfully set to %1").arg(kActivated));
    // Does not affect the result: even if the inventory cannot be updated, the run goes on to
    // record success.
    updateInventory(adapter, inventory, verificationSkipped);
    int result = 0;
    if (recordFinalState(kActivated, kSuccess, {}, {}, result))
        show(QStringLiteral("Verification successful"));
    return result;
}

// Fills inventory and returns 0 only when the comparison found nothing wrong; an unreadable
// inventory counts as a failure. After a completed self update the agent's own package is left out
// of the comparison.
int CVerifyCommandExecutor::componentCheck(const CNVKOLAdapter &adapter, CNVToolsSystemInventoryNS &inventory)
{
    if (m_metadata.getSystemInventoryNS(inventory) != 0)
        return 1;
    QStringList exclusions;
    if (isOneOfWords(m_metadata.getString(kRootNs, QStringLiteral("SelfUpdateStatus")), {"Completed"}))
        exclusions << m_metadata.getString(kRootNs, QStringLiteral("VYNCompName"));
    return adapter.compareComponents(inventory, exclusions);
}

// result is set on both paths; the return value tells whether the state was written. If writing
// "Activated" fails and the base returns 34, result becomes 74.
bool CVerifyCommandExecutor::recordFinalState(const QString &state, int messageNumber, QList<int> numbers,
                                              QList<QStringList> args, int &result)
{
    const int written = setStateAndMessage(state, messageNumber, numbers, false, args, QString());
    if (written == 0) {
        result = messageNumber;
        return true;
    }
    // The base gives the message number itself for a state it could not write: never success.
    result = written == kSuccess ? int(kActivationFailed) : written;
    return false;
}

// Reads the inventory afresh, marks the activation results in it and writes it back. If the
// reading or the marking fails, nothing is written.
void CVerifyCommandExecutor::updateInventory(const CNVKOLAdapter &adapter, CNVToolsSystemInventoryNS &inventory,
                                             bool verificationSkipped)
{
    if (m_metadata.getSystemInventoryNS(inventory) != 0) {
        show(QStringLiteral("Failed to update activation results"));
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to read the System Inventory name space\n"));
        return;
    }
    if (adapter.updateActivationResults(inventory, verificationSkipped) != 0)
        return;
    CNVToolsSystemInventoryNS copy;
    copy = inventory;
    if (m_metadata.setSystemInventoryNS(copy) != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to update the System Inventory name space after activation\n"));
}
