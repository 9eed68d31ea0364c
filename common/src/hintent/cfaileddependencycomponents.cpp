/*
 * Gives the registrar the class name and starts new records with six empty text members, followed
 * by the reserved members that enableActiveRecord creates.
 */
#include "hintent/cfaileddependencycomponents.h"

namespace {
const CHIntentRegistrar<CFailedDependencyComponents> s_registrar(QStringLiteral("CFailedDependencyComponents"));
}

CFailedDependencyComponents::CFailedDependencyComponents()
{
    setClassName(QStringLiteral("CFailedDependencyComponents"));
    for (const char *name : {"ComponentFile", "ComponentName", "ComponentType", "VersionInBaseline", "InstalledVersion",
                             "ReasonForFailedDependency"})
        setString(QLatin1String(name), "");
    enableActiveRecord();
}
