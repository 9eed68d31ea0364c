// The agent's background service as a service of the host's operating system: its state, and
// requests to start or stop it.
#pragma once

#include <QString>

#include <memory>

class CNVToolsServiceManager
{
public:
    // The state codes of getServiceState.
    enum ServiceState {
        Running = 9,
        NotRunning = 10,
        FilesMissing = 11,
        StartPending = 13,
        StopPending = 14,
    };

    virtual ~CNVToolsServiceManager() = default;

    virtual int getServiceState() = 0;
    // 0 when the request was made (its outcome is not waited for), 1 when it could not be made.
    virtual int startService() = 0;
    virtual int stopService() = 0;
    // Register and unregister the service with the operating system; 0 on success.
    virtual int installService(const QString &executable) = 0;
    virtual int uninstallService() = 0;
    // Whether the operating system keeps service scripts in the systemd script folder.
    virtual bool isSystemdOS() = 0;
};

using CNVToolsServiceManagerSharedPtr = std::shared_ptr<CNVToolsServiceManager>;
