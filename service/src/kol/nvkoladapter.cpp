/*
 * Drives the update manager's command-line program through stage, deploy and verify runs and turns
 * its XML reports into inventory records. A run composes an input text, encrypts it into the
 * staging directory, starts the program with that file's path and maps the exit code to a run
 * result. Stage and verify then read the combined report into member lists, which
 * getInventoryResults and updateActivationResults use later on the same object; deploy results
 * come from the install-details file instead. getKOLVersion has to come before a run, because the
 * input text and the switches depend on the version it stores.
 */
#include "kol/nvkoladapter.h"

#include "constants/constants.h"
#include "global/global.h"
#include "kol/kolgranularupdate.h"
#include "logger/logger.h"
#include "platform/cryptointerfacelinux.h"
#include "rest/zepadapter.h"
#include "state/vynmetadatainterface.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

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

const char kStage[] = "Stage";
const char kDeploy[] = "Deploy";
const char kVerify[] = "Verify";
// The requestor name of the management appliance.
const char kApplianceRequestor[] = "NVMexar";
// The agent's own package in the update manager's reports.
const char kOwnComponentName[] = "Klar Update Tools";
const char kBootReportFolder[] = "/tmp/NVKOL/localhost/";
const char kUpdateManagerDataFile[] = "../data/updatemanager.json";
constexpr int kInputKeySize = 16;
// Result of a verify run that worked but whose report still lists components to install.
constexpr int kVerifyActivationFailed = 74;
// Returned with the inventory results when at least one component was left out for the configured
// signature failure text.
constexpr int kCompSecurityVerficationFailed = 80;
const char kNotInstalled[] = "NotInstalled";
const char kComponentInventory[] = "ComponentInventory";
const char kDeploymentResult[] = "DeploymentResult";
const char kComponentMapFile[] = "componentMapping.xml";
const char kInventoryMissing[] = "Failed to read ComponentInventory from systeminventory";

// A null object gives an empty text, so lookups can be nested without a check at each step. The
// found flag is dropped: a caller that must tell a missing member from an empty one has to ask the
// object itself.
QString textOf(const HSharedPtr &object, const char *name)
{
    bool found = false;
    return object ? object->getString(QLatin1String(name), found) : QString();
}

// The members of the object list, a single member taken as a list of one.
HIntentList listOf(const HSharedPtr &object, const char *name)
{
    bool found = false;
    if (!object)
        return HIntentList();
    // The object itself is converted, so a report element read through here keeps the list form
    // for later readers.
    object->convertMemberToList(QLatin1String(name));
    return object->getHIntentList(QLatin1String(name), found);
}

// Null options read as false, so a missing InstallationOptions object switches nothing on.
bool optionOf(const HSharedPtr &options, const char *name)
{
    bool found = false;
    return options && options->getBool(QLatin1String(name), found);
}

// The input file holds one KEY=value pair per line. A value with a line break would begin a
// further line and be read as another setting, so inputLine notes its key and prepareRun then
// refuses the run.
bool breaksInputLine(const QString &value)
{
    return value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')) || value.contains(QChar(0));
}

bool flagOf(const HSharedPtr &object, const char *name)
{
    bool found = false;
    return object && object->getBool(QLatin1String(name), found);
}

QString orNotInstalled(const QString &version)
{
    return version.isEmpty() ? QLatin1String(kNotInstalled) : version;
}

bool isRebootRequired(const QString &text)
{
    return text.compare(QLatin1String("Yes"), Qt::CaseInsensitive) == 0
           || text.compare(QLatin1String("Required"), Qt::CaseInsensitive) == 0;
}

bool isSuccessWithReboot(const QString &result)
{
    // Either spelling may stand in a deployment result: the short one is also the node status text
    // of exit code 1 in the table below.
    return result.compare(QLatin1String("SuccessRebootRequired"), Qt::CaseInsensitive) == 0
           || result.compare(QLatin1String("Success, reboot required to activate new version"), Qt::CaseInsensitive)
                  == 0;
}

// The inventory's component records.
HIntentList inventoryRecords(const CHIntent &inventory)
{
    bool found = false;
    return inventory.getHIntentList(QLatin1String(kComponentInventory), found);
}

// An install-details entry's success flag, logged; a failure adds the file name to the list.
void noteComponentSuccess(const HSharedPtr &entry, const QString &fileName, QStringList &failed)
{
    const bool success = flagOf(entry, "IsComponentSuccess");
    if (!success)
        failed << fileName;
    logInfo(QString("Component %1 IsComponentSuccess flag is %2").arg(fileName).arg(int(success)));
}

// A count of the inventory as a 32-bit integer; 0 when it is missing.
int countOf(const CHIntent &inventory, const char *name)
{
    bool found = false;
    const int count = inventory.getInt(QLatin1String(name), found);
    return found ? count : 0;
}

// The node return code; false when it is missing, empty or not a number.
bool nodeReturnCode(const CHIntent &details, int &code)
{
    bool found = false;
    bool number = false;
    // A failed conversion leaves 0 in code, which is also the exit code for success, so a caller
    // has to look at the returned flag before it uses the number.
    code = details.getString(QStringLiteral("NodeReturnCode"), found).trimmed().toInt(&number);
    return found && number;
}

bool isOwnComponent(const HSharedPtr &component)
{
    // Searches the display name, not the file name, and accepts a match anywhere in it, so further
    // words around the name do not matter.
    return textOf(component, "name").contains(QLatin1String(kOwnComponentName), Qt::CaseInsensitive);
}

// File name to component type, from the inventory report's entries that carry both.
QHash<QString, QString> inventoryTypes(const CHIntent &report)
{
    QHash<QString, QString> types;
    bool found = false;
    const HSharedPtr inventory = report.getHIntent(QStringLiteral("inventoryreport"), found);
    if (!inventory) {
        logInfo(QStringLiteral("There are no components in inventory report"));
        return types;
    }
    for (const HSharedPtr &entry : listOf(inventory, "component")) {
        // An entry lacking either member is skipped rather than stored with an empty type. A file
        // name that is listed twice keeps the type of its last entry.
        if (entry->hasMember(QStringLiteral("filename")) && entry->hasMember(QStringLiteral("typeofcomponent")))
            types.insert(textOf(entry, "filename"), textOf(entry, "typeofcomponent"));
    }
    return types;
}

// A failed-dependency record from a report entry.
HSharedPtr failedDependencyRecord(const HSharedPtr &entry)
{
    bool found = false;
    HSharedPtr record(new CHIntent());
    record->setString(QStringLiteral("ComponentFileName"), textOf(entry, "filename"));
    record->setString(QStringLiteral("ComponentName"), textOf(entry, "name"));
    record->setString(QStringLiteral("VersionInBaseline"), textOf(entry, "version"));
    // When the entry has no dependency list, the lookup passes a null object on to textOf and the
    // reason stays empty; isSignatureFailure has a case for that.
    record->setString(
        QStringLiteral("ReasonForFailedDependency"),
        textOf(entry->getHIntent(QStringLiteral("failed_dependencies_list"), found), "failed_dependency"));
    return record;
}

// An exit code with its run result and node status text.
struct CExitCodeRow
{
    int code;
    int result;
    const char *nodeStatus;
};

// One row serves both validateCommandResponse and convertToZEPNodeStatus, so the numeric result
// and the status text of a code stay in step. A new exit code needs a row here; without one it
// ends as RunFailed and "Unknown".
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
    // A process exit status is seen as one unsigned byte, so -2 arrives as 254: 254 - 256 = -2,
    // which finds the BadParameter row. 251 lies outside the range, stays 251 and has no row.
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
    // value() gives an empty text for a part that is not there, and its conversion then fails. So
    // "8" is supported without a minor part, "7.4" is supported, "7.3" is not, and a bare "7" is
    // not either, because its minor part could not be read.
    const int major = parts.value(0).toInt(&majorRead);
    const int minor = parts.value(1).toInt(&minorRead);
    return majorRead && (major >= 8 || (major == 7 && minorRead && minor >= 4));
}

