// DEREGISTER: the agent's service stopped and removed from the operating system; as the command
// also the provider entry with the local copies of the agent's namespaces and, for the installer,
// the installation's lock files.
#pragma once

#include "app/servicecommandexecutor.h"

#include <QSharedPointer>

class CZEPAdapter;

class CDeregisterCommandExecutor : public CServiceCommandExecutor
{
public:
    // std::runtime_error for a null service manager. The stop step is held, never run.
    CDeregisterCommandExecutor(bool runningAsService, bool silent,
                               const CNVToolsServiceManagerSharedPtr &serviceManager,
                               const QSharedPointer<CCommandExecutor> &stopStep, CZEPAdapter *adapter,
                               CVYNMetadataInterface *metadataInterface, bool providerRemoval, bool lockFileRemoval);

    // The service part's code: a service that may still run is not deregistered, whatever the
    // provider's removal gave.
    int execute() override;
    bool isCommandAllowed() override;

    CNVToolsServiceManagerSharedPtr serviceManager() const { return m_serviceManager; }
    QSharedPointer<CCommandExecutor> stopStep() const { return m_stopStep; }
    CZEPAdapter *adapter() const { return m_adapter; }
    bool isProviderRemoval() const { return m_providerRemoval; }
    bool isLockFileRemoval() const { return m_lockFileRemoval; }

private:
    int removeService();
    bool stillRuns();
    int reportStopFailure(int result);
    void removeProvider();
    void deleteLockFiles();

    QSharedPointer<CCommandExecutor> m_stopStep;
    bool m_providerRemoval;
    bool m_lockFileRemoval;
};
