// What the START and STOP commands share: the service manager, the controller's version check
// that decides whether their gates apply, the request-state rule of both gates and their audit
// records.
#pragma once

#include "app/commandexecutor.h"
#include "app/nvtoolsservicemanager.h"

class CZEPAdapter;

class CServiceCommandExecutor : public CCommandExecutor
{
protected:
    // The audit-target mask of an INFO entry that reaches every audit buffer.
    static constexpr int kAllAuditTargets = 7;

    // std::runtime_error for a null service manager.
    CServiceCommandExecutor(bool runningAsService, bool silent, CNVToolsServiceManagerSharedPtr serviceManager,
                            CZEPAdapter *adapter, CVYNMetadataInterface *metadataInterface);

    // Sets controllerSupported: whether the controller passes the adapter's version check.
    void checkControllerSupported();
    // "Pending" and "Activating" are allowed; another state in progress only during a self-update
    // of "Installing" or when allowedInProgress; every other state is.
    static bool isRequestStateAllowed(const QString &status, bool selfUpdate, bool allowedInProgress);
    // Shown and logged as information.
    void show(const QString &message);
    // Shown and logged as information, also to the audit buffers, and written as an audit record.
    void reportAudited(const QString &message, const QString &record);
    static void writeAuditRecord(const QString &text);
    QString requestStatus();
    bool isSelfUpdate();

    CNVToolsServiceManagerSharedPtr m_serviceManager;
    CZEPAdapter *m_adapter;
    bool m_controllerSupported = false;
};
