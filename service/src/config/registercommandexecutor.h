// REGISTER: the agent's service registered with the operating system and started.
#pragma once

#include "app/servicemanagercheck.h"
#include "app/standincommandexecutor.h"

#include <QSharedPointer>
#include <QString>

class CRegisterCommandExecutor : public CStandInCommandExecutor
{
public:
    // std::runtime_error for a null service manager.
    CRegisterCommandExecutor(bool runningAsService, bool silent, const CNVToolsServiceManagerSharedPtr &serviceManager,
                             const QSharedPointer<CCommandExecutor> &startStep, const QString &executablePath,
                             CVYNMetadataInterface *metadataInterface, bool first, bool noStart)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_serviceManager(requireServiceManager(serviceManager))
        , m_startStep(startStep)
        , m_executablePath(executablePath)
        , m_first(first)
        , m_noStart(noStart)
    {
    }

    CNVToolsServiceManagerSharedPtr serviceManager() const { return m_serviceManager; }
    QSharedPointer<CCommandExecutor> startStep() const { return m_startStep; }
    QString executablePath() const { return m_executablePath; }
    bool isFirst() const { return m_first; }
    bool isNoStart() const { return m_noStart; }

private:
    CNVToolsServiceManagerSharedPtr m_serviceManager;
    QSharedPointer<CCommandExecutor> m_startStep;
    QString m_executablePath;
    bool m_first;
    bool m_noStart;
};
