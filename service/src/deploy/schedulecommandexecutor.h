// The scheduled deploy: stage and deploy at the scheduled time.
#pragma once

#include "app/standincommandexecutor.h"

#include <QSharedPointer>

class CScheduleCommandExecutor : public CStandInCommandExecutor
{
public:
    CScheduleCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                             const QSharedPointer<CCommandExecutor> &stageStep,
                             const QSharedPointer<CCommandExecutor> &deploySequence, bool bootEnvironment)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_stageStep(stageStep)
        , m_deploySequence(deploySequence)
        , m_bootEnvironment(bootEnvironment)
    {
    }

    QSharedPointer<CCommandExecutor> stageStep() const { return m_stageStep; }
    QSharedPointer<CCommandExecutor> deploySequence() const { return m_deploySequence; }
    bool isBootEnvironment() const { return m_bootEnvironment; }

private:
    QSharedPointer<CCommandExecutor> m_stageStep;
    QSharedPointer<CCommandExecutor> m_deploySequence;
    bool m_bootEnvironment;
};
