#include "deploy/clearstagingdirectorycommandexecutor.h"

#include "app/command.h"

#include "constants/constants.h"
#include "global/global.h"
#include "logger/logger.h"
#include "state/vynmetadatainterface.h"

#include <QDir>

namespace {

const QString kRootNs = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kStagingDirectoryKey = QStringLiteral("StagingDirectory");
// The staging directory of older versions, and the one that replaces it.
const QString kOldStagingDirectory = QStringLiteral("/opt/nv/nvvyn/") + QLatin1String(vynconst::kStagingDirectoryName);
const QString kNewStagingDirectory = QStringLiteral("/opt/vyn/tmp/") + QLatin1String(vynconst::kStagingDirectoryName);

} // namespace

CClearStagingDirectoryCommandExecutor::CClearStagingDirectoryCommandExecutor(bool runningAsService, bool silent,
                                                                             CVYNMetadataInterface *metadataInterface,
                                                                             bool internalStep, bool taskQueueMode)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_internalStep(internalStep)
    , m_taskQueueMode(taskQueueMode)
{
}

bool CClearStagingDirectoryCommandExecutor::isCommandAllowed()
{
    const QString status =
        m_metadataInterface->getString(QLatin1String(vynconst::kNamespaceSettings), QStringLiteral("RequestStatus"));
    const bool busy = isOneOfWords(status, {"Staging", "Installing", "InstalledPendingReboot", "Activating"});
    const bool staged = isOneOfWords(status, {"Staged"});
    if (m_taskQueueMode || (!busy && !(staged && !m_internalStep)))
        return true;
    displayAndLog(QStringLiteral("Current deploy status is %1. Staging directory cannot be cleared in this state")
                      .arg(status),
                  true, true, KindInfo);
    return false;
}

int CClearStagingDirectoryCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    const QString directory = stagingDirectory();
    const QString path = CGlobal::hostPath(directory);
    if (!QDir(path).exists()) {
        displayAndLog(QStringLiteral("Clear staging: Staging directory %1 does not exist").arg(directory), true, true,
                      KindError);
        return 0;
    }
    if (!CGlobal::recreateDirectory(path)) {
        displayAndLog(QStringLiteral("Failed to clear staging directory"), true, true, KindError);
        return 1;
    }
    displayAndLog(QStringLiteral("Cleared Staging directory"), true, true, KindInfo);
    return 0;
}

QString CClearStagingDirectoryCommandExecutor::stagingDirectory()
{
    const QString directory = m_metadataInterface->getString(kRootNs, kStagingDirectoryKey);
    VYN_LOG(CLogger::Info, QStringLiteral("Clearing staging directory %1").arg(directory));
    if (directory.compare(kOldStagingDirectory, Qt::CaseInsensitive) != 0)
        return directory;
    VYN_LOG(CLogger::Info, QStringLiteral("Updating branded staging directory to debranded one"));
    VYN_LOG(CLogger::Info, QStringLiteral("The new staging directory is: %1").arg(kNewStagingDirectory));
    if (m_metadataInterface->setString(kRootNs, kStagingDirectoryKey, kNewStagingDirectory) != 0)
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to update the new staging directory in ZEP"));
    return kNewStagingDirectory;
}
