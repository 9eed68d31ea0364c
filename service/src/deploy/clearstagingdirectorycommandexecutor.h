// CLEARSTAGING: the staging directory emptied; also the clear-staging step of stage and queued updates.
#pragma once

#include "app/commandexecutor.h"

class CClearStagingDirectoryCommandExecutor : public CCommandExecutor
{
public:
    CClearStagingDirectoryCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                          bool internalStep, bool taskQueueMode);

    // 0 when the directory was emptied or is missing; 1 when the gate refused or emptying failed.
    int execute() override;
    bool isCommandAllowed() override;

    bool isInternalStep() const { return m_internalStep; }
    bool isTaskQueueMode() const { return m_taskQueueMode; }

private:
    // The stored staging directory; the default of older versions is replaced by today's.
    QString stagingDirectory();

    bool m_internalStep;
    bool m_taskQueueMode;
};
