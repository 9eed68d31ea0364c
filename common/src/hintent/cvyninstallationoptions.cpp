/*
 * Starts with all four options off, then enables active record for the object.
 */
#include "hintent/cvyninstallationoptions.h"

CVYNInstallationOptions::CVYNInstallationOptions()
{
    setClassName(QStringLiteral("CVYNInstallationOptions"));
    setBool("Downgrade", false);
    setBool("FirmwareOnly", false);
    setBool("Rewrite", false);
    setBool("SoftwareOnly", false);
    enableActiveRecord();
}