QStringList requiredFilesOf(bool debranded)
{
    // compareNVKOLFiles later looks for these names in the staging folders. The debranded build
    // has its own program and service names and needs three more files than the other one.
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
    // System also lists entries such as links whose target is gone, so a caller that wants to read
    // or remove an entry still checks that it exists.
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
    // Each later "localhost" node with an error member overwrites the code, with an empty text
    // when that member holds no object. A node without the member leaves the code found before it.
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
    // The update manager's script is no fallback here: when only that one exists and it is not
    // preferred, the result is empty and gatherlogs gives up.
    return programExists ? program : QString();
}

// The update manager's debug logs go below the temporary directory.
QString debugLogDirectory(const QString &updateManagerDirectory)
{
    // canonicalPath resolves links and returns an empty text for a directory that does not exist;
    // in that case the logs go below the update manager's own directory instead.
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
    // The filters name no prefix, so the archives of every prefix are counted together, and
    // QDir::Time puts the newest first. With eight archives in the folder, those at index 6 and 7,
    // the two oldest, are deleted. This happens whether or not the copy above succeeded.
    const QFileInfoList archives =
        QDir(folder).entryInfoList({QStringLiteral("*_*KOL_VYN_Logs_*.zip"), QStringLiteral("*_*KOL_VYN_Logs_*.tar.gz")},
                                   QDir::Files, QDir::Time);
    for (int i = kKeptLogArchives; i < archives.size(); ++i)
        CGlobal::removeFile(archives[i].absoluteFilePath());
}

} // namespace

// Runs the log script, finds the archive's name in what the script printed and gives the archive
// the caller's prefix. archivePath is set only when a name was found; with no script, a failed run
// or no name the function returns false and leaves it alone. The copy into the log folder is an
// extra whose failure is logged and does not change the result.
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
    // The script runs in its own folder, and the archive it names is looked for there, so the
    // rename, the returned path and the copy below all build on this directory.
    const QDir scriptDirectory = QFileInfo(script).absoluteDir();
    QByteArray output, errors;
    int exitCode = 0;
    if (!CGlobal::runProcess(scriptDirectory.path(), script, arguments, output, errors, exitCode,
                             CToolTimeouts::gatherLogsScriptMs)) {
        logWarn(QStringLiteral("Error while running gatherlogs process"));
        return false;
    }
    // Only standard output is searched and the first match counts. The pattern's dot does not
    // cross a line break, so the name has to stand on one line.
    const QString name = QRegularExpression(QLatin1String(kLogArchivePattern)).match(QString::fromLocal8Bit(output)).captured(0);
    if (name.isEmpty()) {
        logWarn(QStringLiteral("Error while locating logs file \n"));
        return false;
    }
    // With the prefix "deploy", "KOL_VYN_Logs_1.tar.gz" becomes "deploy_KOL_VYN_Logs_1.tar.gz".
    // keepInLogFolder selects by this prefix and underscore, so both places have to change
    // together.
    const QString newName = prefix + QLatin1Char('_') + name;
    QFile::rename(scriptDirectory.filePath(name), scriptDirectory.filePath(newName));
    archivePath = scriptDirectory.absolutePath() + QLatin1Char('/') + newName;
    logInfo(QString("Logs file name: %1").arg(archivePath));
    // The parameter hides the function of the same name; the leading :: reaches the function.
    if (keepInLogFolder)
        ::keepInLogFolder(scriptDirectory.path(), prefix);
    return true;
}

bool CNVKOLAdapter::isDebrandedKOL(const QString &directory)
{
    QStringList versions;
    return CGlobal::readKOLVersion(directory, versions) == kKOLDebrandedVersion;
}

// The required files are chosen from the parameter and not from m_debranded, so the result does
// not depend on the order in which the members are declared.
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
    // The sense is the reverse of removeFile's: true means that the file could not be removed.
    return !CGlobal::removeFile(getInstallDetailsFilePath(debranded));
}

// The unnamed flag has no influence; the same directory is given for both of its values, and the
// call does not fail.
bool CNVKOLAdapter::getKOLTempDirectory(bool, QString &directory) const
{
    directory = CGlobal::hostPath(QLatin1String(kTempDirectory));
    return true;
}

// Serves both as the folder the program is found in and as the first argument of the process
// calls, for the version query as well as for the runs.
QString CNVKOLAdapter::programDirectory() const
{
    return QDir(QDir(m_stagingDirectory).filePath(QLatin1String(kProgramFolder))).absolutePath();
}

QString CNVKOLAdapter::programPath() const
{
    return programDirectory() + QLatin1Char('/')
           + QLatin1String(m_debranded ? vynconst::kUpdateManager : vynconst::kUpdateManagerOld);
}

// Asks the program for its version and keeps "major.minor" in m_kolVersion, which the run
// preparation and the security check read. 0 means the version may be used; any other result names
// the check that failed. The member is cleared first, so a failed query leaves it empty, while a
// version that was read and then refused stays stored.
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
    // "8.1.2" is stored as "8.1". A text without a dot leaves the member empty, even though
    // isSupportedVersion accepts a bare major of 8 or more.
    const QStringList parts = version.split(QLatin1Char('.'));
    if (parts.size() >= 2)
        m_kolVersion = parts[0] + QLatin1Char('.') + parts[1];
    if (!isSupportedVersion(parts))
        return NVKOLVersionMismatch;
    // Has to come after m_kolVersion is set, because the check reads that member and not the
    // parts.
    if (CGlobal::s_supportedController && !isKOLVersionAllowedInSecurityState())
        return KOLVersionMismatchInHighSecurityMode;
    return 0;
}

// A security state that cannot be read does not block the version, and the production state
// accepts each supported one. In any other state the version must be 8.1 or later.
bool CNVKOLAdapter::isKOLVersionAllowedInSecurityState() const
{
    QString state;
    if (m_metadata->getZEPAdapter()->getSecurityState(state) != 0)
        return true;
    if (state.compare(QLatin1String(vynconst::kSecurityProduction), Qt::CaseInsensitive) == 0)
        return true;
    // The text "8.1" converts to the same double as the literal, so the bound itself passes. An
    // empty version converts to 0 and fails.
    return m_kolVersion.toDouble() >= 8.1;
}

// Starts the program, blocks until it ends or the time limit is reached, and returns a run result
// instead of the raw exit code. A progress watcher runs beside it, and the caller also waits out
// the watcher's grace time, so the call lasts at least that long even when the program ends at
// once.
int CNVKOLAdapter::runNVKOL(const QStringList &arguments, int timeoutMs, const QString &key,
                            const QString &rootDirectory, const std::function<void(qint64)> &started)
{
    logInfo(QStringLiteral("In CNVKOLAdapter::runNVKOL():"));
    const QString program = programPath();
    logInfo(QString("In runNVKOL(); programName=%1 argList=%2").arg(program, arguments.join(QLatin1Char(' '))));
    // The names are collected before the program starts. Taken later, the list could already hold
    // this run's file, and the watcher would then ignore it as one of an earlier run.
    std::unique_ptr<CKolGranularUpdate> watcher(new CKolGranularUpdate(executionDetailsNames(), m_metadata));
    watcher->start(QThread::InheritPriority);
    QByteArray output;
    QByteArray errors;
    int exitCode = 0;
    // The key travels as a parameter of its own and not among the arguments, which were written to
    // the log above.
    const bool ended = CGlobal::runUpdateManagerProcess(programDirectory(), program, arguments, key.toUtf8(), output,
                                                        errors, exitCode, timeoutMs, rootDirectory, m_debranded,
                                                        started);
    // When the process did not run to its end, exitCode says nothing, so the result is RunFailed
    // without a look at the table.
    const int result = ended ? validateCommandResponse(exitCode) : int(RunFailed);
    // The order matters: the stop request comes first, then the pause gives the watcher time to
    // finish its sleep of up to ten seconds and its last pass. wait() has to return before the
    // reset, since destroying a QThread that is still running brings the whole process down.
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

// Compares the parts as whole numbers, so "8.10" counts as later than "8.2" because 10 >= 2. Parts
// that are missing or not numeric count as 0, which makes an empty version fail.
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
    // Newest first. Entries with the same time are ordered by name, so that repeated calls pick
    // the same file as long as the directory does not change.
    std::sort(entries.begin(), entries.end(), [](const QFileInfo &left, const QFileInfo &right) {
        const QDateTime leftTime = left.lastModified();
        const QDateTime rightTime = right.lastModified();
        return leftTime != rightTime ? leftTime > rightTime : left.fileName() < right.fileName();
    });
    return entries.first().absoluteFilePath();
}

