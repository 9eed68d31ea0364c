/*
 * Names the class and adds the two OData members only when CGlobal::s_supportedController is set;
 * otherwise the constructor adds none.
 */
#include "hintent/cnvtoolssysteminventoryns.h"

#include "global/global.h"

CNVToolsSystemInventoryNS::CNVToolsSystemInventoryNS()
{
    setClassName(QStringLiteral("CNVToolsSystemInventoryNS"));
    if (!CGlobal::s_supportedController)
        return;
    setString("@odata.id", "/redfish/v1/Systems/1/nvvyn/systeminventory/");
    setString("@odata.context", "/redfish/v1/$metadata#vyn.vyn/");
}
