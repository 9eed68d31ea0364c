/*
 * Carries a scheduled stage and deploy forward across separate runs. execute() reads the
 * controller time and the stored schedule status, stops early outside the auto-deploy modes, and
 * otherwise lets the status pick a handler. The handlers compare the controller time with the
 * scheduled time, run the stage step or the deploy sequence when it is due, and store the status
 * from which the next run continues. They share m_controllerTime, so it must be read before the
 * first time check.
 */
#include "deploy/schedulecommandexecutor.h"

#include "app/command.h"
#include "constants/constants.h"
#include "deploy/report.h"
#include "global/global.h"
#include "hintent/coperatingsystemsettingsns.h"
#include "logger/logger.h"
#include "rest/zepinterface.h"
#include "state/vynmetadatainterface.h"

#include <QDateTime>

namespace {

// These numbers play two roles: 15, 34 and 50 are compared with the results of the steps, and the
// schedule numbers are handed on as message ids. Changing a value here alone breaks those
// comparisons or reports another message.
enum ScheduleMessage {
    kAdmissionRefused = 15,
    kSuccess = 34,
    kKolRunningInstanceFound = 50,
    kScheduleMissed = 64,
    kUnsupportedModeForSchedule = 65,
    kInvalidScheduleTime = 66
};

// Run results of a run that ran no step.
constexpr int kNothingToDo = 0;
constexpr int kNoStepRun = 1;

// How late a run may find the scheduled time: up to 15 minutes it has arrived, from 16 on it is missed.
constexpr int kArrivedWithinMinutes = -15;
// Must stay one below kArrivedWithinMinutes. A gap would leave a minute that is neither arrived
// nor missed, and an overlap would make one minute both.
constexpr int kMissedFromMinutes = -16;

const QString kRootNs = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kSettingsNs = QLatin1String(vynconst::kNamespaceSettings);
const QString kServerSettingsNs = QLatin1String(vynconst::kNamespaceNvServerSettings);

QDateTime isoDateTime(const QString &text)
{
    return CReport::utcDateTime(text);
}

// A refusal or an already running instance says nothing about the update itself, so callers keep
// the schedule open for another run instead of failing it.
bool isRetriable(int stepResult)
{
    return stepResult == kAdmissionRefused || stepResult == kKolRunningInstanceFound;
}

void logInfo(const QString &message)
{
    VYN_LOG(CLogger::Info, message);
}

void logError(const QString &message)
{
    VYN_LOG(CLogger::Error, message);
}

const char kMissedWhileNotServed[] = "Unable to honor the schedule request, it can happen if service is not running or "
                                     "the mode is not AutoDeploy/AutoDeployReboot at the schedule time.";

} // namespace

// Both steps are called without a null check and the metadata interface is kept as a raw pointer,
// so all three must be valid, and the interface must outlive this object.
CScheduleCommandExecutor::CScheduleCommandExecutor(bool runningAsService, bool silent,
                                                   CVYNMetadataInterface *metadataInterface,
                                                   const QSharedPointer<CCommandExecutor> &stageStep,
                                                   const QSharedPointer<CCommandExecutor> &deploySequence,
                                                   bool bootEnvironment)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_metadatainterface(metadataInterface)
    , m_stageStep(stageStep)
    , m_deploySequence(deploySequence)
    , m_bootEnvironment(bootEnvironment)
{
}

// Looks at the request status, not at the schedule status. The waiting handlers call it once the
// time has arrived, to notice a request that has moved on in the meantime.
bool CScheduleCommandExecutor::isCommandAllowed()
{
    const QString requestStatus = settingsString("RequestStatus");
    if (isOneOfWords(requestStatus, {"Pending", "Scheduled", "Staged"}))
        return true;
    logInfo(QStringLiteral("Command is not allowed when the request status is %1.").arg(requestStatus));
    return false;
}