QStringList CNVKOLAdapter::executionDetailsNames()
{
    // Bare names without a folder, because the watcher and getExecutionDetailsError compare them
    // with the last component of a path. Take this list before a run to tell its file from older
    // ones.
    QStringList names;
    for (const QFileInfo &entry : executionDetailsEntries())
        names << entry.fileName();
    return names;
}

// Gives the error code that the newest execution-details file reports for this run. An empty
// result covers several cases which the caller cannot tell apart: no file, a file of an earlier
// run, one that cannot be parsed, and one that carries no code.
QString CNVKOLAdapter::getExecutionDetailsError(const QStringList &namesBeforeRun) const
{
    const QString path = latestExecutionDetailsFile();
    if (path.isEmpty())
        return QString();
    if (namesBeforeRun.contains(CGlobal::lastPathComponent(path))) {
        logInfo(QString("KOL_Execution_Details xml %1 is of an earlier run.\n").arg(path));
        return QString();
    }
    // The listing can contain a link whose target is gone, or the file may have been removed
    // since; neither can be read.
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
    // A start-up error takes precedence: when the flag is set, the node results are not looked at,
    // even if the error report turns out to hold no code.
    if (details->getBool(QStringLiteral("startuperror"), found))
        return startupErrorCode(*details, path);
    return nodeErrorCode(*details, path);
}

int CNVKOLAdapter::removeExecutionDetailsFiles() const
{
    // One failure decides the result but does not end the loop, so the remaining files are still
    // removed. An entry that no longer exists is not a failure.
    int result = 0;
    for (const QFileInfo &entry : executionDetailsEntries()) {
        if (entry.exists() && !CGlobal::removeFile(entry.absoluteFilePath()))
            result = 1;
    }
    return result;
}

// ---- input file and command line ----

QString CNVKOLAdapter::inputLine(const QString &key, const QString &value)
{
    // Remembers only the first refused key and still returns the line, so the text can be composed
    // to its end. prepareRun looks at the remembered key afterwards and drops the whole text.
    if (breaksInputLine(value) && m_refusedInputKey.isEmpty())
        m_refusedInputKey = key;
    return key + QLatin1Char('=') + value;
}

QString CNVKOLAdapter::debugLogDirectoryLine()
{
    const QString setting =
        m_metadata->getString(QLatin1String(vynconst::kNamespaceNvVyn), QStringLiteral("StagingDirectory"));
    // With the setting "/opt/stage" the line reads DEBUGLOGDIR=/opt/stage/koldebuglogdir. With an
    // empty setting the adapter's staging directory is used as it stands, without the extra
    // folder.
    const QString composed = setting + QStringLiteral("/koldebuglogdir");
    const QString line = inputLine(QStringLiteral("DEBUGLOGDIR"), setting.isEmpty() ? m_stagingDirectory : composed);
    // A refused value is not logged.
    if (!m_refusedInputKey.isEmpty())
        return line;
    logInfo(QString("Path for kol debug log directory: %1").arg(composed));
    if (setting.isEmpty())
        logInfo(QString("TEMP path is empty passing %1 as debuglogdir").arg(m_stagingDirectory));
    return line;
}

// Turns the stored installation options into lines of the input file. The same pair of flags is
// read differently for a verify and for the other operations, so a new option has to be considered
// in both branches.
QStringList CNVKOLAdapter::installationOptionLines(const QString &operation) const
{
    const HSharedPtr options =
        m_metadata->getHIntent(QLatin1String(vynconst::kNamespaceSettings), QStringLiteral("InstallationOptions"));
    const bool softwareOnly = optionOf(options, "SoftwareOnly");
    const bool firmwareOnly = optionOf(options, "FirmwareOnly");
    if (operation == QLatin1String(kVerify)) {
        // Both flags set or both clear mean that the verify is not limited to one kind, so no line
        // is needed. FORCEALL, REWRITE and DOWNGRADE are not written for a verify.
        if (softwareOnly == firmwareOnly)
            return {};
        return {softwareOnly ? QStringLiteral("SOFTWAREONLY=YES") : QStringLiteral("ROMONLY=YES")};
    }
    QStringList lines;
    // Both flags together are not two limits that exclude each other; they become the single
    // FORCEALL line, which is why this case is tested before the single flags.
    if (softwareOnly && firmwareOnly)
        lines << QStringLiteral("FORCEALL=YES");
    else if (softwareOnly)
        lines << QStringLiteral("SOFTWAREONLY=YES");
    else if (firmwareOnly)
        lines << QStringLiteral("ROMONLY=YES");
    if (optionOf(options, "Rewrite"))
        lines << QStringLiteral("REWRITE=YES");
    if (optionOf(options, "Downgrade"))
        lines << QStringLiteral("DOWNGRADE=YES");
    return lines;
}

void CNVKOLAdapter::appendTargetBlock(QString &inputText)
{
    QString userName;
    QString password;
    m_metadata->getZEPAdapter()->getTeskCredentials(userName, password);
    // An empty version converts to 0, so nothing is added when getKOLVersion has not stored one.
    // The block also needs both credentials; with only one of them the text stays as it was.
    if (m_kolVersion.toDouble() < 8.1 || userName.isEmpty() || password.isEmpty())
        return;
    // The text so far ends without a line break, so the block brings its own. The credentials pass
    // through inputLine like other values, so a line break in one of them also stops the run.
    inputText += QStringLiteral("\n\n[TARGETS]\nHOST=localhost\nUSECURRENTCREDENTIAL=YES\n")
                 + inputLine(QStringLiteral("TESK_USERNAME"), userName) + QLatin1Char('\n')
                 + inputLine(QStringLiteral("TESK_PASSWORD"), password) + QStringLiteral("\n[END]");
    logInfo(QStringLiteral("Additional information required by KOL to run in Tesk High Security Mode is added"));
}

QString CNVKOLAdapter::prepareInputFileContents(const QString &operation)
{
    logInfo(QStringLiteral("In CNVKOLAdapter::prepareInputFileContents():"));
    // A refusal holds for one composed text only. Without this reset, one bad value would block
    // every later run of the same adapter.
    m_refusedInputKey.clear();
    QString text = m_debranded ? debugLogDirectoryLine() + QLatin1Char('\n') : QString();
    text += QStringLiteral("SILENT=YES\n") + inputLine(QStringLiteral("SOURCEPATH"), m_sourcePath);
    QStringList lines;
    // Stage and verify only simulate. Their combined report goes to the staging directory, where
    // readCombinedReport looks for it, so REPORTDIR and that search path belong together.
    if (operation != QLatin1String(kDeploy)) {
        lines << QStringLiteral("DRYRUN=YES") << QStringLiteral("COMBINED_REPORT=YES")
              << QStringLiteral("ONFAILEDDEPENDENCY=OMITCOMPONENT")
              << inputLine(QStringLiteral("REPORTDIR"), m_stagingDirectory);
    } else if (m_metadata->getBool(QLatin1String(vynconst::kNamespaceSettings), QStringLiteral("DirectDeploy"))) {
        lines << QStringLiteral("ONFAILEDDEPENDENCY=OMITCOMPONENT");
    }
    // Each further line is put after a line break, not before one, so the composed text ends
    // without a break. appendTargetBlock relies on this.
    lines << installationOptionLines(operation);
    for (const QString &line : lines)
        text += QLatin1Char('\n') + line;
    if (m_refusedInputKey.isEmpty())
        logInfo(QString("KOL input file content is %1").arg(text));
    // Comes after the text was logged because the block carries the user name and the password;
    // moved above the log call, it would write them to the log.
    appendTargetBlock(text);
    return text;
}

