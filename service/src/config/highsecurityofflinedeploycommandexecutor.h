// DEPLOY "offlinehighsecurity": the offline deploy of a high-security controller.
#pragma once

#include "app/standincommandexecutor.h"

class CHighSecurityOfflineDeployCommandExecutor : public CStandInCommandExecutor
{
public:
    CHighSecurityOfflineDeployCommandExecutor(bool runningAsService, bool silent,
                                              CVYNMetadataInterface *metadataInterface, bool bootEnvironment)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_bootEnvironment(bootEnvironment)
    {
    }

    bool isBootEnvironment() const { return m_bootEnvironment; }

private:
    bool m_bootEnvironment;
};
