/*
 * Sets the class name only; the constructor adds no settings.
 */
#include "hintent/coperatingsystemsettingsns.h"

COperatingSystemSettingsNS::COperatingSystemSettingsNS() { setClassName(QStringLiteral("COperatingSystemSettingsNS")); }
