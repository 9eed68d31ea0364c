/*
 * Carries out the start command as a chain of checks followed by one request. The controller check
 * comes first, then the request-state gate, the mode check and the current service state; only a
 * service found not running is asked to start. After a fixed wait the state is read again, and
 * that second reading decides the message and the exit code.
 */
#include "app/startcommandexecutor.h"

#include "global/global.h"
#include "state/vynmetadatainterface.h"

namespace {

const int kStartWaitMs = 20000;

} // namespace

CStartCommandExecutor::CStartCommandExecutor(bool runningAsService, bool silent,
                                             CNVToolsServiceManagerSharedPtr serviceManager,
                                             CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter,
                                             bool taskQueueMode)
    : CServiceCommandExecutor(runningAsService, silent, std::move(serviceManager), adapter, metadataInterface),
      m_taskQueueMode(taskQueueMode)
{
}

bool CStartCommandExecutor::isCommandAllowed()
{
    if (!m_controllerSupported)
        return true;
    const QString status = requestStatus();
    // Task queue mode is passed as allowedInProgress, so a status such as "Downloading" is
    // accepted there and refused otherwise, when the controller is supported.
    if (isRequestStateAllowed(status, isSelfUpdate(), m_taskQueueMode))
        return true;
    show(QStringLiteral("Current deploy status is %1. start command is not allowed").arg(status));
    return false;
}

int CStartCommandExecutor::execute()
{
    // Must precede the gate and the mode check: both read the flag this sets, and with its initial
    // false value neither would refuse anything.
    checkControllerSupported();
    if (!isCommandAllowed())
        return 1;
    if (m_controllerSupported && isOnDemandMode()) {
        show(QStringLiteral("This operation is not allowed as the mode is onDemand"));
        return 1;
    }
    switch (m_serviceManager->getServiceState()) {
    case CNVToolsServiceManager::NotRunning:
        return reportStartRequested();
    case CNVToolsServiceManager::Running:
        show(QStringLiteral("VYN Service is already running"));
        return 0;
    case CNVToolsServiceManager::FilesMissing:
        show(QStringLiteral("Failed to get details of VYN Service; VYN may not be registered as a service"));
        return 1;
    // A start or stop that is already pending ends here, with no message and no second request.
    default:
        return 1;
    }
}

bool CStartCommandExecutor::isOnDemandMode()
{
    const QString mode = m_metadataInterface->getString(QStringLiteral("NVVYN"), QStringLiteral("Mode"));
    // Every mode without "auto" in it counts as on demand, an empty one included.
    return !mode.contains(QLatin1String("auto"), Qt::CaseInsensitive);
}

int CStartCommandExecutor::reportStartRequested()
{
    if (m_serviceManager->startService() != 0) {
        // Here the request itself could not be made, so the failure is an error; after the wait
        // below it is reported as information to all audit targets. Both write the audit record.
        reportStartFailed(KindError, 0);
        return 1;
    }
    sleepProcessingEvents(kStartWaitMs);
    // With the Linux manager a live pid gives Running, and a pid that is not yet live gives
    // StartPending, because the accepted request set its flag. Both count as success.
    switch (m_serviceManager->getServiceState()) {
    case CNVToolsServiceManager::Running:
        reportAudited(QStringLiteral("VYN Service started successfully"),
                      QStringLiteral("VYN Service started successfully"));
        return 0;
    case CNVToolsServiceManager::StartPending: {
        const QString accepted = QStringLiteral(
            "VYN Service accepted the start request successfully\nCheck the service status after some time");
        reportAudited(accepted, accepted);
        return 0;
    }
    default:
        reportStartFailed(KindInfo, kAllAuditTargets);
        return 1;
    }
}

void CStartCommandExecutor::reportStartFailed(int kind, int auditTargets)
{
    displayAndLog(QStringLiteral("Failed to start VYN Service"), true, true, kind, auditTargets);
    writeAuditRecord(QStringLiteral("VYN failed to start its service"));
}
