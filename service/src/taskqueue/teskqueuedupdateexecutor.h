// The updates queued on the controller's update task queue, installed item by item: the gate, the
// preparation of the staging directory and the walk over the queue, the rules the walk applies to one item, the payload that carries an item's state and result back, the wait
// for items the controller or the firmware deploys, reset-server requests and reboot detection.
#pragma once

#include "app/commandexecutor.h"

#include <QSharedPointer>
#include <QString>

#include <memory>

class CInstall;
class CSecurityUtilityLinux;
class CTESKUpdateTask;
class CZEPAdapter;

class CTESKQueuedUpdateExecutor : public CCommandExecutor
{
public:
    CTESKQueuedUpdateExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                              CZEPAdapter *adapter, const QSharedPointer<CCommandExecutor> &clearStagingStep,
                              const QSharedPointer<CCommandExecutor> &rebootStep,
                              const QSharedPointer<CSecurityUtilityLinux> &securityUtility, bool rebootAllowed,
                              bool bootEnvironment, const QString &returnCodeText);
    ~CTESKQueuedUpdateExecutor() override;

    // The gate, the staging directory made ready, then the walk over the queue's members.
    int execute() override;
    // Environment against "OperationMode", no running update manager, and the requestor's state.
    bool isCommandAllowed() override;

    // Whether the activation reboot may go ahead: in mode 87 no reboot since the recorded boot
    // time, otherwise a pending firmware item first in the queue or after a completed one.
    bool isRebootDetected() override;

    // ---- item rules ----
    enum Command { ApplyUpdate = 0, ResetServer, ResetBmc, HardPowerCycle, Wait, OtherCommand };
    enum Schedule { ScheduleExpired = 93, ScheduleDue = 94, ScheduleNotDue = 95 };
    // The item ends in state "Exception".
    static const int kItemException = 96;

    static int parseTaskCommand(const QString &command);
    // The item's "StartAfter" and "Expire" against the controller's time.
    int checkSchedule(const QSharedPointer<CHIntent> &item);
    // The item is the agent's own package and its update is under way.
    bool isSelfUpdateItem(const QSharedPointer<CHIntent> &item);
    static bool isUpdatableByAgent(const QSharedPointer<CHIntent> &record);
    static bool isUpdatableByUefi(const QSharedPointer<CHIntent> &record);
    // Compares three dot-separated numbers; a missing part or one that is no number counts as 0.
    static bool isUpgradeAllowed(const QString &available, const QString &installed);
    static void stateForResult(int result, QString &state);
    // At most the last 2,048 characters, as Latin-1, up to a zero character.
    static QString truncateResultLog(const QString &log);

    // ---- result payloads ----
    // The payload of the agent's own update after its restart; always 0.
    int buildItemResultPayload(const QSharedPointer<CHIntent> &item);
    // 96 with an "Exception" payload for an item this agent left unfinished, else 1 and none.
    int buildItemExceptionPayload(const QSharedPointer<CHIntent> &item);
    // The recorded result asks for a system reset.
    static bool readItemResult(const QSharedPointer<CHIntent> &item);
    static bool isItemResultFailed(const QSharedPointer<CHIntent> &item);

    // ---- controller-deployed items and reboots ----
    // 0 once the item finished, 1 when the hour (or the grace after the item went) passed first.
    int waitForControllerItem(const QString &link);
    // 1 when the request is not carried out, else the reboot step's result; unless that is 34, the
    // reason is kept for the item's result log.
    int processResetServerRequest(bool overrideSettings);
    // Whether the host booted since the recorded boot time.
    bool isRequestedRebootDone();

    CZEPAdapter *adapter() const { return m_zepadapter; }
    QSharedPointer<CCommandExecutor> clearStagingStep() const { return m_clearstagingexecutor; }
    QSharedPointer<CCommandExecutor> rebootStep() const { return m_rebootexecutor; }
    QSharedPointer<CSecurityUtilityLinux> securityUtility() const { return m_securityutility; }
    bool isRebootAllowed() const { return m_rebootallowed; }
    bool isBootEnvironment() const { return m_bootenvironment; }
    QString returnCodeText() const { return m_returncodetext; }
    bool isRebootNeeded() const { return m_rebootneeded; }
    bool isFailureSeen() const { return m_failureseen; }
    int messageCode() const { return m_messagecode; }
    QSharedPointer<CHIntent> payload() const { return m_payload; }

