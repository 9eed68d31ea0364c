// ACTIVATE: the deployed components activated by a reboot; also the reboot step of other commands.
#pragma once

#include "app/standincommandexecutor.h"

class CRebootCommandExecutor : public CStandInCommandExecutor
{
public:
    // A new reboot executor may reboot.
    CRebootCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                           bool confirmation, bool taskQueueMode)
        : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
        , m_confirmation(confirmation)
        , m_taskQueueMode(taskQueueMode)
    {
        CRebootCommandExecutor::setIsRebootAllowedFlag(true);
    }

    void setOverrideFlag(bool overrideFlag) override { m_override = overrideFlag; }
    void setIsRebootAllowedFlag(bool rebootAllowed) override { m_rebootAllowed = rebootAllowed; }

    bool isConfirmation() const { return m_confirmation; }
    bool isTaskQueueMode() const { return m_taskQueueMode; }
    bool isRebootAllowed() const { return m_rebootAllowed; }
    bool isOverride() const { return m_override; }

private:
    bool m_confirmation;
    bool m_taskQueueMode;
    bool m_rebootAllowed = false;
    bool m_override = false;
};
