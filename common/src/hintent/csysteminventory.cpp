/*
 * Builds an inventory object whose members all start at neutral defaults, two of them nested
 * entries of their own classes, and registers the class by name at program start.
 */
#include "hintent/csysteminventory.h"

#include "hintent/ccomponentinventory.h"
#include "hintent/cfaileddependencycomponents.h"

namespace {
// The registered name is the same text the constructor sets as class name; change both together.
const CHIntentRegistrar<CSystemInventory> s_registrar(QStringLiteral("CSystemInventory"));
}

// The two entry members start as single default entries; everywhere else they are written as lists.
CSystemInventory::CSystemInventory()
{
    setClassName(QStringLiteral("CSystemInventory"));
    const CFailedDependencyComponents failedDependency;
    setHIntent("FailedDependencyComponents", &failedDependency, true);
    const CComponentInventory componentInventory;
    setHIntent("ComponentInventory", &componentInventory, true);
    setBool("IsInstallerSuccess", false);
    setBool("hasFailedDependency", false);
    setBool("HasOmittedComponents", false);
    setString("NodeStatus", "");
    setBool("RebootRequiredAfterDeploy", false);
    setLongLong("ComponentCount", 0);
    setLongLong("SoftwareAndDriverComponentCount", 0);
    setLongLong("FirmwareComponentCount", 0);
    // Comes last, so none of the setters above runs with active record already enabled.
    enableActiveRecord();
}
