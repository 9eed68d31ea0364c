/*
 * Runs a single step with no gate of its own: execute() has the metadata interface initialize the
 * ZEP namespaces and hands back that call's code.
 */
#include "config/registerprovidercommandexecutor.h"

#include "logger/logger.h"
#include "state/vynmetadatainterface.h"

CRegisterProviderCommandExecutor::CRegisterProviderCommandExecutor(bool runningAsService, bool silent,
                                                                   CVYNMetadataInterface *metadataInterface)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
{
}

bool CRegisterProviderCommandExecutor::isCommandAllowed()
{
    return true;
}

// Forced: the registration runs in full even when this process registered the provider already.
int CRegisterProviderCommandExecutor::execute()
{
    // The gate refuses nothing in this class, so 1 comes back only from a subclass that overrides
    // it.
    if (!isCommandAllowed())
        return 1;
    VYN_LOG(CLogger::Info, QStringLiteral("Performing provider registration"));
    return m_metadataInterface->initializeZEPNamespaces(true);
}
