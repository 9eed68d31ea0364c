/*
 * Starts with no optional component selected, then enables active record.
 */
#include "hintent/cvynoptionalcomponents.h"

CVYNOptionalComponents::CVYNOptionalComponents()
{
    setClassName(QStringLiteral("CVYNOptionalComponents"));
    setBool("QDA", false);
    setBool("SNMP", false);
    setBool("WBEM", false);
    enableActiveRecord();
}
