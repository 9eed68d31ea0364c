// CONFIGURE: the server's BIOS and local-storage configuration applied.
#pragma once

#include "app/standincommandexecutor.h"

class CZEPAdapter;
class CZEPInterface;

class CConfigureCommandExecutor : public CStandInCommandExecutor
{
public:
    CConfigureCommandExecutor(bool runningAsService, bool silent, const HIntentList &parameters,
                              CVYNMetadataInterface *metadataInterface, CZEPInterface *zepInterface,
                              CZEPAdapter *adapter, bool bootEnvironment, bool serverSettings)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_parameters(parameters)
        , m_zepInterface(zepInterface)
        , m_adapter(adapter)
        , m_bootEnvironment(bootEnvironment)
        , m_serverSettings(serverSettings)
    {
    }

    HIntentList parameters() const { return m_parameters; }
    CZEPInterface *zepInterface() const { return m_zepInterface; }
    CZEPAdapter *adapter() const { return m_adapter; }
    bool isBootEnvironment() const { return m_bootEnvironment; }
    bool isServerSettings() const { return m_serverSettings; }

private:
    HIntentList m_parameters;
    CZEPInterface *m_zepInterface;
    CZEPAdapter *m_adapter;
    bool m_bootEnvironment;
    bool m_serverSettings;
};