// Adds the bypass for an enabled and present TPM, which the adapter reports as state 0. Depending
// on the version, it changes either the argument list or the input text, which is why it takes
// both.
void CNVKOLAdapter::applyTpmBypass(QStringList &arguments, QString &inputText)
{
    if (m_metadata->getZEPAdapter()->getTPMState() != 0)
        return;
    logInfo(QStringLiteral("TPMModule is Enabled and Present, hence passing tpmbypass flag"));
    VYN_AUDIT(CLogger::Info, QString("KOL version %1 ").arg(m_kolVersion));
    // 7.4 and 7.5 take a command-line switch, each under its own name. Any other version, an empty
    // one included, gets a line in the input file.
    if (m_kolVersion == QLatin1String("7.4")) {
        arguments << QStringLiteral("-tpmbypass");
    } else if (m_kolVersion == QLatin1String("7.5")) {
        arguments << QStringLiteral("-ignore_tpm");
    } else {
        logInfo(QStringLiteral("Added TPMBYPASS=YES in the inputfile"));
        // prepareRun calls this while the text is still empty, so the line becomes the first one
        // and has to end with its own line break.
        inputText += QStringLiteral("TPMBYPASS=YES\n");
    }
}

// The operation decides the extra switch: stage has one of its own, deploy has one only when
// warnings are to be ignored, and verify has none. A stage run thus ends in "-overridedb
// -inputfileenc <path>", after a TPM switch if one was added before.
void CNVKOLAdapter::buildArgumentList(QStringList &arguments, const QString &inputFilePath, const QString &operation)
{
    if (operation == QLatin1String(kStage))
        arguments << QStringLiteral("-overridedb");
    else if (operation == QLatin1String(kDeploy)
             && m_metadata->getBool(QLatin1String(vynconst::kNamespaceSettings), QStringLiteral("IgnoreWarnings")))
        arguments << QStringLiteral("-ignore_warnings");
    arguments << QStringLiteral("-inputfileenc") << inputFilePath;
}

// Encrypts the text with a newly generated session key, writes the cipher to the given path and
// hands the key back to the caller, who passes it on to the program. The key is not written to
// disk here. Any result other than 0 means that the file or the key cannot be relied on.
int CNVKOLAdapter::encryptInputFile(const QString &plainText, const QString &inputFilePath, QString &key)
{
    CCryptoInterfaceLinux crypto(kInputKeySize);
    if (crypto.generateKey(CCryptoInterfaceLinux::SessionKey) != 0)
        return 1;
    QString cipher;
    if (const int rc = crypto.encrypt(plainText, cipher)) {
        logError(QStringLiteral("Failed to encrypt KOL input file"));
        return rc;
    }
    if (!CGlobal::writeToFile(cipher, inputFilePath)) {
        logError(QStringLiteral("Failed to create the encrypted KOL input file"));
        return 1;
    }
    // The last step, so when it fails the encrypted file is already in place but the caller has no
    // key for it.
    if (const int rc = crypto.exportKey(CCryptoInterfaceLinux::SessionKey, key, false)) {
        logError(QStringLiteral("Failed to export the key used to encrypt KOL input file"));
        return rc;
    }
    return 0;
}

// Does what has to be done before the program can start: input text, encrypted file and argument
// list. False means that the program must not be started, and then the arguments lack the input
// file.
bool CNVKOLAdapter::prepareRun(const QString &operation, bool withTpmRule, QStringList &arguments, QString &key)
{
    QString text;
    // Runs before the text is composed because its line goes to the top of the file. A switch that
    // it adds likewise comes before those of buildArgumentList.
    if (withTpmRule)
        applyTpmBypass(arguments, text);
    text += prepareInputFileContents(operation);
    if (!m_refusedInputKey.isEmpty()) {
        logError(QString("The value of %1 for the KOL input file holds a line break or NUL; KOL is not run")
                     .arg(m_refusedInputKey));
        return false;
    }
    // Gives "stageinputfile.txt", "deployinputfile.txt" or "verifyinputfile.txt". install and
    // verify remove their old file by that literal name, so the pattern cannot change here alone.
    const QString path = QDir(m_stagingDirectory).filePath(operation.toLower() + QStringLiteral("inputfile.txt"));
    // A file that could not be written shows in the run's result.
    encryptInputFile(text, path, key);
    buildArgumentList(arguments, path, operation);
    return true;
}

// ---- operations ----

int CNVKOLAdapter::stage(HIntentList &components, bool &selfUpdate, QString &selfUpdateFileName, int timeoutMs)
{
    logInfo(QStringLiteral("In CNVKOLAdapter::stage():"));
    QStringList arguments;
    QString key;
    // Stands as the result when prepareRun refuses the input, in which case the program is not
    // started.
    int result = RunFailed;
    if (prepareRun(QLatin1String(kStage), true, arguments, key))
        result = runNVKOL(arguments, timeoutMs, key, m_sourcePath);
    bool noComponents = false;
    // A good exit code is not enough: the component list comes from the combined report, so a
    // report that cannot be read turns the run into a general failure. An up-to-date result is
    // included, since its report is read as well. Failed runs keep their own result and read
    // nothing.
    if ((result == RunSuccess || result == RunSuccessRebootRequired || result == RunUpToDate)
        && readCombinedReport(components, selfUpdate, selfUpdateFileName, noComponents, false) != 0)
        result = RunGeneralFailure;
    VYN_AUDIT(CLogger::Info, QString("KOL return code while stage is : %1").arg(result));
    return result;
}

int CNVKOLAdapter::install()
{
    logInfo(QStringLiteral("In CNVKOLAdapter::install():"));
    // Takes away the input file of an earlier deploy, so that it cannot be mistaken for this one
    // if writing the new file fails.
    CGlobal::removeFile(QDir(m_stagingDirectory).filePath(QStringLiteral("deployinputfile.txt")));
    const QString requestor =
        m_metadata->getString(QLatin1String(vynconst::kNamespaceNvVyn), QStringLiteral("OperationRequestor"));
    // The TPM rule, which stage and verify apply unconditionally, depends here on a setting or on
    // the requestor being the management appliance.
    const bool withTpmRule =
        m_metadata->getBool(QLatin1String(vynconst::kNamespaceSettings), QStringLiteral("TpmByPassFlag"))
        || requestor.compare(QLatin1String(kApplianceRequestor), Qt::CaseInsensitive) == 0;
    QStringList arguments;
    QString key;
    int result = RunFailed;
    // The install's process id is recorded, so that a finish after this process ended can wait for it.
    const auto recordProcessId = [this](qint64 processId) {
        m_metadata->setInteger(QLatin1String(vynconst::kNamespaceNvVyn), QStringLiteral("NVKOLPID"), int(processId));
    };
    // A refused input leaves the result at RunFailed and records no process id. The boot
    // environment has a time limit of its own.
    if (prepareRun(QLatin1String(kDeploy), withTpmRule, arguments, key))
        result =
            runNVKOL(arguments, m_bootEnvironment ? CKOLTimeouts::installBootEnvironmentMs : CKOLTimeouts::installMs,
                     key, QString(), recordProcessId);
    VYN_AUDIT(CLogger::Info, QString("KOL completed return code : %1").arg(result));
    return result;
}

namespace {

// Removes the combined reports that earlier runs left in the directory, files and folders.
void removeOldCombinedReports(const QString &directory)
{
    // Runs before a verify because readCombinedReport gives up when it finds more than one report.
    // The leading wildcard also covers the names that begin with NVKOL.
    const QDir folder(directory);
    for (const QString &name : folder.entryList({QStringLiteral("*KOL_Combined_Report*")},
                                                QDir::AllEntries | QDir::NoDotAndDotDot, QDir::NoSort)) {
        logInfo(QString(" combined report files : %1 ").arg(name));
        const QString path = folder.filePath(name);
        // The name decides how an entry is removed: with "xml" or "csv" in it, it is taken for a
        // file, otherwise for a folder. A failure is only logged.
        if (name.contains(QLatin1String("xml"), Qt::CaseInsensitive)
            || name.contains(QLatin1String("csv"), Qt::CaseInsensitive))
            logInfo(CGlobal::removeFile(path) ? QStringLiteral("combinedreport file is removed")
                                              : QStringLiteral(" not able to remove combinedreport"));
        else
            logInfo(CGlobal::removeDirectory(path) ? QStringLiteral("combinedreport folder is removed")
                                                   : QStringLiteral(" not able to remove combinedreport folder"));
    }
}

} // namespace

