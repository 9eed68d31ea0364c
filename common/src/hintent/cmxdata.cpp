/*
 * Registers CMXData by name and gives each new object its full set of default members. The nested
 * InstallState and InstallSchedule come from default-built objects of their own classes, so their
 * defaults are kept there.
 */
#include "hintent/cmxdata.h"

#include "hintent/cmxinstallschedule.h"
#include "hintent/cmxinstallstate.h"

namespace {
const CHIntentRegistrar<CMXData> s_registrar(QStringLiteral("CMXData"));
}

CMXData::CMXData()
{
    setClassName(QStringLiteral("CMXData"));
    setString("BaselineUri", "");
    setBool("EnableTeskQueuedUpdates", false);
    const CMXInstallState installState;
    setHIntent("InstallState", &installState, true);
    const CMXInstallSchedule installSchedule;
    setHIntent("InstallSchedule", &installSchedule, true);
    setString("InstallType", "");
    setString("etag", "");
    setBool("isWriteSynced", true);
    enableActiveRecord();
}
