// DEPLOYFINISH: the initialisation that follows an installation of the agent.
#pragma once

#include "app/standincommandexecutor.h"

#include <QSharedPointer>
#include <QString>

class CZEPAdapter;
class CZEPInterface;

class CInstallFinishCommandExecutor : public CStandInCommandExecutor
{
public:
    // The last two flags are not used.
    CInstallFinishCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                  CZEPAdapter *adapter, CZEPInterface *zepInterface,
                                  const QSharedPointer<CCommandExecutor> &rebootStep,
                                  const QSharedPointer<CCommandExecutor> &registerStep,
                                  const QSharedPointer<CCommandExecutor> &verifyStep,
                                  const QSharedPointer<CCommandExecutor> &registerProviderStep,
                                  const QSharedPointer<CCommandExecutor> &deploySequence, const QString &returnCodeText,
                                  bool importFirst, bool, bool)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_adapter(adapter)
        , m_zepInterface(zepInterface)
        , m_rebootStep(rebootStep)
        , m_registerStep(registerStep)
        , m_verifyStep(verifyStep)
        , m_registerProviderStep(registerProviderStep)
        , m_deploySequence(deploySequence)
        , m_returnCodeText(returnCodeText)
        , m_importFirst(importFirst)
    {
    }

    CZEPAdapter *adapter() const { return m_adapter; }
    CZEPInterface *zepInterface() const { return m_zepInterface; }
    QSharedPointer<CCommandExecutor> rebootStep() const { return m_rebootStep; }
    QSharedPointer<CCommandExecutor> registerStep() const { return m_registerStep; }
    QSharedPointer<CCommandExecutor> verifyStep() const { return m_verifyStep; }
    QSharedPointer<CCommandExecutor> registerProviderStep() const { return m_registerProviderStep; }
    QSharedPointer<CCommandExecutor> deploySequence() const { return m_deploySequence; }
    QString returnCodeText() const { return m_returnCodeText; }
    bool isImportFirst() const { return m_importFirst; }

private:
    CZEPAdapter *m_adapter;
    CZEPInterface *m_zepInterface;
    QSharedPointer<CCommandExecutor> m_rebootStep;
    QSharedPointer<CCommandExecutor> m_registerStep;
    QSharedPointer<CCommandExecutor> m_verifyStep;
    QSharedPointer<CCommandExecutor> m_registerProviderStep;
    QSharedPointer<CCommandExecutor> m_deploySequence;
    QString m_returnCodeText;
    bool m_importFirst;
};