// Makes a dry run and reads from its report what would still have to be installed. 0 means nothing
// is pending, 74 that components still are, and RunGeneralFailure that the report could not be
// read; the result of a failed run is passed on unchanged.
int CNVKOLAdapter::verify(HIntentList &components)
{
    logInfo(QStringLiteral("In CNVKOLAdapter::verify():"));
    if (!CGlobal::removeFile(QDir(m_stagingDirectory).filePath(QStringLiteral("verifyinputfile.txt"))))
        logInfo(QStringLiteral(" Unable to remove inputfile "));
    // Has to happen before the run, since the new report arrives in the same directory.
    removeOldCombinedReports(m_stagingDirectory);
    QStringList arguments;
    QString key;
    int result = RunFailed;
    if (prepareRun(QLatin1String(kVerify), true, arguments, key))
        result = runNVKOL(arguments, CKOLTimeouts::verifyMs, key, QString());
    // Collected apart and assigned at the end, so after a failed run the caller gets an empty list
    // and not what the argument held before.
    HIntentList read;
    if (result == RunSuccess || result == RunSuccessRebootRequired || result == RunUpToDate) {
        bool ownComponent = false;
        QString ownComponentFileName;
        bool noComponents = false;
        if (readCombinedReport(read, ownComponent, ownComponentFileName, noComponents, true) != 0)
            result = RunGeneralFailure;
        else
            result = noComponents ? 0 : kVerifyActivationFailed;
    }
    VYN_AUDIT(CLogger::Info, QString("KOL return code while verify is : %1").arg(result));
    components = read;
    return result;
}

// ---- combined report ----

void CNVKOLAdapter::loadUpdateManagerData()
{
    // Cleared first, so values of an earlier load do not survive a file that has become
    // unreadable. Such a file is no error: the report is then read without exceptions and without
    // recognising signature failures.
    m_verificationExceptions.clear();
    m_signatureFailureText.clear();
    m_hasSignatureFailureText = false;
    const QString path = QDir::cleanPath(CGlobal::programDirectory().filePath(QLatin1String(kUpdateManagerDataFile)));
    QFile file(path);
    const QJsonDocument document =
        file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()) : QJsonDocument();
    if (!document.isObject()) {
        logWarn(QString("Unable to read %1: no verification exceptions and no signature failure text").arg(path));
        return;
    }
    const QJsonObject data = document.object();
    for (const QJsonValue &name : data.value(QStringLiteral("VerificationExceptionList")).toArray())
        m_verificationExceptions << name.toString();
    // The flag keeps a missing or non-text member apart from a text that is there but empty;
    // toString alone would give an empty text for both, and isSignatureFailure treats them
    // differently.
    const QJsonValue text = data.value(QStringLiteral("SignatureValidationFailureText"));
    m_hasSignatureFailureText = text.isString();
    m_signatureFailureText = text.toString();
}

// Finds the one combined report, reads it into the member lists and the caller's arguments, and
// returns 0; any reason for not reading a report gives 1. Stage and verify share it, and the
// verification flag decides whether the components are prepared for an inventory or counted as
// pending.
int CNVKOLAdapter::readCombinedReport(HIntentList &components, bool &ownComponent, QString &ownComponentFileName,
                                      bool &noComponents, bool verification)
{
    components.clear();
    // A name filter has to match the whole name, so the pattern that begins with KOL does not pick
    // up the reports that begin with NVKOL.
    const QString pattern =
        m_debranded ? QStringLiteral("KOL_Combined_Report*.xml") : QStringLiteral("NVKOL_Combined_Report*.xml");
    QDir folder(m_stagingDirectory);
    QStringList names = folder.entryList({pattern}, QDir::Files, QDir::Name | QDir::IgnoreCase);
    // Only the boot environment has a second place to look, and it is used only when the staging
    // directory holds no report. That listing includes folders, hence the isFile check further
    // down.
    if (names.isEmpty() && m_bootEnvironment) {
        logInfo(QStringLiteral("The combined report xml file was not found in default path checking in "
                               "/tmp/NVKOL/localhost path as well"));
        folder = QDir(CGlobal::hostPath(QLatin1String(kBootReportFolder)));
        names = folder.entryList({pattern}, QDir::AllEntries | QDir::NoDotAndDotDot, QDir::NoSort);
    }
    // Nothing in the names tells which report belongs to this run, so more than one is a failure
    // and not a choice.
    if (names.size() > 1) {
        logError(QStringLiteral("There are multiple reports found, Staging will fail."));
        return 1;
    }
    if (names.isEmpty()) {
        logInfo(QString("The combined report xml file does not exists in %1\n").arg(m_stagingDirectory));
        return 1;
    }
    const QString path = folder.absolutePath() + QLatin1Char('/') + names.first();
    if (!QFileInfo(path).isFile()) {
        logInfo(QStringLiteral("The combined report xml file does not exist"));
        return 1;
    }
    logInfo(QString("Reading the report xml file %1").arg(path));
    const HSharedPtr report = CHIntent::fromXmlFile(path);
    if (!report) {
        logInfo(QString("Error in reading the mapping file %1").arg(path));
        return 1;
    }
    // Has to come before the two readers below: one needs the exception list, the other the
    // signature failure text.
    loadUpdateManagerData();
    readNeedsInstall(*report, components, ownComponent, ownComponentFileName, noComponents, verification);
    const HSharedPtr system =
        report->getHIntentByPath({QStringLiteral("updatetobeappliedreport"), QStringLiteral("system")});
    if (!system) {
        logInfo(QString("The content inside %1 tag is empty").arg(QStringLiteral("system")));
    } else {
        bool found = false;
        m_hasFailedDependencies = system->getBool(QStringLiteral("has_failed_dependencies"), found);
        m_hasOmittedComponents = system->getBool(QStringLiteral("has_omitted_components"), found);
    }
    // The details of the failed dependencies are read only when the report's own flag announces
    // them.
    if (m_hasFailedDependencies)
        readFailedDependencies(*report, path);
    return 0;
}

// Fills m_components and the caller's list from the needs_install section. noComponents becomes
// true when that section is missing; when it is there, a verification may still set it because the
// remaining components are filtered out or excepted.
void CNVKOLAdapter::readNeedsInstall(const CHIntent &report, HIntentList &components, bool &ownComponent,
                                     QString &ownComponentFileName, bool &noComponents, bool verification)
{
    const HSharedPtr needs = report.getHIntentByPath(
        {QStringLiteral("updatetobeappliedreport"), QStringLiteral("system"), QStringLiteral("needs_install")});
    if (!needs) {
        noComponents = true;
        logInfo(QStringLiteral("needs to install components is empty in the combined report"));
        return;
    }
    noComponents = false;
    m_components = listOf(needs, "component");
    // Comes before the emptiness check because it may remove the only entry.
    filterOwnComponent(m_components);
    if (m_components.isEmpty()) {
        logInfo(QStringLiteral("There are no needs install components in the combined report"));
        // Nothing is left to verify when the filter emptied the list.
        noComponents = verification;
        return;
    }
    // Both lists point to the same records, so the type added further down through m_components
    // also shows in the caller's list.
    components = m_components;
    if (verification) {
        collectPendingComponents(noComponents);
        return;
    }
    const QHash<QString, QString> types = inventoryTypes(report);
    // qAsConst keeps the loop from detaching, and so copying, the shared Qt list. The records
    // behind the pointers can still be changed.
    for (const HSharedPtr &component : qAsConst(m_components)) {
        const QString fileName = textOf(component, "filename");
        const auto type = types.constFind(fileName);
        if (type != types.constEnd())
            component->setString(QStringLiteral("typeofcomponent"), type.value());
        // Only the first matching component is reported; once the flag is set, later matches do
        // not replace the file name.
        if (!ownComponent && isOwnComponent(component)) {
            ownComponent = true;
            ownComponentFileName = fileName;
        }
    }
}

// The update manager follows the configured sentence with more text of its own: the sentence
// starts the reason. An empty text stands only for an empty reason.
bool CNVKOLAdapter::isSignatureFailure(const QString &reason) const
{
    if (!m_hasSignatureFailureText)
        return false;
    // Every text starts with the empty text, so without this branch an empty configured sentence
    // would mark each failed dependency as a signature failure.
    if (m_signatureFailureText.isEmpty())
        return reason.isEmpty();
    return reason.startsWith(m_signatureFailureText, Qt::CaseInsensitive);
}

