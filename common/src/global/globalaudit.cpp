/*
 * Hands out one constant identifier string, identical on each call.
 */
#include "global/global.h"

QString CGlobal::getAuditRecordId()
{
    return QStringLiteral("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
}
