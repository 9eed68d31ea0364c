/*
 * Empties the configured staging directory, or the part of it that the agent staged, once the
 * request status and the path have both passed a check. The run goes from the status gate to the
 * stored path, then to the path check, and after that to one of two ways of clearing. The path is
 * checked and classified in its stored form, while existence tests and removals use the form that
 * CGlobal::hostPath gives. Looking up the path can also rewrite the setting, so the gate has to
 * come first.
 */
#include "deploy/clearstagingdirectorycommandexecutor.h"

#include "app/command.h"

#include "constants/constants.h"
#include "global/global.h"
#include "logger/logger.h"
#include "state/vynmetadatainterface.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString kRootNs = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kStagingDirectoryKey = QStringLiteral("StagingDirectory");
// The staging directory of older versions, and the one that replaces it.
const QString kOldStagingDirectory = QStringLiteral("/opt/nv/nvvyn/") + QLatin1String(vynconst::kStagingDirectoryName);
const QString kNewStagingDirectory = QStringLiteral("/opt/vyn/tmp/") + QLatin1String(vynconst::kStagingDirectoryName);

// What the agent puts in a staging directory: the update manager's folders and files, the components
// and their signatures, the bundle XML, the input files, the reports and the console logs.
const QStringList kStagedEntries{QStringLiteral("x64"),
                                 QStringLiteral("db"),
                                 QStringLiteral("gatherlogs.sh"),
                                 QStringLiteral("masterdependency.xml"),
                                 QStringLiteral("platformdependency.xml"),
                                 QStringLiteral("zorl_*.qm"),
                                 QStringLiteral("*kol*_b*.txt"),
                                 QStringLiteral("*.hash"),
                                 QStringLiteral("*.zip"),
                                 QStringLiteral("*.vmexe*"),
                                 QStringLiteral("*.rpm"),
                                 QStringLiteral("*.compsig"),
                                 QStringLiteral("bp*.xml"),
                                 QStringLiteral("*inputfile.txt"),
                                 QStringLiteral("*KOL_Combined_Report*"),
                                 QStringLiteral("vynsystemreboot.log"),
                                 QStringLiteral("vynmaintenancemode.log")};

// Hidden and System bring in dot files, broken links and special files, which a plain listing
// leaves out. Both listings in removeStagedEntries use this filter, so the staged names are a
// subset of the full list.
const QDir::Filters kAllEntries = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

// Only an absolute path that the staging-directory rule allows, as named and with its links resolved.
bool isClearable(const QString &directory)
{
    // An empty setting counts as relative, so it is refused here before the protected-directory
    // rule is asked.
    return QDir::isAbsolutePath(directory) && !CGlobal::isProtectedDirectory(directory);
}

bool removeEntry(const QString &path)
{
    // isDir() follows links, so a link to a directory would look like a directory. The isSymLink()
    // test sends it to removeFile instead, and the tree behind the link is not walked.
    const QFileInfo entry(path);
    return entry.isDir() && !entry.isSymLink() ? CGlobal::removeDirectory(path) : CGlobal::removeFile(path);
}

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
    // Task queue mode passes whatever the status is. Otherwise the four busy states refuse, and
    // Staged refuses unless this is an internal step: with Staged and m_internalStep false the run
    // stops, with m_internalStep true it goes on.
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
    // A refused run returns before stagingDirectory(), which may write the setting.
    if (!isCommandAllowed())
        return 1;
    const QString directory = stagingDirectory();
    if (!isClearable(directory)) {
        displayAndLog(QStringLiteral("Clear staging: %1 is not a staging directory; nothing is removed").arg(directory),
                      true, true, KindError);
        return 1;
    }
    const QString path = CGlobal::hostPath(directory);
    // A missing directory is reported as an error but returns 0, because there is nothing left to
    // clear and a calling step can go on.
    if (!QDir(path).exists()) {
        displayAndLog(QStringLiteral("Clear staging: Staging directory %1 does not exist").arg(directory), true, true,
                      KindError);
        return 0;
    }
    const bool cleared =
        CGlobal::isAgentStagingDirectory(directory) ? CGlobal::recreateDirectory(path) : removeStagedEntries(path);
    if (!cleared) {
        displayAndLog(QStringLiteral("Failed to clear staging directory"), true, true, KindError);
        return 1;
    }
    displayAndLog(QStringLiteral("Cleared Staging directory"), true, true, KindInfo);
    return 0;
}

// A directory the agent did not make or accept loses only what the agent puts there.
bool CClearStagingDirectoryCommandExecutor::removeStagedEntries(const QString &path)
{
    // Name filters ignore case here, as kAllEntries does not ask for case sensitivity: UPDATE.ZIP
    // matches *.zip. They apply to directories too, so x64 is taken and a folder named notes is
    // kept.
    const QDir directory(path);
    const QStringList staged = directory.entryList(kStagedEntries, kAllEntries);
    bool removed = true;
    for (const QString &name : directory.entryList(kAllEntries)) {
        if (!staged.contains(name)) {
            VYN_LOG(CLogger::Warn, QStringLiteral("Clear staging: %1 is kept; the agent does not stage it")
                                       .arg(directory.filePath(name)));
            continue;
        }
        // removeEntry stands left of the &&, so it still runs after an earlier failure; one entry
        // that cannot be removed does not keep the later ones from being tried.
        removed = removeEntry(directory.filePath(name)) && removed;
    }
    return removed;
}

QString CClearStagingDirectoryCommandExecutor::stagingDirectory()
{
    const QString directory = m_metadataInterface->getString(kRootNs, kStagingDirectoryKey);
    VYN_LOG(CLogger::Info, QStringLiteral("Clearing staging directory %1").arg(directory));
    if (directory.compare(kOldStagingDirectory, Qt::CaseInsensitive) != 0)
        return directory;
    VYN_LOG(CLogger::Info, QStringLiteral("Updating branded staging directory to debranded one"));
    VYN_LOG(CLogger::Info, QStringLiteral("The new staging directory is: %1").arg(kNewStagingDirectory));
    // A failed write is only logged. This run uses the new path anyway, and the next run finds the
    // old value again and repeats the replacement.
    if (m_metadataInterface->setString(kRootNs, kStagingDirectoryKey, kNewStagingDirectory) != 0)
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to update the new staging directory in ZEP"));
    return kNewStagingDirectory;
}