void CNVKOLAdapter::readFailedDependencies(const CHIntent &report, const QString &path)
{
    const HSharedPtr failed =
        report.getHIntentByPath({QStringLiteral("faileddependencyreport"), QStringLiteral("system")});
    if (!failed) {
        logInfo(QString("Failed to read failed dependency components from report xml file %1").arg(path));
        return;
    }
    const HIntentList entries = listOf(failed, "component");
    logInfo(QString("Reading %1 number of failed dependency components").arg(entries.size()));
    for (const HSharedPtr &entry : entries) {
        // The same record goes into both lists when its reason matches, so the signature failures
        // are a subset of the failed dependencies and are reported under both headings.
        const HSharedPtr record = failedDependencyRecord(entry);
        m_failedDependencyComponents << record;
        if (isSignatureFailure(textOf(record, "ReasonForFailedDependency")))
            m_signatureFailedComponents << record;
    }
}

void CNVKOLAdapter::filterOwnComponent(HIntentList &components)
{
    // Looks at the first matching entry only. It is kept when its version is above 470, or when it
    // is 470 and the source directory offers a newer build; otherwise it is dropped, so that the
    // package is not rewritten with a lower build.
    const auto own = std::find_if(components.begin(), components.end(), isOwnComponent);
    if (own == components.end())
        return;
    // Version and file name are copied out first, because the iterator is no longer valid after
    // the erase while the audit message still needs the name.
    const QString version = textOf(*own, "version");
    const QString fileName = textOf(*own, "filename");
    if (CGlobal::isVersionAbove470(version))
        return;
    if (CGlobal::isVersion470(version) && CGlobal::isNewerBuildAvailable(m_sourcePath + QLatin1Char('/') + fileName))
        return;
    components.erase(own);
    VYN_AUDIT(CLogger::Info,
              QString("Skipping VYN component[%1] to block rewrite to lower build number").arg(fileName));
}

// Gathers the file names that still need an install, leaving out those on the exception list. With
// three components of which two are excepted, one is pending, noComponents stays false and verify
// returns 74; with all three excepted it becomes true and verify returns 0. The caller goes by
// noComponents, not by the return value.
int CNVKOLAdapter::collectPendingComponents(bool &noComponents)
{
    int pending = 0;
    bool exceptionPresent = false;
    for (const HSharedPtr &component : qAsConst(m_components)) {
        const QString fileName = textOf(component, "filename");
        if (m_verificationExceptions.contains(fileName)) {
            exceptionPresent = true;
            continue;
        }
        ++pending;
        // updateActivationResults uses these names to leave the records of components that are
        // still pending as they are.
        m_needsInstallFileNames << fileName;
        logInfo(QString("names of needs_install field components %1").arg(fileName));
    }
    if (exceptionPresent)
        logInfo(QStringLiteral("SATA drivers are present "));
    if (pending == 0)
        noComponents = true;
    return 1;
}

// ---- baseline image checks ----

bool CNVKOLAdapter::findBundleXmlFile(const QString &folder, QString &path) const
{
    const QDir directory(folder);
    // Sorted by name without regard to case, so the first entry is a stable choice when several
    // match. path is left alone when there is none.
    const QStringList names = directory.entryList({QStringLiteral("bp*.xml")}, QDir::AllEntries | QDir::NoDotAndDotDot,
                                                  QDir::Name | QDir::IgnoreCase);
    if (names.isEmpty())
        return false;
    path = directory.absoluteFilePath(names.first());
    return true;
}

// Goes by the presence of a matching name alone; the content is not opened until getKDPVersion
// reads it.
int CNVKOLAdapter::checkKDPImage(const QString &folder) const
{
    QString path;
    if (findBundleXmlFile(folder, path))
        return 0;
    logError(QStringLiteral("Bundle XML file is not found in this ISO; ISO is not a valid KDP"));
    return 1;
}

// Takes the version from the bundle file in the source path. The output is assigned only on
// success, so after a result of 1 the caller's text is unchanged.
int CNVKOLAdapter::getKDPVersion(QString &version) const
{
    QString path;
    if (!findBundleXmlFile(m_sourcePath, path)) {
        logError(QStringLiteral("Bundle XML file is not found in this ISO; ISO is not a valid KDP"));
        return 1;
    }
    const HSharedPtr bundle = CHIntent::fromXmlFile(path);
    if (!bundle) {
        logError(QString("Failed to read the contents of file %1").arg(path));
        return 1;
    }
    bool found = false;
    const HSharedPtr element = bundle->getHIntent(QStringLiteral("version"), found);
    if (!element) {
        logInfo(QString("version field is empty in xml file %1").arg(path));
        return 1;
    }
    // The version element's attributes are read as members with the suffix "__attr". A value of
    // "5.2" with the revision "1" gives "5.2 1"; without a revision it stays "5.2".
    QString text = textOf(element, "value__attr");
    const QString revision = textOf(element, "revision__attr");
    if (!revision.isEmpty())
        text += QLatin1Char(' ') + revision;
    version = text;
    VYN_AUDIT(CLogger::Info, QString("Bundle XML file is : %1 and KDP version is : %2").arg(path, version));
    return 0;
}

// Removes the matching files in the folder and in each subfolder it descends into. A failure does
// not stop the work; it only makes the final result false, so one call removes as much as it can.
bool CNVKOLAdapter::removeDatabaseTempFiles(const QString &folder) const
{
    QDir directory(folder);
    bool removed = true;
    // A link is removed as it stands; a mode is never changed.
    for (const QFileInfo &entry : directory.entryInfoList({QStringLiteral("*.pdb-wal"), QStringLiteral("*.pdb-shm")},
                                                          QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        // A real directory with a matching name is left in place and merely descended into below.
        // A link is removed even when it points to a directory, and its target is not touched.
        if ((entry.isSymLink() || !entry.isDir()) && !directory.remove(entry.fileName()))
            removed = false;
    }
    // Leaving out links keeps the recursion inside the folder tree and prevents endless loops
    // through a link that points back up.
    for (const QFileInfo &subfolder : directory.entryInfoList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot)) {
        if (!removeDatabaseTempFiles(folder + QLatin1Char('/') + subfolder.fileName()))
            removed = false;
    }
    return removed;
}

int CNVKOLAdapter::compareNVKOLFiles() const
{
    logInfo(QStringLiteral("In CNVKOLAdapter::compareNVKOLFiles():"));
    const QString x64 = QDir(m_stagingDirectory).filePath(QLatin1String(kProgramFolder));
    // The names of three folders are pooled, so a required file counts as present in whichever of
    // them it lies. Case is ignored, and the first missing name ends the check with 1.
    QStringList names;
    for (const QString &folder : {m_stagingDirectory, x64, QDir(x64).filePath(QStringLiteral("rest"))})
        names << QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QString &file : m_requiredFiles) {
        logInfo(QString("KOL Files : %1\n").arg(file));
        if (!names.contains(file, Qt::CaseInsensitive))
            return 1;
    }
    return 0;
}

// ---- inventory and activation results ----

bool CNVKOLAdapter::buildComponentRecords(const HIntentList &entries, HIntentList &records, int &softwareAndDriverCount,
                                          int &firmwareCount, bool &rebootRequired) const
{
    // The two counts start afresh, but rebootRequired is only ever raised here, so the caller has
    // to set it to false beforehand.
    softwareAndDriverCount = 0;
    firmwareCount = 0;
    for (const HSharedPtr &entry : entries) {
        HSharedPtr record(new CHIntent());
        const QString type = textOf(entry, "typeofcomponent");
        const QString reboot = textOf(entry, "reboot_required");
        record->setString(QStringLiteral("ComponentFileName"), textOf(entry, "filename"));
        record->setString(QStringLiteral("ComponentName"), textOf(entry, "name"));
        record->setString(QStringLiteral("ComponentType"), type);
        record->setString(QStringLiteral("VersionInBaseline"), textOf(entry, "version"));
        record->setString(QStringLiteral("InstalledVersion"), orNotInstalled(textOf(entry, "installedversion")));
        record->setString(QStringLiteral("RebootRequired"), reboot);
        // A type other than these three counts for neither sum. Two firmware entries, one driver
        // and one entry without a type give 2 and 1, while four records are returned.
        if (type.compare(QLatin1String("Firmware"), Qt::CaseInsensitive) == 0)
            ++firmwareCount;
        else if (type.compare(QLatin1String("Software"), Qt::CaseInsensitive) == 0
                 || type.compare(QLatin1String("Driver"), Qt::CaseInsensitive) == 0)
            ++softwareAndDriverCount;
        rebootRequired = rebootRequired || isRebootRequired(reboot);
        records << record;
    }
    return true;
}

