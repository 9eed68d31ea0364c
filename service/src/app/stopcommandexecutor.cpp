/*
 * Carries out the stop command: a gate on the controller, registration and update state, then a
 * request to the service manager, then up to two stages of waiting. The first wait is a fixed 20
 * seconds; only if the stop is still pending does a polling loop follow. Success is judged from
 * the service state read after the waits, not from the result of the request. Once the service is
 * found not running, the metadata records it as stopped or disabled, depending on the mode read at
 * the beginning.
 */
#include "app/stopcommandexecutor.h"

#include "global/clock.h"
#include "global/global.h"
#include "logger/logger.h"
#include "rest/zepadapter.h"
#include "state/vynmetadatainterface.h"

namespace {

const int kStopWaitMs = 20000;
const int kPendingSleepMs = 10000;
const qint64 kPendingLimitMs = 299999;
const int kQueuedUpdateInProgress = 88;
const int kUpdateModeUnknown = 85;
const int kGateRefused = 15;

bool isOnDemand(const QString &mode)
{
    return mode.contains(QLatin1String("onDemand"), Qt::CaseInsensitive);
}

} // namespace

CStopCommandExecutor::CStopCommandExecutor(bool runningAsService, bool silent,
                                           CNVToolsServiceManagerSharedPtr serviceManager, CZEPAdapter *adapter,
                                           CVYNMetadataInterface *metadataInterface)
    : CServiceCommandExecutor(runningAsService, silent, std::move(serviceManager), adapter, metadataInterface)
{
}

bool CStopCommandExecutor::isCommandAllowed()
{
    QString etag;
    // An agent that is not registered has no gate to pass, and neither has one whose controller
    // failed the version check. The remaining checks and their messages are then skipped.
    if (!m_adapter->isProviderRegistered(etag) || !m_controllerSupported)
        return true;
    const QString status = requestStatus();
    const int updateMode = m_metadataInterface->getUpdateMode();
    const QString requestor = m_metadataInterface->getString(QStringLiteral("NVVYN"), QStringLiteral("OperationRequestor"));
    const bool selfUpdate = isSelfUpdate();
    // This case is settled before the general status rule. A self-update passes here whatever the
    // status is, and any other update is refused even when the status alone would be allowed. With
    // another requestor, mode 88 falls through to isStatusAllowed.
    if (updateMode == kQueuedUpdateInProgress && !requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive)) {
        if (selfUpdate)
            return true;
        show(QStringLiteral("Stop command is not allowed when Tesk queued update is in progress"));
        return false;
    }
    if (!isStatusAllowed(status, selfUpdate, updateMode)) {
        show(QStringLiteral("Current deploy status is %1. stop command is not allowed").arg(status));
        return false;
    }
    if (!status.compare(QLatin1String("Scheduled"), Qt::CaseInsensitive))
        show(QStringLiteral("A deploy request has been Scheduled at %1. Scheduled deploy request will not be processed "
                            "when the service is stopped.")
                 .arg(m_metadataInterface->getScheduledDateTime()));
    show(QStringLiteral("VYN Service accepted the stop request successfully"));
    return true;
}

bool CStopCommandExecutor::isStatusAllowed(const QString &status, bool selfUpdate, int updateMode)
{
    // With update mode 85 or 88 a status like "Downloading" is refused; with any other mode it is
    // allowed. During a self-update "Installing" passes in every mode.
    const bool modeAllows = updateMode != kUpdateModeUnknown && updateMode != kQueuedUpdateInProgress;
    return isRequestStateAllowed(status, selfUpdate, modeAllows);
}

