// The updates queued on the controller's update task queue, installed item by item.
#pragma once

#include "app/standincommandexecutor.h"

#include <QSharedPointer>
#include <QString>

class CSecurityUtilityLinux;
class CZEPAdapter;

class CTESKQueuedUpdateExecutor : public CStandInCommandExecutor
{
public:
    CTESKQueuedUpdateExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                              CZEPAdapter *adapter, const QSharedPointer<CCommandExecutor> &clearStagingStep,
                              const QSharedPointer<CCommandExecutor> &rebootStep,
                              const QSharedPointer<CSecurityUtilityLinux> &securityUtility, bool rebootAllowed,
                              bool bootEnvironment, const QString &returnCodeText)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_adapter(adapter)
        , m_clearStagingStep(clearStagingStep)
        , m_rebootStep(rebootStep)
        , m_securityUtility(securityUtility)
        , m_rebootAllowed(rebootAllowed)
        , m_bootEnvironment(bootEnvironment)
        , m_returnCodeText(returnCodeText)
    {
    }

    // No reboot is detected yet.
    bool isRebootDetected() override { return false; }

    CZEPAdapter *adapter() const { return m_adapter; }
    QSharedPointer<CCommandExecutor> clearStagingStep() const { return m_clearStagingStep; }
    QSharedPointer<CCommandExecutor> rebootStep() const { return m_rebootStep; }
    QSharedPointer<CSecurityUtilityLinux> securityUtility() const { return m_securityUtility; }
    bool isRebootAllowed() const { return m_rebootAllowed; }
    bool isBootEnvironment() const { return m_bootEnvironment; }
    QString returnCodeText() const { return m_returnCodeText; }

private:
    CZEPAdapter *m_adapter;
    QSharedPointer<CCommandExecutor> m_clearStagingStep;
    QSharedPointer<CCommandExecutor> m_rebootStep;
    QSharedPointer<CSecurityUtilityLinux> m_securityUtility;
    bool m_rebootAllowed;
    bool m_bootEnvironment;
    QString m_returnCodeText;
};