protected:
    // The agent's install of one item: its component downloaded into the staging directory, checked
    // and installed; fills the payload, 96 when the item ends in "Exception".
    virtual int installAgentItem(const QSharedPointer<CHIntent> &item, int timeoutMs);

public:
    // The configuration file a component carries, below the staging directory; true when written.
    bool writeComponentConfiguration(const QSharedPointer<CHIntent> &configuration);
    // The staging directory as the walk reads it at its start.
    void setStagingDirectory(const QString &directory) { m_stagingdirectory = directory; }

protected:
    // The item ends "Exception" with that identifier, a failure seen; 96.
    int refuseItem(const char *messageId);
    // The same with the cause shown as an error and sent as the result log.
    int refuseItem(const char *messageId, const QString &cause);
    // 0 when the component file is in the staging directory, else the refusal's 96.
    int downloadItemComponent(const QString &fileName);
    // Whether the agent's own package is to be installed; 0 (up to date) ends the item.
    bool isSelfUpdateAccepted(const CHIntent &component, const QString &fileName, int &result);
    // 0 to install; the refusal's 96 when the configuration file cannot be placed.
    int prepareConfiguration(const CHIntent &component);
    void clearSelfUpdate();
    int finishInstall(const QString &fileName, const QString &name, int outcome, const QString &log,
                      const QString &messageId);

private:
    enum Step { StepNext, StepLast, StepQuiet, StepStop };
    struct CWalk
    {
        int result = 0;
        bool firstAgentItemDone = false;
        bool requestedRebootSeen = false;
        bool uefiStop = false;
    };
    // 0 to walk; otherwise the result execute returns at once.
    int prepareStagingDirectory();
    void reportServiceProfile();
    int walkQueue(const HIntentList &members);
    Step walkItem(const QSharedPointer<CHIntent> &member, CWalk &walk);
    Step pendingAgentItem(const QString &link, const QSharedPointer<CHIntent> &item, int timeoutMs, CWalk &walk);
    int runAgentCommand(const QString &link, const QSharedPointer<CHIntent> &item, int command, int timeoutMs);
    int runWaitItem(const CHIntent &item, int timeoutMs);
    int runResetServerItem(const QString &link);
    Step pendingControllerItem(const QString &link, const QSharedPointer<CHIntent> &item, CWalk &walk);
    Step inProgressAgentItem(const QString &link, const QSharedPointer<CHIntent> &item, CWalk &walk);
    Step waitForItem(const QString &link, const QSharedPointer<CHIntent> &item, CWalk &walk);
    void completedItem(const QSharedPointer<CHIntent> &item, CWalk &walk);
    void endWalk(const CWalk &walk);
    bool isAlwaysRebootRequested();
    void setPayload(const char *state, const char *messageId);
    int patchItem(const QString &link);
    Step stopOnUntakenPatch(int patched, CWalk &walk);
    void recordActualBootTime();
    void finishControllerItem(const QSharedPointer<CHIntent> &item, int state);
    // The appliance's request moved to "InstalledPendingReboot", waiting for it once; 1 when not.
    int checkApplianceRequest(const QString &requestor);
    void recordBootTime(const QDateTime &bootTime, bool read);
    bool isRebootDetectedInQueue();

    CZEPAdapter *m_zepadapter;
    QSharedPointer<CCommandExecutor> m_clearstagingexecutor;
    QSharedPointer<CCommandExecutor> m_rebootexecutor;
    std::unique_ptr<CTESKUpdateTask> m_updatetask;
    QString m_stagingdirectory;
    bool m_rebootallowed;
    bool m_rebootneeded = false;
    bool m_failureseen = false;
    bool m_bootenvironment;
    QString m_returncodetext;
    std::unique_ptr<CInstall> m_install;
    QSharedPointer<CHIntent> m_payload;
    QSharedPointer<CSecurityUtilityLinux> m_securityutility;
    int m_messagecode = 1;
    // Why the last reset-server request did not reboot the server.
    QString m_resetrefusal;
};
