// STATUS: the status report, or with "serversettings" the summary of the update that the appliance
// (or an offline USB medium) asks for.
#pragma once

#include "app/commandexecutor.h"

class CStatusCommandExecutor : public CCommandExecutor
{
public:
    CStatusCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                           bool bootEnvironment, bool serverSettings);

    // 0, or 1 when the production summary finds that an offline update cannot proceed.
    int execute() override;
    bool isCommandAllowed() override;

    bool isBootEnvironment() const { return m_bootEnvironment; }
    bool isServerSettings() const { return m_serverSettings; }

private:
    void printHighSecurityServerSettings();
    int printServerSettings();

    CVYNMetadataInterface *m_metadatainterface;
    bool m_bootEnvironment;
    bool m_serverSettings;
};
