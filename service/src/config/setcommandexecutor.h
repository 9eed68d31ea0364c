// SET: settings changed by keyword; also the settings step of the configuration imports.
#pragma once

#include "app/standincommandexecutor.h"

#include <QSharedPointer>
#include <QString>

class CSetCommandExecutor : public CStandInCommandExecutor
{
public:
    CSetCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                        const HIntentList &parameters, const QSharedPointer<CCommandExecutor> &registerStep,
                        const QSharedPointer<CCommandExecutor> &deregisterStep,
                        const QSharedPointer<CCommandExecutor> &backupExport, const QString &executablePath,
                        bool importForm)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_parameters(parameters)
        , m_registerStep(registerStep)
        , m_deregisterStep(deregisterStep)
        , m_backupExport(backupExport)
        , m_executablePath(executablePath)
        , m_importForm(importForm)
    {
    }

    void setParameterList(HIntentList parameters) override { m_parameters = parameters; }

    HIntentList parameters() const { return m_parameters; }
    QSharedPointer<CCommandExecutor> registerStep() const { return m_registerStep; }
    QSharedPointer<CCommandExecutor> deregisterStep() const { return m_deregisterStep; }
    QSharedPointer<CCommandExecutor> backupExport() const { return m_backupExport; }
    QString executablePath() const { return m_executablePath; }
    bool isImportForm() const { return m_importForm; }

private:
    HIntentList m_parameters;
    QSharedPointer<CCommandExecutor> m_registerStep;
    QSharedPointer<CCommandExecutor> m_deregisterStep;
    QSharedPointer<CCommandExecutor> m_backupExport;
    QString m_executablePath;
    bool m_importForm;
};
