// START: asks the host to start the agent's service, waits, and tells whether it runs.
#pragma once

#include "app/servicecommandexecutor.h"

class CStartCommandExecutor : public CServiceCommandExecutor
{
public:
    CStartCommandExecutor(bool runningAsService, bool silent, CNVToolsServiceManagerSharedPtr serviceManager,
                          CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter, bool taskQueueMode);

    // 0 when the service runs or has accepted the start, else 1.
    int execute() override;
    // Refuses most request states in progress; allows while controllerSupported is false.
    bool isCommandAllowed() override;

private:
    bool isOnDemandMode();
    int reportStartRequested();
    void reportStartFailed(int kind, int auditTargets);

    bool m_taskQueueMode;
};
