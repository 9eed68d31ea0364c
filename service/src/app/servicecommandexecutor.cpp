/*
 * Holds the steps that the start and stop commands have in common. A command first runs
 * checkControllerSupported; its gate then combines that answer with the request status and the
 * self-update flag from the metadata. Messages go out through show, or through reportAudited when
 * they must also reach the audit buffers and the audit record.
 */
#include "app/servicecommandexecutor.h"

#include "app/servicemanagercheck.h"
#include "logger/logger.h"
#include "rest/zepadapter.h"
#include "state/vynmetadatainterface.h"

CServiceCommandExecutor::CServiceCommandExecutor(bool runningAsService, bool silent,
                                                 CNVToolsServiceManagerSharedPtr serviceManager, CZEPAdapter *adapter,
                                                 CVYNMetadataInterface *metadataInterface)
    : CCommandExecutor(runningAsService, silent, metadataInterface),
      m_serviceManager(requireServiceManager(serviceManager)), m_adapter(adapter)
{
}

void CServiceCommandExecutor::checkControllerSupported()
{
    // The flag is false until this has run, and both gates let the command through while it is
    // false.
    m_controllerSupported = m_adapter->checkControllerVersion() == 0;
}

bool CServiceCommandExecutor::isRequestStateAllowed(const QString &status, bool selfUpdate, bool allowedInProgress)
{
    // Both words end in "ing", so they must be accepted before the suffix test. "Downloading" gets
    // to the last line and needs allowedInProgress, while "Scheduled" or an empty status passes at
    // the suffix test.
    if (!status.compare(QLatin1String("Pending"), Qt::CaseInsensitive)
        || !status.compare(QLatin1String("Activating"), Qt::CaseInsensitive))
        return true;
    if (!status.endsWith(QLatin1String("ing"), Qt::CaseInsensitive))
        return true;
    return (selfUpdate && !status.compare(QLatin1String("Installing"), Qt::CaseInsensitive)) || allowedInProgress;
}

void CServiceCommandExecutor::show(const QString &message)
{
    displayAndLog(message, true, true, KindInfo);
}

void CServiceCommandExecutor::reportAudited(const QString &message, const QString &record)
{
    displayAndLog(message, true, true, KindInfo, kAllAuditTargets);
    writeAuditRecord(record);
}

void CServiceCommandExecutor::writeAuditRecord(const QString &text)
{
    if (CLogger *logger = globalLogger())
        logger->writeAuditRecord(text, 0, QString(), false, 3, 1);
}

QString CServiceCommandExecutor::requestStatus()
{
    return m_metadataInterface->getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
}

bool CServiceCommandExecutor::isSelfUpdate()
{
    return m_metadataInterface->getBool(QStringLiteral("NVVYN"), QStringLiteral("IsSelfUpdate"));
}
