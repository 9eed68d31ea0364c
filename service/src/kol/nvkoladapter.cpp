#include "kol/nvkoladapter.h"

#include "constants/constants.h"
#include "global/global.h"
#include "kol/kolgranularupdate.h"
#include "logger/logger.h"
#include "rest/zepadapter.h"
#include "state/vynmetadatainterface.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cstring>
#include <memory>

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
// The update manager's programs lie in this folder of the staging directory.
const char kProgramFolder[] = "x64";
const char kTempDirectory[] = "/tmp/NVKOL/";
// Its "-v" output names it before the version.
const char kUpdateManagerName[] = "Klar Update Manager";
// The progress watcher's time to make its last pass after the run.
constexpr int kWatcherGraceMs = 30000;

// An exit code with its run result and node status text.
struct CExitCodeRow
{
    int code;
    int result;
    const char *nodeStatus;
};

const CExitCodeRow kExitCodes[] = {
    {0, RunSuccess, "Success"},
    {1, RunSuccessRebootRequired, "SuccessRebootRequired"},
    {3, RunUpToDate, "UptoDate"},
    {-1, RunGeneralFailure, "GeneralFailure"},
    {-2, RunBadParameter, "BadParameter"},
    {-3, RunFailedToRunComponent, "FailedToRunComponent"},
    {-4, RunFailed, "CommandFailed"},
};

// The row of an exit code; 255 to 252 are -1 to -4 seen as an unsigned byte. Null when unknown.
const CExitCodeRow *exitCodeRow(int exitCode)
{
    const int code = exitCode >= 252 && exitCode <= 255 ? exitCode - 256 : exitCode;
    for (const CExitCodeRow &row : kExitCodes) {
        if (row.code == code)
            return &row;
    }
    return nullptr;
}

// Process output as text, up to its first NUL byte.
QString outputText(const QByteArray &output)
{
    return QString::fromLocal8Bit(output.constData());
}

// A version of major 8 or more, or 7 with a minor part of 4 or more.
bool isSupportedVersion(const QStringList &parts)
{
    bool majorRead = false;
    bool minorRead = false;
    const int major = parts.value(0).toInt(&majorRead);
    const int minor = parts.value(1).toInt(&minorRead);
    return majorRead && (major >= 8 || (major == 7 && minorRead && minor >= 4));
}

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

QString CNVKOLAdapter::getKOLLogDirectory(bool debranded)
{
    return CGlobal::hostPath(debranded ? QStringLiteral("/var/log/kol/localhost")
                                       : QStringLiteral("/var/nv/log/localhost"));
}

QString CNVKOLAdapter::getInstallDetailsFilePath(bool debranded)
{
    return QDir(getKOLLogDirectory(debranded)).absolutePath() + QLatin1Char('/')
           + (debranded ? QStringLiteral("KOL_InstallDetails.xml") : QStringLiteral("NVKOL_InstallDetails.xml"));
}

bool CNVKOLAdapter::removeInstallDetailsFile(bool debranded)
{
    return !CGlobal::removeFile(getInstallDetailsFilePath(debranded));
}

bool CNVKOLAdapter::getKOLTempDirectory(bool, QString &directory) const
{
    directory = CGlobal::hostPath(QLatin1String(kTempDirectory));
    return true;
}

QString CNVKOLAdapter::programDirectory() const
{
    return QDir(QDir(m_stagingDirectory).filePath(QLatin1String(kProgramFolder))).absolutePath();
}

QString CNVKOLAdapter::programPath() const
{
    return programDirectory() + QLatin1Char('/')
           + QLatin1String(m_debranded ? vynconst::kUpdateManager : vynconst::kUpdateManagerOld);
}

int CNVKOLAdapter::getKOLVersion()
{
    m_kolVersion.clear();
    QByteArray output;
    if (!CGlobal::runProcessOutput(programDirectory(), programPath(), {QStringLiteral("-v")}, output,
                                   CKOLTimeouts::versionQueryMs))
        return m_debranded ? KOLExecutionError : NVKOLExecutionError;
    const QString text = outputText(output).trimmed();
    const int at = text.indexOf(QLatin1String(kUpdateManagerName), 0, Qt::CaseInsensitive);
    const QString version = at < 0 ? QString() : text.mid(at + int(std::strlen(kUpdateManagerName))).trimmed();
    logInfo(QString("KOL version : %1").arg(version));
    // Output that does not name the update manager carries no version.
    if (at < 0)
        return NVKOLVersionMismatch;
    const QStringList parts = version.split(QLatin1Char('.'));
    if (parts.size() >= 2)
        m_kolVersion = parts[0] + QLatin1Char('.') + parts[1];
    if (!isSupportedVersion(parts))
        return NVKOLVersionMismatch;
    if (CGlobal::s_supportedController && !isKOLVersionAllowedInSecurityState())
        return KOLVersionMismatchInHighSecurityMode;
    return 0;
}

bool CNVKOLAdapter::isKOLVersionAllowedInSecurityState() const
{
    QString state;
    if (m_metadata->getZEPAdapter()->getSecurityState(state) != 0)
        return true;
    if (state.compare(QLatin1String(vynconst::kSecurityProduction), Qt::CaseInsensitive) == 0)
        return true;
    return m_kolVersion.toDouble() >= 8.1;
}

int CNVKOLAdapter::runNVKOL(const QStringList &arguments, int timeoutMs, const QString &key,
                            const QString &rootDirectory)
{
    logInfo(QStringLiteral("In CNVKOLAdapter::runNVKOL():"));
    const QString program = programPath();
    logInfo(QString("In runNVKOL(); programName=%1 argList=%2").arg(program, arguments.join(QLatin1Char(' '))));
    QStringList namesBeforeRun;
    for (const QFileInfo &entry : executionDetailsEntries())
        namesBeforeRun << entry.fileName();
    std::unique_ptr<CKolGranularUpdate> watcher(new CKolGranularUpdate(namesBeforeRun, m_metadata));
    watcher->start(QThread::InheritPriority);
    QByteArray output;
    QByteArray errors;
    int exitCode = 0;
    const bool ended = CGlobal::runUpdateManagerProcess(programDirectory(), program, arguments, key.toUtf8(), output,
                                                        errors, exitCode, timeoutMs, rootDirectory, m_debranded);
    const int result = ended ? validateCommandResponse(exitCode) : int(RunFailed);
    watcher->stopWatching();
    CGlobal::sleepMilliseconds(kWatcherGraceMs);
    watcher->wait();
    watcher.reset();
    logInfo(QString("output = [%1] error = [%2]").arg(outputText(output), outputText(errors)));
    return result;
}

int CNVKOLAdapter::validateCommandResponse(int exitCode) const
{
    logInfo(QStringLiteral("In CNVKOLAdapter::validateCommandResponse():"));
    const CExitCodeRow *row = exitCodeRow(exitCode);
    return row ? row->result : int(RunFailed);
}

QString CNVKOLAdapter::convertToZEPNodeStatus(int exitCode) const
{
    logInfo(QStringLiteral("In CNVKOLAdapter::convertToZEPNodeStatus():"));
    const CExitCodeRow *row = exitCodeRow(exitCode);
    return QLatin1String(row ? row->nodeStatus : "Unknown");
}

bool CNVKOLAdapter::isNVKOLRunning() const
{
    logInfo(QStringLiteral("In CNVKOLAdapter::isNVKOLRunning():"));
    return false;
}

bool CNVKOLAdapter::isKOLVersionAtLeast82(const QString &version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    const int major = parts.value(0).toInt();
    return (major == 8 && parts.value(1).toInt() >= 2) || major >= 9;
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