// Adds the dependency part of the last combined report to the inventory. The result is 80 when
// there are signature failures and 0 otherwise; even with 80, the lists have been stored by then,
// so the caller can still report them.
int CNVKOLAdapter::setFailedDependencyResults(CNVToolsSystemInventoryNS &inventory) const
{
    inventory.setBool(QStringLiteral("HasFailedDependencies"), m_hasFailedDependencies);
    inventory.setBool(QStringLiteral("HasOmittedComponents"), m_hasOmittedComponents);
    if (m_hasFailedDependencies)
        inventory.setHIntentList(QStringLiteral("FailedDependencyComponents"), m_failedDependencyComponents);
    if (m_signatureFailedComponents.isEmpty())
        return 0;
    inventory.setHIntentList(QStringLiteral("FailedDependencyVerificationFailedComponents"),
                             m_signatureFailedComponents);
    return kCompSecurityVerficationFailed;
}

int CNVKOLAdapter::getInventoryResults(CNVToolsSystemInventoryNS &inventory)
{
    logInfo(QStringLiteral("In CNVKOLAdapter::getInventoryResults():"));
    // The members come from a report read earlier by this same adapter, so stage has to come
    // first. With no components only the count is written, and the node status and the inventory
    // list stay untouched.
    if (m_components.isEmpty()) {
        inventory.setLongLong(QStringLiteral("ComponentCount"), 0);
        // Components left out for failed dependencies are reported even when nothing is left.
        return setFailedDependencyResults(inventory);
    }
    HIntentList records;
    int softwareAndDriverCount = 0;
    int firmwareCount = 0;
    bool rebootRequired = false;
    if (!buildComponentRecords(m_components, records, softwareAndDriverCount, firmwareCount, rebootRequired))
        return 0;
    inventory.setString(QStringLiteral("NodeStatus"), QStringLiteral("ReadyToDeploy"));
    inventory.setBool(QStringLiteral("RebootRequiredAfterDeploy"), rebootRequired);
    inventory.setLongLong(QStringLiteral("ComponentCount"), records.size());
    inventory.setLongLong(QStringLiteral("SoftwareAndDriverComponentCount"), softwareAndDriverCount);
    inventory.setLongLong(QStringLiteral("FirmwareComponentCount"), firmwareCount);
    inventory.setHIntentList(QLatin1String(kComponentInventory), records);
    return setFailedDependencyResults(inventory);
}

// After the restart, turns the results that were waiting for it into plain successes. It needs the
// inventory that the deploy filled and, when verification took place, the pending names that
// verify collected on this adapter.
int CNVKOLAdapter::updateActivationResults(CNVToolsSystemInventoryNS &inventory, bool verificationSkipped) const
{
    logInfo(QStringLiteral("In CNVKOLAdapter::updateActivationResults():"));
    inventory.setString(QStringLiteral("NodeStatus"), QStringLiteral("Success"));
    const HIntentList records = inventoryRecords(inventory);
    if (records.isEmpty()) {
        logInfo(QLatin1String(kInventoryMissing));
        return 1;
    }
    logInfo(QStringLiteral("Component Inventory is getting updated after activation\n"));
    // Without a verification, or in the boot environment, the pending names are not consulted and
    // every record waiting for a restart is taken as done.
    const bool verified = !verificationSkipped && !m_bootEnvironment;
    bool changed = false;
    for (const HSharedPtr &record : records) {
        // A record changes only if it was waiting for a restart. With verification, one whose file
        // name still appears among the pending names keeps its old result; the same record becomes
        // "Success" once the name is gone from that list.
        if (!isSuccessWithReboot(textOf(record, kDeploymentResult))
            || (verified && m_needsInstallFileNames.contains(textOf(record, "ComponentFileName"))))
            continue;
        record->setString(QLatin1String(kDeploymentResult), QStringLiteral("Success"));
        changed = true;
    }
    const bool stored = inventory.setHIntentList(QLatin1String(kComponentInventory), records);
    // With verification, only failing to store the records is an error, since unchanged records
    // may simply be pending still. Without it, a pass that changed nothing returns 1 as well.
    if (verified)
        return stored ? 0 : 1;
    return changed ? 0 : 1;
}