int CStopCommandExecutor::execute()
{
    // The gate reads the flag set here; without this call it would still be false and the gate
    // would allow every stop.
    checkControllerSupported();
    // Read before the stop, so that the state recorded afterwards follows the mode the command
    // began with.
    const QString mode = m_metadataInterface->getString(QStringLiteral("NVVYN"), QStringLiteral("Mode"));
    if (!isCommandAllowed())
        return kGateRefused;
    switch (m_serviceManager->getServiceState()) {
    case CNVToolsServiceManager::Running:
        return stopRunningService(mode);
    case CNVToolsServiceManager::NotRunning:
        show(QStringLiteral("VYN is not running as a service"));
        return reportStopped(mode);
    case CNVToolsServiceManager::FilesMissing:
        VYN_LOG(CLogger::Warn,
                QStringLiteral("Failed to get details of VYN Service; VYN may not be registered as a service\n"));
        break;
    // A pending start or stop gets no new request and ends in 1, as does a service whose files are
    // missing.
    default:
        break;
    }
    if (isOnDemand(mode))
        show(QStringLiteral("This operation is not allowed as the mode is onDemand"));
    return 1;
}

// The stop is requested under the controller request lock, so that no process of the agent is
// inside a controller request when the service is told to end.
int CStopCommandExecutor::stopRunningService(const QString &mode)
{
    {
        // The inner block releases the lock before the wait, so other controller requests are not
        // held up for 20 seconds or longer.
        const CZEPAdapter::CRequestLock lock(*m_adapter);
        show(QStringLiteral("VYN Service is running; stopping it"));
        // The result is not needed here: with the Linux manager a request that could not be made
        // leaves the state at Running, which ends in reportNotStopped after the wait.
        m_serviceManager->stopService();
    }
    sleepProcessingEvents(kStopWaitMs);
    switch (m_serviceManager->getServiceState()) {
    case CNVToolsServiceManager::NotRunning:
        show(QStringLiteral("VYN Service stopped successfully"));
        return reportStopped(mode);
    case CNVToolsServiceManager::StopPending:
        break;
    default:
        return reportNotStopped();
    }
    switch (waitForPendingStop()) {
    case CNVToolsServiceManager::StopPending:
        // The service writes its own state when it ends.
        show(QStringLiteral("VYN Service is performing an operation, Check the service status after the operation is "
                            "completed"));
        return 0;
    case CNVToolsServiceManager::NotRunning:
        show(QStringLiteral("VYN Service stopped successfully"));
        return reportStopped(mode);
    default:
        return reportNotStopped();
    }
}

int CStopCommandExecutor::waitForPendingStop()
{
    CClockTimer timer;
    timer.start();
    show(QStringLiteral("Waiting for VYN Service to stop"));
    int state = CNVToolsServiceManager::StopPending;
    do {
        CGlobal::sleepMilliseconds(kPendingSleepMs);
        // The state is read after each sleep and before the time test, so the value returned is
        // from the last poll. With sleeps of 10000 ms the 30th poll comes at 300000 ms or later,
        // past the limit of 299999, and ends the loop even if the stop is still pending.
        state = m_serviceManager->getServiceState();
    } while (timer.elapsed() <= kPendingLimitMs && state == CNVToolsServiceManager::StopPending);
    return state;
}

int CStopCommandExecutor::reportStopped(const QString &mode)
{
    // Also reached when the service was not running to begin with, so the stored state is brought
    // up to date in that case too.
    m_metadataInterface->setString(QStringLiteral("NVVYN"), QStringLiteral("ServiceState"),
                                   isOnDemand(mode) ? QStringLiteral("Disabled") : QStringLiteral("Stopped"));
    const QString stopped = QStringLiteral("VYN Service stopped successfully");
    // Logged directly and not through displayAndLog, because both callers have already shown the
    // user a message.
    if (CLogger *logger = globalLogger())
        logger->log(globalLogFilePath(), CLogger::Info, __FILE__, __LINE__, stopped, kAllAuditTargets);
    writeAuditRecord(stopped);
    return 0;
}

int CStopCommandExecutor::reportNotStopped()
{
    show(QStringLiteral("VYN Service could not be stopped"));
    return 1;
}
