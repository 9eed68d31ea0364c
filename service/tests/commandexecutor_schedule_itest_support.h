// Shared by the scheduled deploy's tests: the controller's clock set against the scheduled time
// (in another zone than the schedule's) or unreadable, and the appliance's mirrored request.
#pragma once

#include "vynmetadata_itest_support.h"

#include "hintent/cmxdata.h"

#include <QDateTime>

namespace scheduletest {

using namespace metadatatest;

const QString kScheduled = QStringLiteral("2026-06-01T12:00:00Z");
const char kClockPath[] = "/redfish/v1/Managers/1/DateTime";

// The controller's time that many seconds after the scheduled time (negative: before), written
// two hours east of UTC.
inline std::string controllerTimeAt(qint64 seconds)
{
    const QDateTime at = QDateTime::fromString(kScheduled, Qt::ISODate).addSecs(seconds).toOffsetFromUtc(7200);
    return at.toString(Qt::ISODate).toStdString();
}

inline Json::Value clockResource(const std::string &dateTime)
{
    Json::Value clock(Json::objectValue);
    clock["@odata.id"] = kClockPath;
    clock["Id"] = "DateTime";
    clock["DateTime"] = dateTime;
    clock["DateTimeLocalOffset"] = "+02:00";
    return clock;
}

// The Settings member "Schedule" of a request scheduled at that time with those options.
inline Json::Value scheduleMember(const QString &dateTime, const QString &options)
{
    Json::Value schedule(Json::objectValue);
    schedule["DateTime"] = dateTime.toStdString();
    schedule["ScheduleOptions"] = options.toStdString();
    schedule["ScheduleStatus"] = "Waiting";
    schedule["ScheduleType"] = "";
    schedule["Recurrence"] = 1;
    return schedule;
}

// The local mirror of the appliance's namespace; an empty state leaves "InstallState" out.
inline Json::Value applianceMirror(const QString &installState, const std::string &baselineUri)
{
    Json::Value mirror = jsonOf(CMXData());
    mirror["BaselineUri"] = baselineUri;
    if (installState.isEmpty())
        mirror.removeMember("InstallState");
    else
        mirror["InstallState"]["State"] = installState.toStdString();
    return mirror;
}

} // namespace scheduletest
