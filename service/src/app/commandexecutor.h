// The base of every command: console-and-log output, the command's gate, and the reporting of the
// request state and its messages to the controller and the appliance.
#pragma once

#include "hintent/chintent.h"

#include <QList>
#include <QString>
#include <QStringList>

class CVYNMetadataInterface;

class CCommandExecutor
{
public:
    // What displayAndLog logs a message as; any other kind is shown but not logged.
    enum MessageKind { KindInfo = 0, KindError = 1, KindWarn = 2, KindShowOnly = 3 };

    CCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface);
    virtual ~CCommandExecutor();
    CCommandExecutor(const CCommandExecutor &) = delete;
    CCommandExecutor &operator=(const CCommandExecutor &) = delete;

    // The command's result code.
    virtual int execute() = 0;
    virtual void setOverrideFlag(bool overrideFlag);
    virtual void setParameterList(HIntentList parameters);
    virtual void setIsRebootAllowedFlag(bool rebootAllowed);
    virtual bool isRebootDetected();
    // Shows the message unless the service runs the command or it runs silent, and logs it by its
    // kind; auditTargets is the audit mask of an INFO entry. An empty message does nothing.
    virtual void displayAndLog(const QString &message, bool simplify, bool newline, int kind, int auditTargets = 0);
    // The command's own gate; a command that needs one supplies it.
    virtual bool isCommandAllowed();

    // Writes the request state and its message names to the agent's settings, then copies them to
    // the appliance. 82 and 111 (with their argument list) may be appended to the caller's lists.
    // 0, the appliance copy's result, or messageNumber when the state could not be written (1 for
    // a success message, so that the failure never reads as success).
    int setStateAndMessage(const QString &state, int messageNumber, QList<int> &additionalNumbers,
                           bool skipDependencyCheckWhenActivated, QList<QStringList> &additionalArgs,
                           const QString &kolAdditionalMessageId);
    // Publishes one progress message as the first additional message.
    void updateGranularStatus(int messageNumber, const QString &args, bool splitArgs);
    // The ten additional-message objects: the controller's last error, the update manager's message,
    // the numbers with their arguments, then empty entries.
    HIntentList buildAdditionalMessages(const QList<int> &numbers, const QList<QStringList> &args,
                                        const QString &kolAdditionalMessageId);
    // Writes the numbers as the additional messages; 1 for an empty list or a failed write.
    int setAdditionalMessageIds(const QList<int> &numbers);

    // What the command was built with.
    bool isRunningAsService() const { return m_runningAsService; }
    bool isSilent() const { return m_silent; }
    CVYNMetadataInterface *metadataInterface() const { return m_metadataInterface; }

protected:
    bool m_runningAsService = false;
    bool m_silent = false;
    CVYNMetadataInterface *m_metadataInterface = nullptr;

private:
    void addMissedScheduleMessage(const QString &state, int messageNumber, QList<int> &additionalNumbers);
    void addFailedDependencyMessage(QList<int> &additionalNumbers, QList<QStringList> &additionalArgs);
    void setInstallOrStageMode(const QString &state);
    // The copy of the agent's state to the appliance; its result, reported.
    int copyToAppliance();
};
