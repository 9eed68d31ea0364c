/*
 * Hands the class name to a static registrar and builds new records with eight empty text members,
 * then adds the reserved members through enableActiveRecord.
 */
#include "hintent/ccomponentinventory.h"

namespace {
const CHIntentRegistrar<CComponentInventory> s_registrar(QStringLiteral("CComponentInventory"));
}

CComponentInventory::CComponentInventory()
{
    setClassName(QStringLiteral("CComponentInventory"));
    for (const char *name : {"ComponentFile", "ComponentName", "ComponentType", "VersionInBaseline", "InstalledVersion",
                             "PreviousInstalledVersion", "RebootRequired", "DeploymentResult"})
        setString(QLatin1String(name), "");
    enableActiveRecord();
}
