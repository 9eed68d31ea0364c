// The provider registration step: the agent registered anew as a provider of the controller, its
// resources there re-created. No command word of its own; DEPLOYFINISH runs it.
#pragma once

#include "app/commandexecutor.h"

class CRegisterProviderCommandExecutor : public CCommandExecutor
{
public:
    CRegisterProviderCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface);

    // The registration's result, passed through.
    int execute() override;
    bool isCommandAllowed() override;

};
