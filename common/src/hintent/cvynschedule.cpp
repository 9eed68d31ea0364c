/*
 * Starts as an empty schedule with recurrence 0 and registers the class by name, under the same
 * text as its class name.
 */
#include "hintent/cvynschedule.h"

namespace {
const CHIntentRegistrar<CVYNSchedule> s_registrar(QStringLiteral("CVYNSchedule"));
}

CVYNSchedule::CVYNSchedule()
{
    setClassName(QStringLiteral("CVYNSchedule"));
    setString("DateTime", "");
    setLongLong("Recurrence", 0);
    setString("ScheduleType", "");
    setString("ScheduleStatus", "");
    setString("ScheduleOptions", "");
    enableActiveRecord();
}
