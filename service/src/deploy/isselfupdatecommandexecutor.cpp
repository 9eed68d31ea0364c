/*
 * Reads the stored "IsSelfUpdate" flag at the moment of the call and changes no setting, so the
 * answer becomes "no" as soon as CInstallFinishCommandExecutor has reset the flag at the end of
 * its work.
 */
#include "deploy/isselfupdatecommandexecutor.h"

#include "constants/constants.h"
#include "state/vynmetadatainterface.h"

CIsSelfUpdateCommandExecutor::CIsSelfUpdateCommandExecutor(bool runningAsService, bool silent,
                                                           CVYNMetadataInterface *metadataInterface)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
{
}

int CIsSelfUpdateCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    const bool selfUpdate =
        m_metadataInterface->getBool(QLatin1String(vynconst::kNamespaceNvVyn), QStringLiteral("IsSelfUpdate"));
    displayAndLog(selfUpdate ? QStringLiteral("yes") : QStringLiteral("no"), true, true, KindInfo);
    return 1;
}
