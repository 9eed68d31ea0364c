// CLEARTESKCREDS: the stored controller credentials removed.
#pragma once

#include "app/standincommandexecutor.h"

class CClearTESKCredsCommandExecutor : public CStandInCommandExecutor
{
public:
    CClearTESKCredsCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
    {
    }
};
