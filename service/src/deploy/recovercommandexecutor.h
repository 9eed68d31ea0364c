// The recovery of an interrupted run, around a deploy finish.
#pragma once

#include "app/standincommandexecutor.h"

#include <QSharedPointer>

class CZEPAdapter;

class CRecoverCommandExecutor : public CStandInCommandExecutor
{
public:
    CRecoverCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                            CZEPAdapter *adapter, const QSharedPointer<CCommandExecutor> &finishSequence)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_adapter(adapter)
        , m_finishSequence(finishSequence)
    {
    }

    CZEPAdapter *adapter() const { return m_adapter; }
    QSharedPointer<CCommandExecutor> finishSequence() const { return m_finishSequence; }

private:
    CZEPAdapter *m_adapter;
    QSharedPointer<CCommandExecutor> m_finishSequence;
};
