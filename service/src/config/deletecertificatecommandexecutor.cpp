/*
 * Forgets the stored certificate details through the adapter, once the clearing check lets the
 * command through. execute asks that check first, so a refusal returns 15 before the adapter is
 * called; after that the adapter's result decides both the message and the exit code.
 */
#include "config/deletecertificatecommandexecutor.h"

#include "config/clearteskcredscommandexecutor.h"
#include "rest/zepadapter.h"

CDeleteCertificateCommandExecutor::CDeleteCertificateCommandExecutor(bool runningAsService, bool silent,
                                                                     CVYNMetadataInterface *metadataInterface,
                                                                     CZEPAdapter *adapter)
    : CCommandExecutor(runningAsService, silent, metadataInterface), m_adapter(adapter)
{
}

bool CDeleteCertificateCommandExecutor::isCommandAllowed()
{
    return isClearingAllowed(*this, *m_metadataInterface, "certificates");
}

int CDeleteCertificateCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 15;
    // Only 0 from the adapter counts as removed; any other code becomes exit code 1.
    const bool removed = m_adapter->removeCertificate() == 0;
    displayAndLog(removed ? QStringLiteral("Removed Tesk certificate details from database.")
                          : QStringLiteral("Unable to remove Tesk certificate details from database."),
                  true, true, KindInfo);
    return removed ? 0 : 1;
}
