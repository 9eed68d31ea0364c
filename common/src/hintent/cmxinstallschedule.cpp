/*
 * Registers CMXInstallSchedule by name; the constructor creates its text members up front, before
 * it enables the active record.
 */
#include "hintent/cmxinstallschedule.h"

namespace {
const CHIntentRegistrar<CMXInstallSchedule> s_registrar(QStringLiteral("CMXInstallSchedule"));
}

CMXInstallSchedule::CMXInstallSchedule()
{
    setClassName(QStringLiteral("CMXInstallSchedule"));
    setString("DateTime", "");
    setString("ScheduleOptions", "");
    setString("ScheduleType", "");
    setString("ScheduledDelayedDateTime", "");
    enableActiveRecord();
}