int CScheduleCommandExecutor::execute()
{
    // Read once so that the time checks of a run agree with each other; continueAfterStage() reads
    // it again because a stage takes time.
    m_controllerTime = m_metadatainterface->getControllerDateTime();
    const int status = m_metadatainterface->getScheduleStatus();
    logInfo(QStringLiteral("Schedule current State = %1.").arg(CVYNMetadataInterface::scheduleStatusText(status)));
    const QString options = m_metadatainterface->getScheduleOptions();
    logInfo(QStringLiteral("Schedule Option = %1.").arg(options));
    const QString requestStatus = settingsString("RequestStatus");
    const QString selfUpdateStatus = rootString("SelfUpdateStatus");

    // Outside the auto-deploy modes no step runs. A schedule already 16 minutes late is failed;
    // otherwise its status stays untouched, so it can still be honored if the mode changes in
    // time.
    if (!isAutoDeployMode()) {
        if (isScheduleMissed()) {
            failSchedule(kScheduleMissed);
            logError(QLatin1String(kMissedWhileNotServed));
        } else {
            setAdditionalMessageIds({kUnsupportedModeForSchedule});
            logInfo(QStringLiteral("Cannot process schedule request at this moment as the current mode is not "
                                   "supported for schedule."));
        }
        return kNothingToDo;
    }
    switch (status) {
    case CZEPInterface::SchedulePending:
        return processPendingSchedule(options);
    case CZEPInterface::ScheduleWaitingForStageAndDeploy:
    // Both waiting states share a handler, since the deploy sequence is run the same way whether
    // or not an earlier stage attempt failed.
    case CZEPInterface::ScheduleWaitingForRetryStageAndDeploy:
        return processWaitingForStageAndDeploy();
    case CZEPInterface::ScheduleWaitingForDeploy:
        return processWaitingForDeploy();
    case CZEPInterface::ScheduleDeployInProgress:
        return processDeployInProgress(requestStatus, selfUpdateStatus);
    default:
        logInfo(QStringLiteral("Nothing to do... Schedule request completed or discarded."));
        return kNothingToDo;
    }
}

int CScheduleCommandExecutor::processPendingSchedule(const QString &options)
{
    const QString scheduled = m_metadatainterface->getScheduledDateTime();
    // Has to come before the time checks: minutesToScheduledTime() reports 0 minutes for an
    // invalid scheduled time, which would count as arrived and start a deploy.
    if (!isoDateTime(scheduled).isValid()) {
        logInfo(QStringLiteral("Schedule time is not valid, can not accept the request."));
        failSchedule(kInvalidScheduleTime, {scheduled});
        return kNoStepRun;
    }
    if (isScheduleMissed()) {
        failSchedule(kScheduleMissed);
        logError(QStringLiteral("Unable to honor the schedule request, it can happen if schedule time selected is "
                                "already passed."));
        return kNoStepRun;
    }
    if (!isOneOfWords(options, {"StageImmediately", "StageImmediatelyAndRetryAtDeployTime"})) {
        // Stored before the time check, so that a run which is too early leaves the schedule
        // waiting and the next run no longer treats it as new.
        m_metadatainterface->setScheduleStatus(CZEPInterface::ScheduleWaitingForStageAndDeploy);
        if (!isScheduleTimeArrived())
            return kNoStepRun;
        return deployOrWaitAgain(CZEPInterface::ScheduleWaitingForStageAndDeploy,
                                 QStringLiteral("Stage/Deploy not permitted at this moment."));
    }
    const int staged = performScheduleStage();
    if (staged == kSuccess)
        return continueAfterStage(staged);
    // The schedule status is left pending here, so the next run tries the stage again.
    if (isRetriable(staged)) {
        logInfo(QStringLiteral("Deploy not permitted at this moment."));
        return staged;
    }
    // With StageImmediately a failed stage ends the schedule, and the stage result becomes the
    // message number. The other option keeps the schedule and tries again at the deploy time.
    if (isOneOfWords(options, {"StageImmediately"})) {
        failSchedule(staged);
        logInfo(QStringLiteral("Could not honor the schedule as schedule stage failed."));
    } else {
        m_metadatainterface->setScheduleStatus(CZEPInterface::ScheduleWaitingForRetryStageAndDeploy);
    }
    return staged;
}

int CScheduleCommandExecutor::continueAfterStage(int stageResult)
{
    // The status is read afresh because the stage may have changed it. An activated request has
    // nothing left to deploy, so the schedule is closed.
    if (isOneOfWords(settingsString("RequestStatus"), {"Activated"})) {
        m_metadatainterface->setScheduleStatus(CZEPInterface::ScheduleCompleted);
        return stageResult;
    }
    m_controllerTime = m_metadatainterface->getControllerDateTime();
    qint64 minutes = 0;
    // There is no lower limit here, unlike in isScheduleTimeArrived(). If the stage ends 30
    // minutes after the scheduled time, minutes is -30 and the deploy still follows at once; left
    // waiting, the next run would count it as missed. An unreadable controller time means waiting.
    if (!minutesToScheduledTime(minutes) || minutes > 0) {
        m_metadatainterface->setScheduleStatus(CZEPInterface::ScheduleWaitingForDeploy);
        return stageResult;
    }
    return deployOrWaitAgain(CZEPInterface::ScheduleWaitingForDeploy,
                             QStringLiteral("Deploy not permitted at this moment."));
}

