// STOP: asks the host to stop the agent's service, waits for it, and records the service state.
#pragma once

#include "app/servicecommandexecutor.h"

class CStopCommandExecutor : public CServiceCommandExecutor
{
public:
    CStopCommandExecutor(bool runningAsService, bool silent, CNVToolsServiceManagerSharedPtr serviceManager,
                         CZEPAdapter *adapter, CVYNMetadataInterface *metadataInterface);

    // 0 when the service stopped, was not running or is still finishing an operation; 15 when the
    // gate refuses; else 1.
    int execute() override;
    // Refuses while a queued update of the administrator or most request states are in progress;
    // allows while the agent is not registered or controllerSupported is false.
    bool isCommandAllowed() override;

private:
    int stopRunningService(const QString &mode);
    // The state once a pending stop ended or the wait's limit passed.
    int waitForPendingStop();
    int reportStopped(const QString &mode);
    int reportNotStopped();
    static bool isStatusAllowed(const QString &status, bool selfUpdate, int updateMode);
};
