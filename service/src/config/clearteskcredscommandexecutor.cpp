/*
 * Forgets what is kept of the controller: the login in the metadata store, then the pinned
 * certificate file on disk. Both removals sit behind isClearingAllowed, which reads RequestStatus
 * from the settings namespace, so a deploy in progress keeps what it may still need to reach the
 * controller.
 */
#include "config/clearteskcredscommandexecutor.h"

#include "app/command.h"
#include "constants/constants.h"
#include "global/global.h"
#include "logger/logger.h"
#include "state/vynmetadatainterface.h"

#include "quibsecurity.h"

#include <QFile>

// Refuses for just three states, Staging, Installing and Activating; with another status the
// clearing goes ahead. The executor is passed in so that the refusal is shown through the calling
// command.
bool isClearingAllowed(CCommandExecutor &executor, CVYNMetadataInterface &metadata, const char *what)
{
    const QString status =
        metadata.getString(QLatin1String(vynconst::kNamespaceSettings), QStringLiteral("RequestStatus"));
    if (!isOneOfWords(status, {"Staging", "Installing", "Activating"}))
        return true;
    executor.displayAndLog(
        QStringLiteral("Current deploy status is %1. Tesk %2 cannot be cleared in this state").arg(status, what), true,
        true, CCommandExecutor::KindInfo);
    return false;
}

CClearTESKCredsCommandExecutor::CClearTESKCredsCommandExecutor(bool runningAsService, bool silent,
                                                               CVYNMetadataInterface *metadataInterface)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
{
}

bool CClearTESKCredsCommandExecutor::isCommandAllowed()
{
    return isClearingAllowed(*this, *m_metadataInterface, "credentials");
}

int CClearTESKCredsCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 15;
    const bool removed = m_metadataInterface->removeTeskCredentials() == 0;
    displayAndLog(removed ? QStringLiteral("Removed Tesk credentials from database.")
                          : QStringLiteral("Unable to remove Tesk credentials from database."),
                  true, true, KindInfo);
    // Tried even when the credentials could not be removed; 0 needs both, so removed credentials
    // with a stuck pin give 1.
    const bool unpinned = removePinnedCertificate();
    return removed && unpinned ? 0 : 1;
}

bool CClearTESKCredsCommandExecutor::removePinnedCertificate()
{
    const QString path = QString::fromStdString(QuibSec_GetPinFilePath());
    QFile pin(path);
    // A missing pin counts as success, so the command can be repeated.
    if (!pin.exists())
        return true;
    if (!pin.remove()) {
        displayAndLog(QStringLiteral("Unable to remove the pinned Tesk certificate."), true, true, KindError);
        return false;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Removed the pinned controller certificate %1").arg(path));
    return true;
}
