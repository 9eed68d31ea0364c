// ISSELFUPDATE: whether the agent is deploying its own package.
#pragma once

#include "app/standincommandexecutor.h"

class CIsSelfUpdateCommandExecutor : public CStandInCommandExecutor
{
public:
    CIsSelfUpdateCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
    {
    }
};