int CScheduleCommandExecutor::processWaitingForStageAndDeploy()
{
    if (!isScheduleTimeArrived())
        return processNotArrived();
    if (!isCommandAllowed()) {
        logError(QStringLiteral("Unable to honor the schedule request as deploy not allowed in the state %1")
                     .arg(settingsString("RequestStatus")));
        giveUpSchedule();
        return kNoStepRun;
    }
    return deployOrWaitAgain(CZEPInterface::ScheduleWaitingForStageAndDeploy,
                             QStringLiteral("Stage/Deploy not permitted at this moment."));
}

int CScheduleCommandExecutor::processWaitingForDeploy()
{
    if (!isScheduleTimeArrived())
        return processNotArrived();
    if (!isCommandAllowed()) {
        giveUpSchedule();
        return kNoStepRun;
    }
    // For a requestor other than NVMexar, the staged content must still belong to the baseline in
    // the settings, so a changed URI fails the schedule before anything is deployed.
    if (rootString("OperationRequestor").compare(QLatin1String("NVMexar"), Qt::CaseInsensitive) != 0
        && isBaselineUriChanged()) {
        logError(QStringLiteral("Unable to honor the schedule request, baseline URI has been changed."));
        failSchedule(kScheduleMissed);
        return kNoStepRun;
    }
    return deployOrWaitAgain(CZEPInterface::ScheduleWaitingForDeploy,
                             QStringLiteral("Deploy not permitted at this moment."));
}

// The status goes to in progress before the deploy starts, so it is already stored while the
// sequence runs. A refused deploy puts waitingStatus back; any other result, failures included, is
// closed by finishDeploy() and not retried.
int CScheduleCommandExecutor::deployOrWaitAgain(int waitingStatus, const QString &refusedMessage)
{
    m_metadatainterface->setScheduleStatus(CZEPInterface::ScheduleDeployInProgress);
    const int deployed = performScheduleDeploy();
    if (!isRetriable(deployed)) {
        finishDeploy();
        return deployed;
    }
    logInfo(refusedMessage);
    m_metadatainterface->setScheduleStatus(waitingStatus);
    return deployed;
}

// Reached when the time is still ahead, more than 15 minutes past, or unknown because the
// controller time is invalid. The changed request is tested first, so a schedule overtaken by an
// on-demand run is given up without setting the ScheduleFailed state, even when it is also late.
int CScheduleCommandExecutor::processNotArrived()
{
    if (isRequestChangedSinceSchedule()) {
        logError(QStringLiteral("Unable to honor the schedule request as onDemand stage/deploy was executed."));
        giveUpSchedule();
    } else if (isScheduleMissed()) {
        logError(QLatin1String(kMissedWhileNotServed));
        failSchedule(kScheduleMissed);
    }
    return kNoStepRun;
}

int CScheduleCommandExecutor::processDeployInProgress(const QString &requestStatus, const QString &selfUpdateStatus)
{
    // Deploys again only when the self update has completed and the request is still staged.
    // Otherwise the earlier deploy is taken to be running and the status stays as it is.
    if (selfUpdateStatus.compare(QLatin1String("Completed"), Qt::CaseInsensitive) != 0
        || !isOneOfWords(requestStatus, {"Staged"})) {
        logInfo(QStringLiteral("Scheduled deploy in progress."));
        return kNothingToDo;
    }
    logInfo(QStringLiteral("Self update completed."));
    const int deployed = performScheduleDeploy();
    m_metadatainterface->setScheduleStatus(CZEPInterface::ScheduleCompleted);
    return deployed;
}

int CScheduleCommandExecutor::performScheduleStage()
{
    logInfo(QStringLiteral("Performing schedule stage."));
    const int result = m_stageStep->execute();
    logInfo(QStringLiteral("Schedule stage completed with return code : %1.").arg(CGlobal::messageName(result)));
    return result;
}

int CScheduleCommandExecutor::performScheduleDeploy()
{
    logInfo(QStringLiteral("Performing schedule deploy."));
    const int result = m_deploySequence->execute();
    logInfo(QStringLiteral("Schedule deploy completed with return code %1.").arg(CGlobal::messageName(result)));
    return result;
}

void CScheduleCommandExecutor::finishDeploy()
{
    // Read after the deploy sequence has run. A self update keeps the schedule in progress, so
    // that a later run reaches processDeployInProgress() and deploys the rest.
    if (!m_metadatainterface->getBool(kRootNs, QStringLiteral("IsSelfUpdate"))) {
        m_metadatainterface->setScheduleStatus(CZEPInterface::ScheduleCompleted);
        return;
    }
    logInfo(QStringLiteral("This is self update case, deploy is in progress."));
    m_metadatainterface->setScheduleStatus(CZEPInterface::ScheduleDeployInProgress);
}

