/*
 * Takes the agent's service out of the operating system and, where the two flags ask for it, the
 * provider entry and the lock files as well. removeService goes through a fixed order: request the
 * stop, wait, check that the service really ended, then uninstall. The provider and lock file
 * steps run even when the service part failed, and their own failures are only reported: the exit
 * code is that of removeService alone.
 */
#include "config/deregistercommandexecutor.h"

#include "global/global.h"
#include "logger/logger.h"
#include "rest/zepadapter.h"
#include "state/vynmetadatainterface.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// The full 60 seconds are slept, without polling for an earlier end.
const int kUninstallWaitMs = 60000;

} // namespace

CDeregisterCommandExecutor::CDeregisterCommandExecutor(bool runningAsService, bool silent,
                                                       const CNVToolsServiceManagerSharedPtr &serviceManager,
                                                       const QSharedPointer<CCommandExecutor> &stopStep,
                                                       CZEPAdapter *adapter, CVYNMetadataInterface *metadataInterface,
                                                       bool providerRemoval, bool lockFileRemoval)
    : CServiceCommandExecutor(runningAsService, silent, serviceManager, adapter, metadataInterface)
    , m_stopStep(stopStep)
    , m_providerRemoval(providerRemoval)
    , m_lockFileRemoval(lockFileRemoval)
{
}

bool CDeregisterCommandExecutor::isCommandAllowed()
{
    return true;
}

int CDeregisterCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    const int result = removeService();
    if (m_providerRemoval)
        removeProvider();
    if (m_lockFileRemoval)
        deleteLockFiles();
    return result;
}

int CDeregisterCommandExecutor::removeService()
{
    // Read before the stop, because the check after the wait applies only to a service that was
    // running at this point.
    const bool running = m_serviceManager->getServiceState() == CNVToolsServiceManager::Running;
    if (running) {
        const int stopped = m_serviceManager->stopService();
        // A refused stop ends the service part at once with the tool's own code, without the wait
        // or the uninstall.
        if (stopped != 0)
            return reportStopFailure(stopped);
    } else {
        show(QStringLiteral("VYN is not running as a service"));
    }
    // The wait also passes for a service that was not running; only the check after it is skipped
    // then.
    CGlobal::sleepMilliseconds(kUninstallWaitMs);
    // Here stopService gave 0, so there is no tool code to hand back and 1 stands for the failure.
    if (running && stillRuns())
        return reportStopFailure(1);
    const int result = m_serviceManager->uninstallService();
    if (result == 0)
        reportAudited(QStringLiteral("Service deregistration successful"),
                      QStringLiteral("VYN service deregistration successful"));
    else
        reportAudited(QStringLiteral("Service deregistration failed"), QStringLiteral("VYN service deregistration failed"));
    return result;
}

// The stop is only requested: a service whose tool hung, failed or did nothing still runs after the wait.
bool CDeregisterCommandExecutor::stillRuns()
{
    // One reading serves both comparisons. A service still stopping counts as running, so it is
    // not uninstalled halfway through its stop.
    const int state = m_serviceManager->getServiceState();
    return state == CNVToolsServiceManager::Running || state == CNVToolsServiceManager::StopPending;
}

int CDeregisterCommandExecutor::reportStopFailure(int result)
{
    reportAudited(QStringLiteral("Failed to stop service. Service deregistration failed"),
                  QStringLiteral("VYN failed to stop its service. Service deregistration failed"));
    return result;
}

void CDeregisterCommandExecutor::removeProvider()
{
    QString etag;
    // Without a registered provider the local namespaces are kept and nothing is shown. Otherwise
    // the etag from this call goes on to the removal.
    if (!m_adapter->isProviderRegistered(etag))
        return;
    bool found = false;
    // A removal that gives 0 but did not find the entry counts as failed too. Returning here keeps
    // the local namespaces, which are reset only after the provider is gone.
    if (m_adapter->deregisterProvider(etag, found) != 0 || !found) {
        displayAndLog(QStringLiteral("Failed to remove the VYN ZEP Provider"), true, true, KindError);
        return;
    }
    show(QStringLiteral("Successfully removed VYN ZEP Provider"));
    for (const char *ns : {"NVVYN", "Settings", "SystemInventory"})
        m_metadataInterface->resetNamespace(QLatin1String(ns));
}

// The lock files of the installation directory, the program directory's parent; a missing one is skipped.
void CDeregisterCommandExecutor::deleteLockFiles()
{
    const QDir programDirectory = CGlobal::programDirectory();
    QDir installation = programDirectory;
    // cdUp changes the copy only, so the message can still name the program directory.
    if (!installation.cdUp()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Unable to access folder  %1").arg(programDirectory.path()));
        return;
    }
    for (const char *name : {"teskrest.lock", "ondemand.lock", "service.lock"}) {
        const QString path = installation.absoluteFilePath(QLatin1String(name));
        const QFileInfo file(path);
        // exists() follows links and is false for a dangling one; the isSymLink test keeps such a
        // link from being skipped, and QFile::remove then deletes the link itself.
        if (!file.exists() && !file.isSymLink())
            continue;
        VYN_LOG(CLogger::Info, (QFile::remove(path) ? QStringLiteral("Deleted %1") : QStringLiteral("Failed to delete %1"))
                                   .arg(path));
    }
}
