// REGISTER: the agent's service registered with the operating system and started; in an on-demand
// mode with a reachable controller the service is left alone.
#pragma once

#include "app/servicecommandexecutor.h"

#include <QSharedPointer>
#include <QString>

class CRegisterCommandExecutor : public CServiceCommandExecutor
{
public:
    // std::runtime_error for a null service manager. force installs the service whatever the mode;
    // noStart leaves it unstarted.
    CRegisterCommandExecutor(bool runningAsService, bool silent, const CNVToolsServiceManagerSharedPtr &serviceManager,
                             const QSharedPointer<CCommandExecutor> &startStep, const QString &executablePath,
                             CVYNMetadataInterface *metadataInterface, bool force, bool noStart);

    // 0, 15 when the gate refuses, else the failing service operation's code.
    int execute() override;
    // Refuses a request state in progress but "Pending" (and "Installing" during a self-update),
    // while the controller is reachable.
    bool isCommandAllowed() override;

    CNVToolsServiceManagerSharedPtr serviceManager() const { return m_serviceManager; }
    QSharedPointer<CCommandExecutor> startStep() const { return m_startStep; }
    QString executablePath() const { return m_executablePath; }
    bool isForce() const { return m_force; }
    bool isNoStart() const { return m_noStart; }

private:
    // Installed when missing, then started unless noStart; the first failing code.
    int registerService();
    void makeStagingDirectory();

    QSharedPointer<CCommandExecutor> m_startStep;
    QString m_executablePath;
    bool m_force;
    bool m_noStart;
};
