/*
 * Registers the service with the service manager and starts it through a separate start command,
 * depending on the controller, the configured mode and the force and no-start flags. execute()
 * first stores whether the controller passed its check, because the permission check and the later
 * steps depend on it. The result then decides the console and audit messages, and the staging
 * directory is prepared last.
 */
#include "config/registercommandexecutor.h"

#include "global/global.h"
#include "logger/logger.h"
#include "state/vynmetadatainterface.h"

#include <QDir>

namespace {

const int kInstallWaitMs = 5000;

bool equals(const QString &text, const char *word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

} // namespace

CRegisterCommandExecutor::CRegisterCommandExecutor(bool runningAsService, bool silent,
                                                   const CNVToolsServiceManagerSharedPtr &serviceManager,
                                                   const QSharedPointer<CCommandExecutor> &startStep,
                                                   const QString &executablePath,
                                                   CVYNMetadataInterface *metadataInterface, bool force, bool noStart)
    : CServiceCommandExecutor(runningAsService, silent, serviceManager, nullptr, metadataInterface)
    , m_startStep(startStep)
    , m_executablePath(executablePath)
    , m_force(force)
    , m_noStart(noStart)
{
}

// The controller counts as reachable when it passes the version check.
bool CRegisterCommandExecutor::isCommandAllowed()
{
    // Without a usable controller the deploy status is not consulted and registration is allowed.
    // The member must be set beforehand, which execute() does.
    if (!m_controllerSupported)
        return true;
    const QString status = requestStatus();
    // States ending in "ing" are taken as work in progress and refused. "Pending" has the same
    // ending and so needs its own exception, and "Installing" passes only during a self-update.
    // "Idle" or an empty status passes by the last test.
    if ((isSelfUpdate() && equals(status, "Installing")) || equals(status, "Pending")
        || !status.endsWith(QLatin1String("ing"), Qt::CaseInsensitive))
        return true;
    show(QStringLiteral("Current deploy status is %1. Register command is not allowed").arg(status));
    return false;
}

int CRegisterCommandExecutor::execute()
{
    m_controllerSupported = m_metadataInterface->checkControllerVersion() == 0;
    if (!isCommandAllowed())
        return 15;
    VYN_LOG(CLogger::Info, QStringLiteral("Tesk Accessibility = %1").arg(m_controllerSupported ? 1 : 0));
    const QString mode = m_controllerSupported
                             ? m_metadataInterface->getString(QStringLiteral("NVVYN"), QStringLiteral("Mode"))
                             : QString();
    // A mode containing "auto" in any case is not on demand, while an empty mode is, provided that
    // the controller is supported. Without the controller this is false, so the service gets
    // registered.
    const bool onDemand = m_controllerSupported && !mode.contains(QLatin1String("auto"), Qt::CaseInsensitive);
    // The condition reads as (force or not on demand). On demand without force leaves the service
    // manager alone and yields 0.
    const int result = m_force || !onDemand ? registerService() : 0;
    if (result != 0) {
        displayAndLog(QStringLiteral("Registration failed"), true, true, KindError);
        writeAuditRecord(QStringLiteral("VYN service registration failed"));
    } else {
        reportAudited(QStringLiteral("Registration successful"), QStringLiteral("VYN service is registered successfully"));
    }
    // This runs after a failed registration as well. It needs the controller, as the directory
    // name comes from the metadata.
    if (m_controllerSupported)
        makeStagingDirectory();
    return result;
}

int CRegisterCommandExecutor::registerService()
{
    const int state = m_serviceManager->getServiceState();
    // Either state means that the service exists, so installation is skipped. It is still started
    // unless no-start was given.
    if (state == CNVToolsServiceManager::Running || state == CNVToolsServiceManager::NotRunning) {
        show(QStringLiteral("Service already registered"));
        if (m_noStart)
            return 0;
    } else {
        const int installed = m_serviceManager->installService(m_executablePath);
        // The wait follows the install call whatever it returned, and comes before the start so
        // that the new service has time to settle.
        sleepProcessingEvents(kInstallWaitMs);
        VYN_LOG(CLogger::Info, QStringLiteral("installService status is = %1").arg(installed));
        if (installed != 0 || m_noStart)
            return installed;
    }
    // Reached for both an existing and a newly installed service; the start command's result
    // becomes the registration result.
    const int started = m_startStep->execute();
    VYN_LOG(CLogger::Info, QStringLiteral("start command retCode is = %1").arg(started));
    return started;
}

// Its outcome does not change the result.
void CRegisterCommandExecutor::makeStagingDirectory()
{
    const QString directory =
        CGlobal::hostPath(m_metadataInterface->getString(QStringLiteral("NVVYN"), QStringLiteral("StagingDirectory")));
    if (!directory.isEmpty() && !QDir(directory).exists())
        CGlobal::makePath(QDir(), directory);
}
