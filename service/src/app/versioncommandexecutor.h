// VERSION: the product's name and version, or the version alone.
#pragma once

#include "app/commandexecutor.h"

class CVersionCommandExecutor : public CCommandExecutor
{
public:
    CVersionCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                            bool shortForm);
    ~CVersionCommandExecutor() override;

    // Always 0.
    int execute() override;
    bool isCommandAllowed() override;

private:
    bool m_shortForm = false;
};
