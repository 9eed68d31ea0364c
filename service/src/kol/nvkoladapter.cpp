#include "kol/nvkoladapter.h"

#include "constants/constants.h"
#include "global/global.h"
#include "logger/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

#define logInfo(message) VYN_LOG(CLogger::Info, (message))
#define logWarn(message) VYN_LOG(CLogger::Warn, (message))
#define logError(message) VYN_LOG(CLogger::Error, (message))

namespace {

// Both builds write their execution-details files here.
const char kExecutionDetailsDirectory[] = "/var/log/kol";
const char kExecutionDetailsPattern[] = "KOL_Execution_Details*.xml";
const char kLocalNode[] = "localhost";
// The update manager's build that names a version of 800 or above.
constexpr int kKOLDebrandedVersion = 77;
// The log folder keeps the newest archives of every prefix.
const char kLogArchiveFolder[] = "logs";
constexpr int kKeptLogArchives = 6;
const char kLogArchivePattern[] = "(NVKOL_Logs_.+zip|NVKOL_Logs_.+tar.gz|KOL_VYN_Logs_.+zip|KOL_VYN_Logs_.+tar.gz)";

QStringList requiredFilesOf(bool debranded)
{
    if (!debranded)
        return {vynconst::kOnConfig, vynconst::kUpdateManagerOld, vynconst::kOnConfigLibrary, "nvkol_service_x64",
                vynconst::kGatherLogsScript};
    return {vynconst::kOnConfig,  vynconst::kUpdateManager, vynconst::kOnConfigLibrary, "kol_service_x64",
            vynconst::kGatherLogsScript, "teskrest",    "teskrest_quib.so",         "redfish.conf"};
}

// Every entry of the directory whose name matches, directories included.
QFileInfoList executionDetailsEntries()
{
    QDir directory(CGlobal::hostPath(QLatin1String(kExecutionDetailsDirectory)));
    directory.setNameFilters({QLatin1String(kExecutionDetailsPattern)});
    directory.setFilter(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    return directory.entryInfoList();
}

// The error code of the start-up report; empty, with a message, when there is no report.
QString startupErrorCode(const CHIntent &details, const QString &path)
{
    bool found = false;
    if (!details.hasMember(QStringLiteral("errorreport"))) {
        logInfo(QString("<errorreport> element does not exist in file %1").arg(path));
        return QString();
    }
    const HSharedPtr report = details.getHIntent(QStringLiteral("errorreport"), found);
    return report ? report->getString(QStringLiteral("errorcode"), found) : QString();
}

// The code of the last "localhost" node with an error.
QString nodeErrorCode(const CHIntent &details, const QString &path)
{
    bool found = false;
    const HSharedPtr results = details.getHIntent(QStringLiteral("noderesults"), found);
    if (!results) {
        logInfo(QString("<noderesults> element does not exist in file %1").arg(path));
        return QString();
    }
    results->convertMemberToList(QStringLiteral("node"));
    QString code;
    for (const HSharedPtr &node : results->getHIntentList(QStringLiteral("node"), found)) {
        if (node->getString(QStringLiteral("name"), found).compare(QLatin1String(kLocalNode), Qt::CaseInsensitive) != 0)
            continue;
        if (!node->hasMember(QStringLiteral("error"))) {
            logInfo(QString("<error> element does not exist in file %1 for localhost node.").arg(path));
            continue;
        }
        const HSharedPtr error = node->getHIntent(QStringLiteral("error"), found);
        code = error ? error->getString(QStringLiteral("code"), found) : QString();
    }
    return code;
}

// The script to run: the update manager's when preferred and present, else the program's; empty
// when neither exists.
QString chooseGatherLogsScript(const QString &updateManagerDirectory, bool preferUpdateManagerScript)
{
    const QString own = QDir(updateManagerDirectory).filePath(QLatin1String(vynconst::kGatherLogsScript));
    const QString program = CGlobal::programDirectory().filePath(QLatin1String(vynconst::kGatherLogsScript));
    const bool ownExists = QFileInfo::exists(own), programExists = QFileInfo::exists(program);
    logInfo(QString("file exists %1\n").arg(int(ownExists)));
    logInfo(QString("app file exists %1").arg(int(programExists)));
    if (ownExists && preferUpdateManagerScript)
        return own;
    return programExists ? program : QString();
}

// The update manager's debug logs go below the temporary directory.
QString debugLogDirectory(const QString &updateManagerDirectory)
{
    QString base = CGlobal::tempDirectory().canonicalPath();
    if (base.isEmpty()) {
        logInfo(QString("TEMP path is empty passing %1 as debuglogdir to gatherlog").arg(updateManagerDirectory));
        base = updateManagerDirectory;
    }
    const QString directory = base + QStringLiteral("/kol");
    logInfo(QString("Path for kol debug log directory: %1").arg(directory));
    return directory;
}

// Moves the prefix's archives into the log folder, then keeps its newest archives only.
void keepInLogFolder(const QString &scriptDirectory, const QString &prefix)
{
    const QString folder = CGlobal::logDirectory().filePath(QLatin1String(kLogArchiveFolder));
    if (CGlobal::copyDirectory(scriptDirectory, folder, {prefix + QStringLiteral("_*KOL_VYN_Logs_*.tar.gz")}, false,
                               false, true, QStringList(), 0))
        logInfo(QString("Gatherlogs copied to %1 directory successfully\n").arg(folder));
    else
        logError(QStringLiteral("Gatherlogs copy failed\n"));
    const QFileInfoList archives =
        QDir(folder).entryInfoList({QStringLiteral("*_*KOL_VYN_Logs_*.zip"), QStringLiteral("*_*KOL_VYN_Logs_*.tar.gz")},
                                   QDir::Files, QDir::Time);
    for (int i = kKeptLogArchives; i < archives.size(); ++i)
        CGlobal::removeFile(archives[i].absoluteFilePath());
}

} // namespace

bool gatherlogs(const QString &prefix, bool preferUpdateManagerScript, bool keepInLogFolder,
                const QString &updateManagerDirectory, QString &archivePath, bool withAgentLogs,
                bool withDebugLogDirectory)
{
    const QString script = chooseGatherLogsScript(updateManagerDirectory, preferUpdateManagerScript);
    if (script.isEmpty()) {
        logWarn(QStringLiteral("Unable to collect logs ; gatherlogs file doesn't exist \n"));
        return false;
    }
    QStringList arguments;
    if (withDebugLogDirectory)
        arguments << QStringLiteral("--debuglogdir") << debugLogDirectory(updateManagerDirectory);
    if (withAgentLogs)
        arguments << QStringLiteral("-vynlogs");
    logInfo(QString("In gatherlogs(); programName=%1 argList=%2").arg(script, arguments.join(QLatin1Char(' '))));
    const QDir scriptDirectory = QFileInfo(script).absoluteDir();
    QByteArray output, errors;
    int exitCode = 0;
    if (!CGlobal::runProcess(scriptDirectory.path(), script, arguments, output, errors, exitCode,
                             CToolTimeouts::gatherLogsScriptMs)) {
        logWarn(QStringLiteral("Error while running gatherlogs process"));
        return false;
    }
    const QString name = QRegularExpression(QLatin1String(kLogArchivePattern)).match(QString::fromLocal8Bit(output)).captured(0);
    if (name.isEmpty()) {
        logWarn(QStringLiteral("Error while locating logs file \n"));
        return false;
    }
    const QString newName = prefix + QLatin1Char('_') + name;
    QFile::rename(scriptDirectory.filePath(name), scriptDirectory.filePath(newName));
    archivePath = scriptDirectory.absolutePath() + QLatin1Char('/') + newName;
    logInfo(QString("Logs file name: %1").arg(archivePath));
    if (keepInLogFolder)
        ::keepInLogFolder(scriptDirectory.path(), prefix);
    return true;
}

bool CNVKOLAdapter::isDebrandedKOL(const QString &directory)
{
    QStringList versions;
    return CGlobal::readKOLVersion(directory, versions) == kKOLDebrandedVersion;
}

CNVKOLAdapter::CNVKOLAdapter(const QString &stagingDirectory, const QString &sourcePath,
                             CVYNMetadataInterface *metadata, bool bootEnvironment, bool debranded)
    : m_sourcePath(sourcePath), m_stagingDirectory(stagingDirectory), m_metadata(metadata),
      m_bootEnvironment(bootEnvironment), m_debranded(debranded), m_requiredFiles(requiredFilesOf(debranded))
{
}

QString CNVKOLAdapter::latestExecutionDetailsFile()
{
    QFileInfoList entries = executionDetailsEntries();
    if (entries.isEmpty())
        return QString();
    std::sort(entries.begin(), entries.end(), [](const QFileInfo &left, const QFileInfo &right) {
        const QDateTime leftTime = left.lastModified();
        const QDateTime rightTime = right.lastModified();
        return leftTime != rightTime ? leftTime > rightTime : left.fileName() < right.fileName();
    });
    return entries.first().absoluteFilePath();
}

QString CNVKOLAdapter::getExecutionDetailsError() const
{
    const QString path = latestExecutionDetailsFile();
    if (path.isEmpty())
        return QString();
    if (!QFileInfo::exists(path)) {
        logInfo(QStringLiteral("KOL_Execution_Details xml file does not exists.\n"));
        return QString();
    }
    logInfo(QString("KOL_Execution_Details xml %1 exists.\n").arg(path));
    const HSharedPtr details = CHIntent::fromXmlFile(path);
    if (!details) {
        logWarn(QString("Error in reading the file or the file  %1 is not xml formatted file.\n").arg(path));
        return QString();
    }
    bool found = false;
    if (details->getBool(QStringLiteral("startuperror"), found))
        return startupErrorCode(*details, path);
    return nodeErrorCode(*details, path);
}

int CNVKOLAdapter::removeExecutionDetailsFiles() const
{
    int result = 0;
    for (const QFileInfo &entry : executionDetailsEntries()) {
        if (entry.exists() && !CGlobal::removeFile(entry.absoluteFilePath()))
            result = 1;
    }
    return result;
}
