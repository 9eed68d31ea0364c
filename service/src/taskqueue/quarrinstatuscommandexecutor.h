// STATUS while a controller-queued update is active: the queue's and the repository's state.
#pragma once

#include "app/standincommandexecutor.h"

class CQuarrinStatusCommandExecutor : public CStandInCommandExecutor
{
public:
    CQuarrinStatusCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                  bool bootEnvironment, bool serverSettings)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_bootEnvironment(bootEnvironment)
        , m_serverSettings(serverSettings)
    {
    }

    bool isBootEnvironment() const { return m_bootEnvironment; }
    bool isServerSettings() const { return m_serverSettings; }

private:
    bool m_bootEnvironment;
    bool m_serverSettings;
};
