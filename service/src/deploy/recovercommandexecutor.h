// The recovery of an interrupted run: a request that a process of the agent left "Staging" or
// "Installing" becomes failed, goes back to its schedule, or is completed through the deploy finish.
#pragma once

#include "app/commandexecutor.h"

#include <QList>
#include <QSharedPointer>
#include <QString>

class CZEPAdapter;

class CRecoverCommandExecutor : public CCommandExecutor
{
public:
    // The adapter is borrowed for the virtual media; the deploy finish is owned.
    CRecoverCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                            CZEPAdapter *adapter, const QSharedPointer<CCommandExecutor> &finishSequence);
    ~CRecoverCommandExecutor() override;

    // 57 a stage repaired, 58 a deploy repaired, 28 nothing written by the recovery itself; else the
    // state write failed: its result, or 1 when the state was not written.
    int execute() override;
    // Always true.
    bool isCommandAllowed() override;

    CZEPAdapter *adapter() const { return m_zepadapter; }
    QSharedPointer<CCommandExecutor> finishSequence() const { return m_finishexecutor; }

private:
    // Another process of the agent may be working on the request.
    bool isAnotherProcessAtWork() const;
    // An update manager still works on the request: nothing is repaired.
    bool isUpdateManagerAtWork() const;
    int recoverStaging();
    int recoverInstalling(bool selfUpdate, const QString &stagingDirectory);
    int failInstall(bool selfUpdate);
    // 0 when written; the write's failure, never the message number.
    int writeState(const QString &state, int messageNumber, QList<int> &additional);
    // The state of an interrupted stage by its schedule, with its additional messages.
    QString stagingStateBySchedule(QList<int> &additional);
    void ejectBaselineImage();

    CVYNMetadataInterface *m_metadatainterface;
    CZEPAdapter *m_zepadapter;
    QSharedPointer<CCommandExecutor> m_finishexecutor;
};
