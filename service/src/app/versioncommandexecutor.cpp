/*
 * Prints the version and returns 0: the short form shows the version text alone, while the long
 * form shows the banner first and then a line joining product name and version. Both forms take
 * the version from the same constant.
 */
#include "app/versioncommandexecutor.h"

#include "app/producttexts.h"
#include "constants/constants.h"

CVersionCommandExecutor::CVersionCommandExecutor(bool runningAsService, bool silent,
                                                 CVYNMetadataInterface *metadataInterface, bool shortForm)
    : CCommandExecutor(runningAsService, silent, metadataInterface), m_shortForm(shortForm)
{
}

CVersionCommandExecutor::~CVersionCommandExecutor() = default;

bool CVersionCommandExecutor::isCommandAllowed()
{
    // Needs no controller or service state, so the command works in any condition of the agent.
    return true;
}

int CVersionCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 0;
    const QString version = QLatin1String(vynconst::kVersionRecord);
    if (m_shortForm) {
        displayAndLog(version, true, true, KindInfo, 0);
        return 0;
    }
    displayAndLog(QLatin1String(vynproduct::kBanner), true, true, KindInfo, 0);
    displayAndLog(QStringLiteral("%1 version %2").arg(QLatin1String(vynproduct::kProductName), version), true, true,
                  KindInfo, 0);
    return 0;
}
