// REGISTERPROVIDER: the agent's provider registration renewed on the controller.
#pragma once

#include "app/standincommandexecutor.h"

class CRegisterProviderCommandExecutor : public CStandInCommandExecutor
{
public:
    CRegisterProviderCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
    {
    }
};
