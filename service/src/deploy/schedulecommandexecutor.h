// The scheduled deploy: each run takes the appliance's scheduled request one step further against
// the controller's clock: it stages at once or waits, deploys when the time has come, and gives the
// request up when the time was missed or the request changed.
#pragma once

#include "app/commandexecutor.h"

#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CScheduleCommandExecutor : public CCommandExecutor
{
public:
    // The steps are shared with the factory; the boot-environment flag is kept and not used.
    CScheduleCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                             const QSharedPointer<CCommandExecutor> &stageStep,
                             const QSharedPointer<CCommandExecutor> &deploySequence, bool bootEnvironment);

    // 0 nothing to do, not an auto-deploy mode, or a deploy still in progress; 1 waiting, refused or
    // given up with no step run; otherwise the result of the last step run.
    int execute() override;
    // The request is "Pending", "Scheduled" or "Staged".
    bool isCommandAllowed() override;

    QSharedPointer<CCommandExecutor> stageStep() const { return m_stageStep; }
    QSharedPointer<CCommandExecutor> deploySequence() const { return m_deploySequence; }
    bool isBootEnvironment() const { return m_bootEnvironment; }

private:
    int processPendingSchedule(const QString &options);
    int processWaitingForStageAndDeploy();
    int processWaitingForDeploy();
    // Status 7 and the deploy; back to the waiting status when the deploy was refused for now.
    int deployOrWaitAgain(int waitingStatus, const QString &refusedMessage);
    // Statuses 4 to 6 before the time: given up when the request changed, failed when missed.
    int processNotArrived();
    int processDeployInProgress(const QString &requestStatus, const QString &selfUpdateStatus);
    // The stage succeeded: done when nothing was applicable, else wait or deploy by a fresh clock.
    int continueAfterStage(int stageResult);

    int performScheduleStage();
    int performScheduleDeploy();
    void finishDeploy();

    // The whole minutes from the controller time to the scheduled time, truncated toward zero;
    // false when the controller time is not a valid date-time.
    bool minutesToScheduledTime(qint64 &minutes);
    bool isScheduleMissed();
    bool isScheduleTimeArrived();
    bool isBaselineUriChanged();
    bool isAutoDeployMode();
    bool isRequestChangedSinceSchedule();
    // Status 3 and "ScheduleFailed" with the message, also as the additional message.
    void failSchedule(int messageNumber, const QStringList &messageArgs = QStringList());
    // Status 3 and the additional message 64; the request state is left alone.
    void giveUpSchedule();

    QString settingsString(const char *key);
    QString rootString(const char *key);

    CVYNMetadataInterface *m_metadatainterface;
    QSharedPointer<CCommandExecutor> m_stageStep;
    QSharedPointer<CCommandExecutor> m_deploySequence;
    QString m_controllerTime;
    bool m_bootEnvironment;
};
