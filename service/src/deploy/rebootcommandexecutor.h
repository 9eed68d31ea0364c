// ACTIVATE: the deployed components activated by a reboot; also the reboot step of other commands.
#pragma once

#include "app/commandexecutor.h"

#include <QString>

class CRebootCommandExecutor : public CCommandExecutor
{
public:
    // A new reboot executor may reboot.
    CRebootCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                           bool confirmation, bool taskQueueMode);

    // 34 when the host took the reboot request, 56 when it refused it, 1 when the gate, the reboot
    // action or the operator said no, or the failed state write's result.
    int execute() override;
    // The reset-server task's reboot: the gate passes whatever the settings say.
    void setOverrideFlag(bool overrideFlag) override;
    void setIsRebootAllowedFlag(bool rebootAllowed) override { m_rebootAllowed = rebootAllowed; }
    bool isCommandAllowed() override;

    // Publishes the reboot as the request's progress and asks the host; true when it took it.
    bool requestReboot(const QString &message, int delaySeconds);
    // The host's reboot command; on a refusal the reason is logged and, outside maintenance mode,
    // recorded for the appliance.
    bool rebootSystem(QString message, int delaySeconds);

    bool isConfirmation() const { return m_confirmation; }
    bool isTaskQueueMode() const { return m_taskQueueMode; }
    bool isRebootAllowed() const { return m_rebootAllowed; }
    bool isOverride() const { return m_override; }

private:
    // Whether the boot time saved at deploy time lies before the host's boot time.
    bool isRebootDetectedSinceDeploy();
    // The gate's checks of a request waiting for its reboot.
    bool isPendingRebootAllowed(const QString &requestStatus);
    // Records the request state with its message when the executor reports states; 0 or the
    // failed write's result, never a success code.
    int reportState(const QString &state, int messageNumber);
    // "Activating" as reportState writes it. When the write or its copy to the controller failed, the
    // request gets back the state and message it had (held ahead for the controller when it is
    // unreachable), so that no activation shows in progress that never started and the command can be
    // asked again; a request the controller changed meanwhile stands as the controller has it.
    int reportActivating();
    bool isConfirmed();
    // The maintenance mode the host reports after a refused reboot, for the appliance.
    void recordMaintenanceMode(const QString &stagingDirectory);

    bool m_confirmation;
    bool m_taskQueueMode;
    bool m_rebootAllowed = false;
    bool m_override = false;
    bool m_reportStates = true;
};