// Checks that the file of each inventory record lies in the staging directory. 0 means that all
// are there or excluded; 1 means that one is missing or that the inventory holds no records.
int CNVKOLAdapter::compareComponents(const CNVToolsSystemInventoryNS &inventory, const QStringList &exclusions) const
{
    logInfo(QStringLiteral("In CNVKOLAdapter::compareComponents():"));
    const HIntentList records = inventoryRecords(inventory);
    if (records.isEmpty()) {
        logInfo(QLatin1String(kInventoryMissing));
        return 1;
    }
    logInfo(QStringLiteral("Getting component names from the system inventory"));
    // Names are case-folded on both sides because a set lookup compares exactly. Only the top
    // level of the staging directory is listed, so a file in a subfolder counts as missing.
    QSet<QString> staged;
    for (const QString &name : QDir(m_stagingDirectory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
        staged.insert(name.toCaseFolded());
    for (const HSharedPtr &record : records) {
        const QString name = textOf(record, "ComponentFileName");
        logInfo(QString("component names :%1\n").arg(name));
        if (exclusions.contains(name, Qt::CaseInsensitive)) {
            logInfo(QStringLiteral("Skipping component since it is present in exclusion list\n"));
            continue;
        }
        if (!staged.contains(name.toCaseFolded())) {
            logInfo(QStringLiteral("one or more components are missing in staging directory\n"));
            return 1;
        }
    }
    logInfo(QStringLiteral("all the components are present in staging directory\n"));
    return 0;
}

// ---- install details and deploy results ----

int CNVKOLAdapter::updateDeployResults(CNVToolsSystemInventoryNS &results)
{
    logInfo(QStringLiteral("In CNVKOLAdapter::updateDeployResults():"));
    const QString path = getInstallDetailsFilePath(m_debranded);
    if (!QFileInfo::exists(path)) {
        logInfo(QString("The %1 file does not exists.\n").arg(path));
        return 1;
    }
    logInfo(QString("Reading the report xml file %1\n").arg(path));
    const HSharedPtr details = CHIntent::fromXmlFile(path);
    if (!details) {
        logInfo(QString("Error in reading the file %1\n").arg(path));
        return 1;
    }
    // These two flags are taken over whatever the return code says, so they are present even when
    // the component section turns out to be missing.
    results.setBool(QStringLiteral("IsInstallerSuccess"), flagOf(details, "IsInstallerSuccess"));
    results.setBool(QStringLiteral("HasOmittedComponents"), flagOf(details, "HasOmittedComponents"));
    int code = 0;
    const bool codeRead = nodeReturnCode(*details, code);
    // A NodeReturnCode of "1" gives the status "SuccessRebootRequired" and sets the reboot flag
    // below. One that cannot be read gives "Unknown" and RunFailed, and not the success that a
    // leftover 0 would suggest.
    results.setString(QStringLiteral("NodeStatus"),
                      codeRead ? convertToZEPNodeStatus(code) : QStringLiteral("Unknown"));
    const int result = codeRead ? validateCommandResponse(code) : int(RunFailed);
    results.setBool(QStringLiteral("RebootRequiredAfterDeploy"), result == RunSuccessRebootRequired);
    bool found = false;
    const qlonglong count = details->getLongLong(QStringLiteral("ComponentCount"), found);
    // This count lasts only when ComponentResults is missing and the method returns early;
    // otherwise the total at the end replaces it.
    if (found)
        results.setLongLong(QStringLiteral("ComponentCount"), count);
    const HSharedPtr componentResults = details->getHIntent(QStringLiteral("ComponentResults"), found);
    if (!componentResults) {
        logInfo(QString("ComponentResults section is empty in file %1").arg(path));
        return result;
    }
    const HIntentList entries = listOf(componentResults, "Component");
    // A direct deploy is recognised by the setting or by the requestor's name. Its inventory is
    // built from the install details alone, while any other deploy updates the records that are
    // already in the inventory.
    const bool direct =
        m_metadata->getBool(QLatin1String(vynconst::kNamespaceSettings), QStringLiteral("DirectDeploy"))
        || m_metadata->getString(QLatin1String(vynconst::kNamespaceNvVyn), QStringLiteral("OperationRequestor"))
                   .compare(QLatin1String("Tesk Relaykit"), Qt::CaseInsensitive)
               == 0;
    if (entries.isEmpty()) {
        logInfo(QString("No components found in %1\n").arg(path));
    } else if (direct) {
        fillDirectDeployResults(entries, results);
        results.setBool(QStringLiteral("HasFailedDependencies"), flagOf(details, "HasFailedDependencies"));
        // The records of a direct deploy have empty types, so neither kind can be counted and both
        // sums are set to 0.
        results.setLongLong(QStringLiteral("FirmwareComponentCount"), 0);
        results.setLongLong(QStringLiteral("SoftwareAndDriverComponentCount"), 0);
    } else {
        mergeDeployResults(entries, results);
    }
    // A fresh inventory carries no types: its total is its number of entries.
    const qlonglong total = direct && !entries.isEmpty() ? entries.size()
                                                         : qlonglong(countOf(results, "FirmwareComponentCount"))
                                                               + countOf(results, "SoftwareAndDriverComponentCount");
    // After a merge, 2 firmware and 3 software or driver components give 5. A direct deploy with
    // entries takes their number instead, since its two sums are 0.
    results.setLongLong(QStringLiteral("ComponentCount"), total);
    return result;
}

int CNVKOLAdapter::mergeDeployResults(const HIntentList &entries, CNVToolsSystemInventoryNS &results)
{
    // The details' ComponentName is what matches the inventory's ComponentFileName, so it serves
    // as the key. If a name occurs twice, the last entry wins.
    QHash<QString, HSharedPtr> byName;
    for (const HSharedPtr &entry : entries)
        byName.insert(textOf(entry, "ComponentName"), entry);
    const HIntentList items = inventoryRecords(results);
    if (items.isEmpty()) {
        logError(QLatin1String(kInventoryMissing));
        return 1;
    }
    const QString own = m_metadata->getString(QLatin1String(vynconst::kNamespaceNvVyn), QStringLiteral("VYNCompName"));
    QStringList failed;
    for (const HSharedPtr &item : items) {
        const QString fileName = textOf(item, "ComponentFileName");
        // value() gives a null pointer for a name without an entry, which means that the details
        // do not mention this component.
        const HSharedPtr entry = byName.value(fileName);
        if (!entry) {
            // The agent's own package is exempt: when the details do not list it, the result it
            // already has is kept and not replaced by "not selected".
            if (fileName.compare(own, Qt::CaseInsensitive) != 0)
                item->setString(QLatin1String(kDeploymentResult), QStringLiteral("ComponentNotSelectedForDeploy"));
            continue;
        }
        item->setString(QStringLiteral("PreviousInstalledVersion"), orNotInstalled(textOf(entry, "PreviousVersion")));
        item->setString(QStringLiteral("InstalledVersion"), orNotInstalled(textOf(entry, "InstalledVersion")));
        noteComponentSuccess(entry, fileName, failed);
        // updateActivationResults later compares this text with the two wordings for a success
        // that needs a restart, so it is stored as it was reported.
        item->setString(QLatin1String(kDeploymentResult), textOf(entry, "ComponentReturnCode"));
        for (const char *member :
             {"ComponentSize", "ComponentInstallTimeInSecs", "ComponentStartTime", "ComponentEndTime"})
            item->setString(QLatin1String(member), textOf(entry, member));
    }
    results.setHIntentList(QLatin1String(kComponentInventory), items);
    // The member is written only when something failed, so a reader has to allow for its absence.
    if (!failed.isEmpty())
        results.setStringList(QStringLiteral("FailedComponents"), failed);
    return 0;
}

void CNVKOLAdapter::fillDirectDeployResults(const HIntentList &entries, CNVToolsSystemInventoryNS &results)
{
    HIntentList items;
    QStringList failed;
    for (const HSharedPtr &entry : entries) {
        HSharedPtr item(new CHIntent());
        const QString fileName = textOf(entry, "ComponentName");
        bool found = false;
        // The names shift by one: the details' ComponentName is the file name here, and their
        // ComponentDescription becomes the readable ComponentName of the record.
        item->setString(QStringLiteral("ComponentFileName"), fileName);
        item->setString(QStringLiteral("ComponentName"), textOf(entry, "ComponentDescription"));
        item->setString(QStringLiteral("InstalledVersion"), orNotInstalled(textOf(entry, "InstalledVersion")));
        item->setString(QStringLiteral("PreviousInstalledVersion"), orNotInstalled(textOf(entry, "PreviousVersion")));
        // A ResultCode of 1 is read as "restart needed", in line with exit code 1 in the table;
        // any other value gives "No".
        item->setString(QStringLiteral("RebootRequired"), entry->getInt(QStringLiteral("ResultCode"), found) == 1
                                                              ? QStringLiteral("Yes")
                                                              : QStringLiteral("No"));
        item->setString(QLatin1String(kDeploymentResult), textOf(entry, "ComponentReturnCode"));
        // The details are not asked for a type or a baseline version. Both are stored empty, so
        // these records carry the same member names as those that buildComponentRecords makes.
        item->setString(QStringLiteral("ComponentType"), QString());
        item->setString(QStringLiteral("VersionInBaseline"), QString());
        noteComponentSuccess(entry, fileName, failed);
        items << item;
    }
    results.setHIntentList(QLatin1String(kComponentInventory), items);
    if (!failed.isEmpty())
        results.setStringList(QStringLiteral("FailedComponents"), failed);
}

QString CNVKOLAdapter::componentMapPath() const
{
    // Follows the stored setting and not m_stagingDirectory. The writer and the reader of the
    // mapping both come through here, so they meet at the same file as long as the setting does
    // not change in between.
    const QString directory = CGlobal::hostPath(
        m_metadata->getString(QLatin1String(vynconst::kNamespaceNvVyn), QStringLiteral("StagingDirectory")));
    return QDir(directory).filePath(QLatin1String(kComponentMapFile));
}

// Saves the file name and the readable name of each component as XML. getDeploymentResults treats
// that file as the sign that there is something to report.
bool CNVKOLAdapter::writeComponentMapping(const HIntentList &components)
{
    QFile file(componentMapPath());
    // Opening truncates, so a call with an empty list wipes an earlier mapping before it returns
    // false. getDeploymentResults then finds no component in it and returns 1.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (components.isEmpty())
        return false;
    CHIntent map;
    map.setClassName(QStringLiteral("ComponentMap"));
    HIntentList entries;
    for (const HSharedPtr &component : components) {
        HSharedPtr entry(new CHIntent());
        entry->setString(QStringLiteral("ComponentFile"), textOf(component, "filename"));
        entry->setString(QStringLiteral("ComponentName"), textOf(component, "name"));
        entries << entry;
    }
    map.setHIntentList(QStringLiteral("Component"), entries);
    return file.write(map.toXml(true).toUtf8()) >= 0;
}

// The mapping file works only as a gate: it has to exist and name at least one component, but its
// entries are not used further. The results themselves come from the install-details file, and
// past the gate the return value is that of updateDeployResults.
int CNVKOLAdapter::getDeploymentResults(CNVToolsSystemInventoryNS &results)
{
    const QString path = componentMapPath();
    if (!QFileInfo::exists(path)) {
        logInfo(QString("Mapping file %1 does not exist").arg(path));
        return 1;
    }
    const HSharedPtr map = CHIntent::fromXmlFile(path);
    if (!map || listOf(map, "Component").isEmpty()) {
        logInfo(QStringLiteral("Component map file content is empty"));
        return 1;
    }
    return updateDeployResults(results);
}
