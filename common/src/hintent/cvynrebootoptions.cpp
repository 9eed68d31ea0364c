/*
 * Sets the default reboot action, a 60 second delay and the message text.
 */
#include "hintent/cvynrebootoptions.h"

CVYNRebootOptions::CVYNRebootOptions()
{
    setClassName(QStringLiteral("CVYNRebootOptions"));
    setString("Action", "IfNeeded");
    setLongLong("DelaySeconds", 60);
    setString("RebootMessage", "Rebooting this server");
    enableActiveRecord();
}