// Positive minutes lie ahead, negative ones have passed. The result is false only for an invalid
// controller time, and the callers then treat the schedule as neither arrived nor missed.
bool CScheduleCommandExecutor::minutesToScheduledTime(qint64 &minutes)
{
    const QDateTime now = isoDateTime(m_controllerTime);
    if (!now.isValid()) {
        logInfo(QStringLiteral("Tesk DateTime [%1] is not valid at this moment.").arg(m_controllerTime));
        return false;
    }
    const QDateTime scheduled = isoDateTime(m_metadatainterface->getScheduledDateTime());
    const qint64 seconds = scheduled.isValid() ? now.secsTo(scheduled) : 0;
    // Integer division cuts toward zero. 59 seconds early gives 0 and counts as arrived; 15
    // minutes 59 seconds late is -959 / 60 = -15, still arrived; 16 minutes late is -960 / 60 =
    // -16, missed.
    minutes = seconds / 60;
    return true;
}

bool CScheduleCommandExecutor::isScheduleMissed()
{
    qint64 minutes = 0;
    if (!minutesToScheduledTime(minutes) || minutes > kMissedFromMinutes)
        return false;
    logInfo(QStringLiteral("Scheduled time passed by %1 minutes.").arg(-minutes));
    return true;
}

bool CScheduleCommandExecutor::isScheduleTimeArrived()
{
    qint64 minutes = 0;
    // Too late is also "not arrived", so callers must ask isScheduleMissed() to tell a missed
    // schedule from one still ahead.
    if (!minutesToScheduledTime(minutes) || minutes < kArrivedWithinMinutes)
        return false;
    if (minutes > 0) {
        logInfo(QStringLiteral("Waiting .... %1 minutes left for schedule time.").arg(minutes));
        return false;
    }
    logInfo(QStringLiteral("Schedule time arrived with %1 minutes difference in scheduled time.").arg(minutes));
    return true;
}

bool CScheduleCommandExecutor::isBaselineUriChanged()
{
    QString settingsUri = settingsString("UriBaseline");
    QString applianceUri = m_metadatainterface->getString(kServerSettingsNs, QStringLiteral("BaselineUri"));
    if (settingsUri.compare(applianceUri, Qt::CaseInsensitive) == 0)
        return false;
    // Masking changes the strings in place, so it must follow the comparison; masked texts could
    // look equal for different URIs.
    CGlobal::maskUri(applianceUri);
    CGlobal::maskUri(settingsUri);
    logInfo(QStringLiteral("Baseline URI has been changed from %1 to %2 in onDemand command/mode.")
                .arg(applianceUri, settingsUri));
    return true;
}

bool CScheduleCommandExecutor::isAutoDeployMode()
{
    return isOneOfWords(rootString("Mode"), {"autodeploy", "autodeployreboot"});
}

bool CScheduleCommandExecutor::isRequestChangedSinceSchedule()
{
    const COperatingSystemSettingsNS appliance = m_metadatainterface->getServerSettingsNS();
    bool ok = false;
    const HSharedPtr installState = appliance.getHIntent(QStringLiteral("InstallState"), ok);
    // Without an install state on the appliance there is nothing that ties the request to the
    // schedule, so it counts as changed.
    if (!installState)
        return true;
    const QString state = installState->getString(QStringLiteral("State"), ok);
    // A pending request is accepted before the baseline comparison, so a differing URI does not
    // matter in this state. For the other states the URI decides first, then the list below;
    // "Activated", for example, counts as changed.
    if (state == QLatin1String("Pending"))
        return false;
    if (isBaselineUriChanged())
        return true;
    return !isOneOfWords(state, {"Scheduled", "Staged", "Staging", "StageFailed"});
}

// The same number is passed as the main message and as the single additional one; additionalArgs
// holds one argument list to match that single entry.
void CScheduleCommandExecutor::failSchedule(int messageNumber, const QStringList &messageArgs)
{
    m_metadatainterface->setScheduleStatus(CZEPInterface::ScheduleCouldNotHonor);
    QList<int> additional{messageNumber};
    QList<QStringList> additionalArgs{messageArgs};
    setStateAndMessage(QStringLiteral("ScheduleFailed"), messageNumber, additional, false, additionalArgs, QString());
}

// Milder than failSchedule(): it closes the schedule and adds the missed message, but passes no
// ScheduleFailed state, because the request may by now belong to an on-demand run.
void CScheduleCommandExecutor::giveUpSchedule()
{
    m_metadatainterface->setScheduleStatus(CZEPInterface::ScheduleCouldNotHonor);
    setAdditionalMessageIds({kScheduleMissed});
}

QString CScheduleCommandExecutor::settingsString(const char *key)
{
    return m_metadatainterface->getString(kSettingsNs, QLatin1String(key));
}

QString CScheduleCommandExecutor::rootString(const char *key)
{
    return m_metadatainterface->getString(kRootNs, QLatin1String(key));
}
