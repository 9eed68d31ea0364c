// The schedule state that the management appliance's request asks for. One function serves the
// controller interface and the state store alike.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

struct CApplianceSchedule
{
    QString state;            // the appliance's InstallState "State"
    QString options;          // "InstallSchedule" "ScheduleOptions"
    QString dateTime;         // "InstallSchedule" "DateTime", ISO 8601
    QString stageMode;        // InstallState "InstallOrStageOccurredViaMode"
    QStringList messageIds;   // the non-empty "MessageID" texts of "AdditionalMessageIDs"
};

// The new schedule state (1 to 8), or 0 when the state stays as it is. The self-update flag and the
// controller's date and time are asked for only by the rows that need them; the clock only while
// the appliance stages or has staged in auto mode, before the options are looked at.
int importedScheduleState(const CApplianceSchedule &schedule, const std::function<bool()> &isSelfUpdate,
                          const std::function<QString()> &controllerDateTime);
