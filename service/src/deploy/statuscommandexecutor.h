// STATUS: the report of the request state, the settings and the inventory.
#pragma once

#include "app/standincommandexecutor.h"

class CStatusCommandExecutor : public CStandInCommandExecutor
{
public:
    CStatusCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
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
