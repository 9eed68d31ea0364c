// VERIFY: the deployed components checked and activated; also the verify step of the deploys.
#pragma once

#include "app/nvtoolsservicemanager.h"
#include "app/standincommandexecutor.h"

#include <QSharedPointer>

class CDeregisterCommandExecutor;

class CVerifyCommandExecutor : public CStandInCommandExecutor
{
public:
    CVerifyCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                           const QSharedPointer<CDeregisterCommandExecutor> &deregisterStep,
                           const CNVToolsServiceManagerSharedPtr &serviceManager, bool deployStep, bool force)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_deregisterStep(deregisterStep)
        , m_serviceManager(serviceManager)
        , m_deployStep(deployStep)
        , m_force(force)
    {
    }

    QSharedPointer<CDeregisterCommandExecutor> deregisterStep() const { return m_deregisterStep; }
    CNVToolsServiceManagerSharedPtr serviceManager() const { return m_serviceManager; }
    bool isDeployStep() const { return m_deployStep; }
    bool isForce() const { return m_force; }

private:
    QSharedPointer<CDeregisterCommandExecutor> m_deregisterStep;
    CNVToolsServiceManagerSharedPtr m_serviceManager;
    bool m_deployStep;
    bool m_force;
};
