/*
 * Maps an appliance's install state, schedule options, stage mode and message ids to one schedule
 * state number. importedScheduleState picks a branch by the state text, and the helpers refine the
 * result from the other fields. Nothing is stored between calls: the schedule is only read, and
 * the two callbacks supply the outside facts when a branch needs them. Text comparisons ignore
 * case.
 */
#include "rest/scheduleimport.h"

#include "global/global.h"

#include <QDateTime>

namespace {

// These numbers are the function's return values, so renumbering changes what callers receive.
// Unchanged also serves inside messageState as "no relevant message".
enum {
    Unchanged = 0,
    Idle = 1,
    Pending = 2,
    CouldNotHonor = 3,
    WaitingForStageAndDeploy = 4,
    WaitingForRetryStageAndDeploy = 5,
    WaitingForDeploy = 6,
    DeployInProgress = 7,
    Completed = 8
};

// The first and last codes are looked up as message ids, the two auto mode codes as message names
// matched against stageMode.
enum { ScheduleMissedCode = 64, StagedInAutoModeCode = 68, DeployedInAutoModeCode = 70, RetryStageCode = 71 };

const QString kAlongWithDeploy = QStringLiteral("StageAlongWithDeploy");

bool same(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool sameAsAny(const QString &text, const QStringList &list)
{
    return list.contains(text, Qt::CaseInsensitive);
}

bool hasMessage(const CApplianceSchedule &schedule, int code)
{
    QString id;
    CGlobal::getMessageId(code, id);
    return sameAsAny(id, schedule.messageIds);
}

bool stageModeIs(const CApplianceSchedule &schedule, int code)
{
    return same(schedule.stageMode, CGlobal::messageName(code));
}

// The scheduled time lies at least one whole minute before the controller's; an unreadable time on
// either side is no difference.
bool scheduleOverdue(const QString &scheduled, const QString &controller)
{
    const QDateTime at = QDateTime::fromString(scheduled, Qt::ISODate);
    const QDateTime now = QDateTime::fromString(controller, Qt::ISODate);
    if (!at.isValid() || !now.isValid())
        return false;
    // Integer division drops the seconds towards zero: 59 seconds late gives -59 / 60 = 0, not
    // overdue, while 60 seconds late gives -1, overdue.
    return now.secsTo(at) / 60 < 0;
}

int stagedState(const CApplianceSchedule &s, const std::function<QString()> &controllerDateTime)
{
    const bool alongWithDeploy = same(s.options, kAlongWithDeploy);
    if (!stageModeIs(s, StagedInAutoModeCode))
        return alongWithDeploy ? WaitingForStageAndDeploy : WaitingForDeploy;
    const QString now = controllerDateTime();
    if (alongWithDeploy)
        return DeployInProgress;
    // With this option, a schedule for 10:00:00 and a controller time of 10:01:00 gives
    // DeployInProgress; at 10:00:59 it is still WaitingForDeploy.
    if (same(s.options, QStringLiteral("StageImmediatelyAndRetryAtDeployTime")) && scheduleOverdue(s.dateTime, now))
        return DeployInProgress;
    return WaitingForDeploy;
}

int stageFailedState(const CApplianceSchedule &s)
{
    // A stage failure outside auto mode leaves the present schedule state alone.
    if (!stageModeIs(s, StagedInAutoModeCode))
        return Unchanged;
    return same(s.options, QStringLiteral("StageImmediately")) ? CouldNotHonor : Completed;
}

// The state a schedule message asks for: missed, or retry at the scheduled time; 0 without one.
int messageState(const CApplianceSchedule &s)
{
    // Tested first, so a missed schedule wins when both messages are present.
    if (hasMessage(s, ScheduleMissedCode))
        return CouldNotHonor;
    if (hasMessage(s, RetryStageCode))
        return WaitingForRetryStageAndDeploy;
    return Unchanged;
}

int scheduledState(const CApplianceSchedule &s)
{
    const int byMessage = messageState(s);
    return byMessage != Unchanged ? byMessage : WaitingForDeploy;
}

bool deployedInAutoMode(const CApplianceSchedule &s, const std::function<bool()> &isSelfUpdate)
{
    // The self-update callback runs only when the stage mode does not already settle the answer.
    return stageModeIs(s, DeployedInAutoModeCode) || isSelfUpdate();
}

int installingState(const CApplianceSchedule &s, const std::function<bool()> &isSelfUpdate)
{
    return deployedInAutoMode(s, isSelfUpdate) ? DeployInProgress : Unchanged;
}

int deployEndState(const CApplianceSchedule &s, const std::function<bool()> &isSelfUpdate)
{
    // Auto mode or a self-update outranks the messages: even InstallFailed with a missed-schedule
    // message ends as Completed here.
    if (deployedInAutoMode(s, isSelfUpdate))
        return Completed;
    const int byMessage = messageState(s);
    if (byMessage != Unchanged)
        return byMessage;
    return same(s.options, kAlongWithDeploy) ? WaitingForStageAndDeploy : WaitingForDeploy;
}

} // namespace

int importedScheduleState(const CApplianceSchedule &schedule, const std::function<bool()> &isSelfUpdate,
                          const std::function<QString()> &controllerDateTime)
{
    const QString &state = schedule.state;
    if (same(state, QStringLiteral("Pending")))
        return same(schedule.options, kAlongWithDeploy) ? WaitingForStageAndDeploy : Pending;
    if (sameAsAny(state, {QStringLiteral("Staging"), QStringLiteral("Staged")}))
        return stagedState(schedule, controllerDateTime);
    if (same(state, QStringLiteral("StageFailed")))
        return stageFailedState(schedule);
    if (same(state, QStringLiteral("Scheduled")))
        return scheduledState(schedule);
    if (same(state, QStringLiteral("Installing")))
        return installingState(schedule, isSelfUpdate);
    if (sameAsAny(state, {QStringLiteral("InstallFailed"), QStringLiteral("InstalledPendingReboot"),
                          QStringLiteral("Activating"), QStringLiteral("Activated"), QStringLiteral("ActivateFailed")}))
        return deployEndState(schedule, isSelfUpdate);
    if (same(state, QStringLiteral("ScheduleFailed")))
        return CouldNotHonor;
    // An empty or unlisted state text resets the schedule to Idle (1) rather than leaving it
    // unchanged (0).
    return Idle;
}
