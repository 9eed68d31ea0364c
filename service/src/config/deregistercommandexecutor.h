// DEREGISTER: the agent's service stopped and removed from the operating system.
#pragma once

#include "app/servicemanagercheck.h"
#include "app/standincommandexecutor.h"

#include <QSharedPointer>

class CZEPAdapter;

class CDeregisterCommandExecutor : public CStandInCommandExecutor
{
public:
    // std::runtime_error for a null service manager.
    CDeregisterCommandExecutor(bool runningAsService, bool silent,
                               const CNVToolsServiceManagerSharedPtr &serviceManager,
                               const QSharedPointer<CCommandExecutor> &stopStep, CZEPAdapter *adapter,
                               CVYNMetadataInterface *metadataInterface, bool providerRemoval, bool lockFileRemoval)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_serviceManager(requireServiceManager(serviceManager))
        , m_stopStep(stopStep)
        , m_adapter(adapter)
        , m_providerRemoval(providerRemoval)
        , m_lockFileRemoval(lockFileRemoval)
    {
    }

    CNVToolsServiceManagerSharedPtr serviceManager() const { return m_serviceManager; }
    QSharedPointer<CCommandExecutor> stopStep() const { return m_stopStep; }
    CZEPAdapter *adapter() const { return m_adapter; }
    bool isProviderRemoval() const { return m_providerRemoval; }
    bool isLockFileRemoval() const { return m_lockFileRemoval; }

private:
    CNVToolsServiceManagerSharedPtr m_serviceManager;
    QSharedPointer<CCommandExecutor> m_stopStep;
    CZEPAdapter *m_adapter;
    bool m_providerRemoval;
    bool m_lockFileRemoval;
};
