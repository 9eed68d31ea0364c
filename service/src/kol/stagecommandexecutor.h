// STAGE: the baseline's components into the staging directory; also the stage step of the deploys.
#pragma once

#include "app/standincommandexecutor.h"

#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CClearStagingDirectoryCommandExecutor;
class CSecurityUtilityLinux;
class CZEPAdapter;

class CStageCommandExecutor : public CStandInCommandExecutor
{
public:
    CStageCommandExecutor(bool runningAsService, bool silent, CZEPAdapter *adapter,
                          CVYNMetadataInterface *metadataInterface,
                          const QSharedPointer<CClearStagingDirectoryCommandExecutor> &clearStagingStep,
                          const QSharedPointer<CSecurityUtilityLinux> &securityUtility, bool bootEnvironment,
                          bool taskQueueMode)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_adapter(adapter)
        , m_clearStagingStep(clearStagingStep)
        , m_securityUtility(securityUtility)
        , m_bootEnvironment(bootEnvironment)
        , m_taskQueueMode(taskQueueMode)
    {
    }

    CZEPAdapter *adapter() const { return m_adapter; }
    QSharedPointer<CClearStagingDirectoryCommandExecutor> clearStagingStep() const { return m_clearStagingStep; }
    QSharedPointer<CSecurityUtilityLinux> securityUtility() const { return m_securityUtility; }
    bool isBootEnvironment() const { return m_bootEnvironment; }
    bool isTaskQueueMode() const { return m_taskQueueMode; }

    // The self discovery components of the baseline database that lie in componentsDirectory, then the
    // directory's rpm and kpak files the database does not name, appended to components. 0 when at least
    // one of the two queries ran, 1 otherwise (components then unchanged). The process-wide connection
    // pool stays on databasePath.
    static int getSelfDiscoveryComponents(QStringList &components, const QString &databasePath,
                                          const QString &componentsDirectory);

private:
    CZEPAdapter *m_adapter;
    QSharedPointer<CClearStagingDirectoryCommandExecutor> m_clearStagingStep;
    QSharedPointer<CSecurityUtilityLinux> m_securityUtility;
    bool m_bootEnvironment;
    bool m_taskQueueMode;
};
