// CLEARSTAGING: the staging directory emptied; also the clear-staging step of stage and queued updates.
#pragma once

#include "app/standincommandexecutor.h"

class CClearStagingDirectoryCommandExecutor : public CStandInCommandExecutor
{
public:
    CClearStagingDirectoryCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                          bool internalStep, bool taskQueueMode)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_internalStep(internalStep)
        , m_taskQueueMode(taskQueueMode)
    {
    }

    bool isInternalStep() const { return m_internalStep; }
    bool isTaskQueueMode() const { return m_taskQueueMode; }

private:
    bool m_internalStep;
    bool m_taskQueueMode;
};
