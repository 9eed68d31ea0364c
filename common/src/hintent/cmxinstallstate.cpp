/*
 * Registers CMXInstallState by name and builds its default: an empty list of additional message
 * IDs, text members, and a State of "Uninitialized".
 */
#include "hintent/cmxinstallstate.h"

namespace {
const CHIntentRegistrar<CMXInstallState> s_registrar(QStringLiteral("CMXInstallState"));
}

CMXInstallState::CMXInstallState()
{
    setClassName(QStringLiteral("CMXInstallState"));
    setHIntentList("AdditionalMessageIDs", HIntentList());
    setString("InstallOrStageOccurredViaMode", "");
    setString("InstalledStateTimestamp", "");
    setString("MessageID", "");
    setString("State", "Uninitialized");
    enableActiveRecord();
}
