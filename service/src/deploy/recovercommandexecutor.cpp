/*
 * Replaces the state of a request left in "Staging" or "Installing" once nothing is working on it
 * any more. execute() reads the saved status and flags, returns early when another process is
 * active, and otherwise hands over to recoverStaging() or recoverInstalling(). New states go
 * through writeState(), and a non-zero result from it ends the repair at once. Results are message
 * numbers rather than success flags, so 28 means that no state was written here.
 */
#include "deploy/recovercommandexecutor.h"

#include "app/command.h"
#include "constants/constants.h"
#include "global/global.h"
#include "kol/isomounter.h"
#include "kol/nvkoladapter.h"
#include "logger/logger.h"
#include "state/vynmetadatainterface.h"

#include <QFileInfo>

namespace {

// The numbers serve two purposes: 57 and 58 are written with the state and also returned, 28 is
// only returned, and 64 and 71 are only attached as additional messages.
enum RecoveryMessage {
    kNothingRepaired = 28,
    kRecoveryStageFailed = 57,
    kRecoveryDeployFailed = 58,
    kScheduleMissed = 64,
    kRetryStageAtScheduleTime = 71
};

// The state of a repair could not be written.
constexpr int kStateNotWritten = 1;

const QString kRootNs = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kSettingsNs = QLatin1String(vynconst::kNamespaceSettings);

void logInfo(const QString &message)
{
    VYN_LOG(CLogger::Info, message);
}

} // namespace

CRecoverCommandExecutor::CRecoverCommandExecutor(bool runningAsService, bool silent,
                                                 CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter,
                                                 const QSharedPointer<CCommandExecutor> &finishSequence)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_metadatainterface(metadataInterface)
    , m_zepadapter(adapter)
    , m_finishexecutor(finishSequence)
{
}

CRecoverCommandExecutor::~CRecoverCommandExecutor() = default;

bool CRecoverCommandExecutor::isCommandAllowed()
{
    return true;
}

int CRecoverCommandExecutor::execute()
{
    isCommandAllowed();
    const QString requestStatus = m_metadatainterface->getString(kSettingsNs, QStringLiteral("RequestStatus"));
    const bool selfUpdate = m_metadatainterface->getBool(kRootNs, QStringLiteral("IsSelfUpdate"));
    const QString stagingDirectory = m_metadatainterface->getString(kRootNs, QStringLiteral("StagingDirectory"));
    const bool staging = isOneOfWords(requestStatus, {"Staging"});
    if (!staging && !isOneOfWords(requestStatus, {"Installing"}))
        return kNothingRepaired;
    if (isAnotherProcessAtWork())
        return kNothingRepaired;
    return staging ? recoverStaging() : recoverInstalling(selfUpdate, stagingDirectory);
}

bool CRecoverCommandExecutor::isAnotherProcessAtWork() const
{
    // Each side asks about the other: the service looks at the on-demand lock, an on-demand run
    // asks whether the service is running.
    return m_runningAsService ? CGlobal::isOnDemandLockHeld() : CGlobal::isServiceRunning();
}

bool CRecoverCommandExecutor::isUpdateManagerAtWork() const
{
    if (!CGlobal::isUpdateManagerServiceRunning())
        return false;
    logInfo(QStringLiteral("KOL is running; no recovery needed\n"));
    return true;
}

int CRecoverCommandExecutor::recoverStaging()
{
    if (isUpdateManagerAtWork())
        return kNothingRepaired;
    QList<int> additional;
    const QString state = stagingStateBySchedule(additional);
    const int written = writeState(state, kRecoveryStageFailed, additional);
    if (written != 0)
        return written;
    // A stage put back to "Scheduled" or set to "ScheduleFailed" skips this log line but returns
    // 57 as well.
    if (state == QLatin1String("StageFailed"))
        logInfo(QStringLiteral("Successfully recovered from staging; state set to StageFailed"));
    return kRecoveryStageFailed;
}

QString CRecoverCommandExecutor::stagingStateBySchedule(QList<int> &additional)
{
    const QString status = m_metadatainterface->getMXScheduleStatusText();
    const bool inProgress = status.compare(QLatin1String("In Progress"), Qt::CaseInsensitive) == 0;
    // Without an active schedule, or with one already in progress, the failure belongs to the
    // stage itself and gets no additional message.
    if (!m_metadatainterface->isScheduleActive() || inProgress)
        return QStringLiteral("StageFailed");
    // Only a schedule still waiting, with this option, gets a second chance: the request returns
    // to "Scheduled" with message 71. A failed dismount is logged and does not stop this.
    if (status.compare(QLatin1String("Waiting"), Qt::CaseInsensitive) == 0
        && m_metadatainterface->getScheduleOptions().compare(QLatin1String("StageImmediatelyAndRetryAtDeployTime"),
                                                              Qt::CaseInsensitive)
               == 0) {
        additional << kRetryStageAtScheduleTime;
        ejectBaselineImage();
        return QStringLiteral("Scheduled");
    }
    additional << kScheduleMissed;
    return QStringLiteral("ScheduleFailed");
}

void CRecoverCommandExecutor::ejectBaselineImage()
{
    CIsoMounter mounter(m_zepadapter);
    if (mounter.dismountIso(QStringLiteral("DVD")) == 0)
        logInfo(QStringLiteral("Dismounting ISO Success\n"));
    else
        VYN_LOG(CLogger::Error, QStringLiteral("Dismounting ISO failed\n"));
}

int CRecoverCommandExecutor::recoverInstalling(bool selfUpdate, const QString &stagingDirectory)
{
    if (!selfUpdate)
        return isUpdateManagerAtWork() ? kNothingRepaired : failInstall(false);
    const bool debranded = CNVKOLAdapter::isDebrandedKOL(CGlobal::hostPath(stagingDirectory));
    // Checked before the update manager: when the details file exists, the finish sequence runs
    // even if the update manager service is up.
    if (QFileInfo::exists(CNVKOLAdapter::getInstallDetailsFilePath(debranded))) {
        logInfo(QStringLiteral("KOL_InstallDetails.xml exists; running deploy finish as part of recovery\n"));
        m_finishexecutor->execute();
        // The finish sequence's own result is dropped, since the recovery itself wrote nothing.
        return kNothingRepaired;
    }
    return isUpdateManagerAtWork() ? kNothingRepaired : failInstall(true);
}

int CRecoverCommandExecutor::failInstall(bool selfUpdate)
{
    QList<int> none;
    const int written = writeState(QStringLiteral("InstallFailed"), kRecoveryDeployFailed, none);
    if (written != 0)
        return written;
    logInfo(QStringLiteral("Successfully recovered from installing; state set to InstallFailed"));
    // Cleared only after the state is written, so a failed write leaves the flag set and the next
    // recovery takes the self-update path again.
    if (selfUpdate)
        m_metadatainterface->setBool(kRootNs, QStringLiteral("IsSelfUpdate"), false);
    return kRecoveryDeployFailed;
}

// The base answers a state it could not write with the message number itself, which would read as
// a repair; that becomes a failure here.
int CRecoverCommandExecutor::writeState(const QString &state, int messageNumber, QList<int> &additional)
{
    QList<QStringList> noArgs;
    const int written = setStateAndMessage(state, messageNumber, additional, false, noArgs, QString());
    // For example, 57 coming back for message 57 becomes 1, while 0 and other results pass through
    // unchanged.
    return written == messageNumber ? kStateNotWritten : written;
}
