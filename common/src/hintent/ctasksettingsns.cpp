/*
 * Only the class name is set; the object starts without default members.
 */
#include "hintent/ctasksettingsns.h"

CTaskSettingsNS::CTaskSettingsNS() { setClassName(QStringLiteral("CTaskSettingsNS")); }
