// The service manager of this host: esxcli's daemon control starts and stops the service, the
// service script and the service's pid file tell its state.
#pragma once

#include "app/nvtoolsservicemanager.h"

class CZEPInterface;

class CNVToolsLinuxServiceManager : public CNVToolsServiceManager
{
public:
    explicit CNVToolsLinuxServiceManager(CZEPInterface *zepInterface);

    // 11 without the service script; 9 while the pid file names a live process (14 once this
    // manager asked for a stop); else 10 (13 once it asked for a start).
    int getServiceState() override;
    int startService() override;
    int stopService() override;
    // Nothing to register on this host: both answer 0.
    int installService(const QString &executable) override;
    int uninstallService() override;
    bool isSystemdOS() override;

    // Red Hat Linux from major version 7 and SUSE Linux from 15 keep systemd scripts.
    static bool isSystemdOS(const QString &name, const QString &version);
    // The service script's path on this host.
    QString serviceScriptPath();

protected:
    // The operating system's name and version; false when they cannot be read.
    virtual bool readOsVersion(QString &name, QString &version);

private:
    bool requestDaemonControl(const QString &action);
    static bool isPidFileLive();

    CZEPInterface *m_zepInterface;
    bool m_startPending = false;
    bool m_stopPending = false;
};
