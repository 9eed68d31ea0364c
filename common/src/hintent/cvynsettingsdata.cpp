/*
 * Builds the complete default settings in one constructor: plain values, four nested option groups
 * and two empty lists. Active record is enabled only after all of them are in place. The class is
 * also registered by name at program start.
 */
#include "hintent/cvynsettingsdata.h"

#include "constants/constants.h"
#include "hintent/cvyninstallationoptions.h"
#include "hintent/cvynoptionalcomponents.h"
#include "hintent/cvynrebootoptions.h"
#include "hintent/cvynschedule.h"

namespace {
// Must match the class name set in the constructor.
const CHIntentRegistrar<CVYNSettingsData> s_registrar(QStringLiteral("CVYNSettingsData"));
}

CVYNSettingsData::CVYNSettingsData()
{
    setClassName(QStringLiteral("CVYNSettingsData"));
    setString("AdditionalBaseline", "None");
    setBool("IgnoreWarnings", false);
    // The defaults of a nested group live in the constructor of its own class; change them there,
    // not here. The other three groups work the same way.
    const CVYNInstallationOptions installationOptions;
    setHIntent("InstallationOptions", &installationOptions, true);
    setString("MessageID", "None");
    setString("InstallOrStageOccurredViaMode", "None");
    const CVYNOptionalComponents optionalComponents;
    setHIntent("OptionalComponents", &optionalComponents, true);
    const CVYNRebootOptions rebootOptions;
    setHIntent("RebootOptions", &rebootOptions, true);
    setBool("RebootAllowed", false);
    setString("RequestStatus", vynconst::kRequestStateIdle);
    setBool("SaveLogs", true);
    setBool("TpmByPassFlag", true);
    const CVYNSchedule schedule;
    setHIntent("Schedule", &schedule, true);
    setString("OperationMode", "Online");
    setString("UriBaseline", "None");
    setLongLong("StageRetryCount", 2);
    setLongLong("StageRetryDelay", 600);
    setString("UriBaselineVersion", "");
    // Both lists exist from the start, without entries.
    setHIntentList("InstallSet", HIntentList());
    setHIntentList("AdditionalMessageIDs", HIntentList());
    setBool("DirectDeploy", false);
    setBool("EnableTeskQueuedUpdates", true);
    setLongLong("WaitTimeInSeconds", 0);
    setString("UpdateSubOperationAllowed", "Ignore");
    setString("etag", "");
    setBool("isWriteSynced", true);
    enableActiveRecord();
}
