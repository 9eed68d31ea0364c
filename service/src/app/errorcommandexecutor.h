// ERROR: a refused combination of update requests turned into a failed request state.
#pragma once

#include "app/commandexecutor.h"

class CErrorCommandExecutor : public CCommandExecutor
{
public:
    CErrorCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                          int messageNumber);
    ~CErrorCommandExecutor() override;

    // 0, or the result of the request-state write.
    int execute() override;
    bool isCommandAllowed() override;

private:
    bool refusalApplies(const QString &requestor) const;
    void showRefusal();

    int m_messageNumber = 0;
};
