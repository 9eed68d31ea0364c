// ISSELFUPDATE: whether the pending deploy updates the agent itself, shown as "yes" or "no".
#pragma once

#include "app/commandexecutor.h"

class CIsSelfUpdateCommandExecutor : public CCommandExecutor
{
public:
    CIsSelfUpdateCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface);

    // 1 whatever the answer: the installation's scripts read the answer, not the status.
    int execute() override;
    bool isCommandAllowed() override { return true; }

};
