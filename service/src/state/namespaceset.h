// One object of each namespace class, with a flag of its owner's; embedded by the metadata
// interface and the command executors that move whole namespaces.
#pragma once

#include "hintent/coperatingsystemsettingsns.h"
#include "hintent/cnvtoolssysteminventoryns.h"
#include "hintent/ctasksettingsns.h"
#include "hintent/ctesktaskqueuens.h"
#include "namespaces/mxtasksettingsns.h"
#include "namespaces/nvtoolsns.h"
#include "namespaces/nvtoolssettingsns.h"

struct CNamespaceSet
{
    bool flag = false;
    COperatingSystemSettingsNS operatingSystemSettings;
    CNVToolsSettingsNS settings;
    CNVToolsSystemInventoryNS systemInventory;
    CNVToolsNS nvTools;
    CMXTaskSettingsNS mxTaskSettings;
    CTaskSettingsNS taskSettings;
    CTESKTaskQueueNS taskQueue;
};
