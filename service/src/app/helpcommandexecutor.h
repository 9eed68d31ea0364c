// HELP: the banner and the help file beside the program.
#pragma once

#include "app/commandexecutor.h"

class CHelpCommandExecutor : public CCommandExecutor
{
public:
    CHelpCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface);
    ~CHelpCommandExecutor() override;

    // 0 when the help text was shown, 1 when the help file cannot be read.
    int execute() override;
    bool isCommandAllowed() override;
};
