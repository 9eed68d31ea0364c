// CLEARSTAGING: the staging directory emptied; also the clear-staging step of stage and queued updates.
#pragma once

#include "app/commandexecutor.h"

class CClearStagingDirectoryCommandExecutor : public CCommandExecutor
{
public:
    CClearStagingDirectoryCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                          bool internalStep, bool taskQueueMode);

    // 0 when the directory was emptied or is missing; 1 when the gate refused, the directory is no
    // staging directory (nothing is removed) or emptying failed. A directory the agent did not make
    // or accept keeps what the agent does not stage there, with a WARN naming it.
    int execute() override;
    bool isCommandAllowed() override;

    bool isInternalStep() const { return m_internalStep; }
    bool isTaskQueueMode() const { return m_taskQueueMode; }

private:
    // The stored staging directory; the default of older versions is replaced by today's.
    QString stagingDirectory();
    bool removeStagedEntries(const QString &path);

    bool m_internalStep;
    bool m_taskQueueMode;
};
