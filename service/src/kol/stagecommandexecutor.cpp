/*
 * Carries out the stage command: it decides whether staging may start, brings the update manager
 * and the components from the baseline ISO into the staging directory, and records the resulting
 * state with a message number. execute() admits or refuses the request, stage() drives the work
 * through setUpUpdateManager() and stageComponents(), and endRun() releases the image and collects
 * logs. The set-up fills the source, staging and build members that the later steps read, so its
 * order matters. Set-up steps return 0 to go on, while a finished outcome is returned as its
 * message number, with 34 for success. One stage clock, started in stage(), limits the mount
 * retries, the timed copies and the update manager's run together.
 */
#include "kol/stagecommandexecutor.h"

#include "app/command.h"
#include "constants/constants.h"
#include "global/clock.h"
#include "global/global.h"
#include "global/runlock.h"
#include "hintent/cdbconnection.h"
#include "hintent/cnvtoolssysteminventoryns.h"
#include "hintent/cdbconnectionpool.h"
#include "hintent/cdbstatement.h"
#include "kol/isomounter.h"
#include "kol/nvkoladapter.h"
#include "kol/selfdiscoverysql.h"
#include "logger/logger.h"
#include "namespaces/nvtoolssettingsns.h"
#include "platform/securityutilitylinux.h"
#include "rest/zepadapter.h"
#include "rest/zepinterface.h"
#include "state/vynmetadatainterface.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QVector>

#include <algorithm>
#include <climits>

namespace {

// Runs one query on the connection and appends the non-empty texts of its first column to names;
// false when it could not be prepared or executed.
bool appendQueryColumn(CDBConnection &connection, const QString &sql, QStringList &names)
{
    // A prepared statement must be finalized on each way out, which is why both the failing
    // execute() and the normal end do so. Names are appended only after execute() succeeded, so a
    // false result leaves the list as it was.
    CDBStatement *statement = connection.prepare(sql);
    if (!statement) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to create query statement."));
        return false;
    }
    if (!statement->execute()) {
        connection.finalize(statement);
        VYN_LOG(CLogger::Error, QString("Unable to execute the statement: %1").arg(sql));
        return false;
    }
    // The first column is read before next() is called for the first time, so execute() is relied
    // on to have stepped to the first row already. A while loop on next() would lose that row.
    do {
        bool found = false;
        const QString name = statement->getString(0, found);
        if (!name.isEmpty())
            names << name;
    } while (statement->next());
    connection.finalize(statement);
    return true;
}

} // namespace

// Builds the list in two steps: names from the discovery query stay only if the folder holds them,
// then files the database does not know are added. For example, discovery gives a.rpm and b.rpm,
// the folder holds a.rpm, c.rpm and d.kpak, and the database knows a, b and c. The list becomes
// a.rpm and d.kpak; c.rpm is known but not meant for discovery, so it stays out.
int CStageCommandExecutor::getSelfDiscoveryComponents(QStringList &components, const QString &databasePath,
                                                      const QString &componentsDirectory)
{
    CDBConnectionPool *pool = CDBConnectionPool::instance();
    pool->setDatabase(databasePath);
    const QSharedPointer<CDBConnection> connection = pool->getConnection();
    if (!connection) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to connect to Database."));
        return 1;
    }
    // Stays 1 only when both queries fail, and querySelfDiscovery() then turns self discovery off.
    // If just the second query fails, the known list is empty and the rpm and kpak files of the
    // folder count as unknown, so the result grows rather than shrinks.
    int result = 1;
    if (appendQueryColumn(*connection, selfdiscoverysql::selfDiscoveryQuery(), components))
        result = 0;
    QStringList known;
    if (appendQueryColumn(*connection, QLatin1String(selfdiscoverysql::kKnownComponentsQuery), known))
        result = 0;
    if (result != 0)
        return result;
    const QStringList files =
        QDir(componentsDirectory)
            .entryList({QStringLiteral("*.rpm"), QStringLiteral("*.kpak")}, QDir::Files | QDir::NoDotAndDotDot,
                       QDir::Name | QDir::IgnoreCase);
    // The set compares names with exact case, whereas the directory filter above ignores case. A
    // file whose case differs from the database entry is therefore dropped as a discovered name
    // and comes back below as an unknown file.
    const QSet<QString> present(files.cbegin(), files.cend());
    components.erase(std::remove_if(components.begin(), components.end(),
                                    [&present](const QString &name) { return !present.contains(name); }),
                     components.end());
    const QSet<QString> knownNames(known.cbegin(), known.cend());
    for (const QString &file : files) {
        if (!knownNames.contains(file))
            components << file;
    }
    return 0;
}

namespace {

// Message numbers of the stage run.
enum StageMessage {
    // Comes back from setStateAndMessage() when the request was altered while the command worked
    // on it; recordStaging() tells the operator so and the run ends there.
    kStateChangedInServerSettings = 17,
    // Success is 34 and not 0 because message numbers double as results: handleStageFailure()
    // returns the number it recorded. Code that checks a result must know which kind it has;
    // copyComponents() answers 34 to go on, while setUpUpdateManager() answers 0.
    kSuccess = 34,
    kClearStagingFailed = 35,
    kInvalidBaselineUri = 36,
    kInvalidBaselineUriDetail = 37,
    kInsufficientDiskSpace = 38,
    kInsufficientDiskSpaceDetail = 39,
    kVirtualMediaMountingFailed = 40,
    kVirtualMediaBusy = 41,
    kBaselineUriIsNotAnKDP = 43,
    kBaselineUriIsNotAnKDPDetail = 44,
    kFileCopyError = 45,
    // The same value as CNVKOLAdapter::NVKOLExecutionError. checkUpdateManagerVersion() hands
    // VersionResult values to failStage() unconverted, so those values and the message numbers
    // share one number space and must not drift apart.
    kNVKOLExecutionError = 46,
    kKolRunningInstanceFound = 50,
    kStagingDirectoryCreationFailed = 53,
    kStagingDirectoryCreationFailedDetail = 54,
    kNVKOLInventoryFailed = 47,
    // Serves as a run result too: runUpdateManager() returns it when no run was started. That
    // works because KolRunResult only reaches from 1 to 7, so 55 cannot be mistaken for an answer
    // of the update manager.
    kStagingTimeOutOccurred = 55,
    kUnknownDataInServerSettings = 59,
    kKOLSecurityVerficationFailed = 73,
    // writeInventory() compares the result of the adapter's getInventoryResults() with this
    // number, so it has to stay equal to the 80 returned there.
    kCompSecurityVerficationFailed = 80,
    kHigherVYNModeIsNeeded = 83,
    kKOLInventoryFailed = 102,
    kRetryStageAtScheduleTime = 71,
    kWaitingForUpdateManagerInstruction = 82,
    kFailedDependencyComponent = 111,
    kVirtualMediaMountSuccesfull = 115,
    kVirtualMediaMountRetry = 116,
    kCopyingRequiredFiles = 117,
    kLaunchKOLStaging = 118,
    kStageComponent = 121
};

// The update manager is not started with this little of the budget left.
const qint64 kShortestRunMs = 300000;
// Slept in full before stageApplicableComponents() looks for the bundle XML, even when the file is
// already there.
const int kBundleXmlWaitMs = 10000;

// Results of a run that ends before it records a state.
const int kTaskQueueResult = 1;
const int kAdmissionRefused = 15;
// Equal to kTaskQueueResult, so the number alone does not tell an unrecorded refusal from a run in
// task queue mode.
const int kRefusalUnrecorded = 1;

// Bytes added on top of twice the size of the update manager's files. With 200,000,000 bytes to
// copy, checkDiskSpace() asks for 2 * 200,000,000 + 1,000,000,000 = 1,400,000,000 free bytes. The
// component checks use the doubling without this margin.
const qint64 kFreeSpaceMargin = 1000000000;

const QString kRootNs = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kSettingsNs = QLatin1String(vynconst::kNamespaceSettings);
const QString kStageFailed = QStringLiteral("StageFailed");
const QString kRequestStatus = QStringLiteral("RequestStatus");
const QString kMediaType = QStringLiteral("DVD");
const char kBootImage[] = "/mnt/boot";
const char kUpdateManagerDataFile[] = "../data/updatemanager.json";
const char kBundleXmlPattern[] = "bp*.xml";

// A plain substring test that ignores case, not a match of whole words: "AutoStage" and
// "autodeploy" both contain "Auto". The mode and sub-operation checks depend on this.
bool containsWord(const QString &text, const char *word)
{
    return text.contains(QLatin1String(word), Qt::CaseInsensitive);
}

// A copy from the image below root, bounded by the stage's budget: one that ends with the stage timer
// past the budget failed, whatever it copied.
bool copyWithinStageBudget(const QString &root, const QString &source, const QString &target,
                           const QStringList &nameFilters, bool withSubFolders, bool makeExecutable = true)
{
    return CGlobal::copyDirectory(source, target, nameFilters, withSubFolders, makeExecutable, false, QStringList(),
                                  CStageCommandExecutor::kStageBudgetMs, root)
           && CGlobal::stageClockElapsed() <= CStageCommandExecutor::kStageBudgetMs;
}

// A whole folder tree of the image below root, no execute bit added, no time limit.
bool copyTree(const QString &root, const QString &source, const QString &target)
{
    return CGlobal::copyDirectory(source, target, QStringList(), true, false, false, QStringList(), 0, root);
}

// Looks at the start and the end of the text only, ignoring case. Since the text must end in
// ".iso", an address with a query after the name, such as b.iso?x=1, is refused.
bool isValidBaselineUri(const QString &uri)
{
    return (uri.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
            || uri.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
           && uri.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive);
}

// A long wait in steps that a plain sleep takes.
void sleepLong(qint64 milliseconds)
{
    // The plain sleep takes an int, so a longer wait is cut up. 3,000,000,000 ms becomes one step
    // of 2,147,483,647 and one of 852,516,353. Zero or a negative value returns without sleeping.
    while (milliseconds > 0) {
        const int step = int(std::min<qint64>(milliseconds, INT_MAX));
        CGlobal::sleepMilliseconds(step);
        milliseconds -= step;
    }
}

// The update manager's package folder of a mount point; empty when it has none.
QString packageFolderOf(const QString &mountPoint)
{
    // The order is a preference: when a mount point has both folders, "packages" wins.
    for (const char *folder : {"packages", "nv/swpackages"}) {
        const QString path = mountPoint + QLatin1Char('/') + QLatin1String(folder);
        if (QDir(path).exists())
            return path;
    }
    return QString();
}

// The file lists of the update manager's build, in the order they are copied.
QStringList kolFilesOf(bool debranded)
{
    // The build decides the prefix, so "bin_x64" becomes "kol_bin_x64" for the debranded build and
    // "nvkol_bin_x64" otherwise. The same list filters the top folder and "x64" when copying, and
    // it feeds the disk space check, so an added name takes part in all three.
    const QString prefix = QLatin1String(debranded ? "kol_" : "nvkol_");
    return {QStringLiteral("gatherlogs.sh"),  QStringLiteral("nvoncfg"),       prefix + QStringLiteral("bin_x64"),
            QStringLiteral("libnvoncfg64.so"), prefix + QStringLiteral("drop_table_x64"),
            prefix + QStringLiteral("migration_x64"), prefix + QStringLiteral("service_x64"),
            QStringLiteral("*kol*_b*.txt")};
}

// The empty list of a branded build must not reach a copy, because an empty filter list selects
// everything. copyKOLFiles() tests the build first and leaves before the list is used.
QStringList restFilesOf(bool debranded)
{
    if (!debranded)
        return QStringList();
    return {QStringLiteral("teskrest_quib.so"), QStringLiteral("teskrest"), QStringLiteral("teskrest.conf"),
            QStringLiteral("redfish.conf")};
}

// Copied only after the update manager passed its signature and version checks, yet already
// counted in the disk space check made before the first copy.
QStringList remainingFiles()
{
    return {QStringLiteral("zorl_cn.qm"), QStringLiteral("zorl_en.qm"), QStringLiteral("zorl_ja.qm"),
            QStringLiteral("masterdependency.xml"), QStringLiteral("platformdependency.xml")};
}

// The maker's component packages that a branded image may hold beside its rpm packages.
QStringList componentPackages()
{
    // The data file lies relative to the program's directory, and cleanPath() resolves the ".." in
    // the name. If the file is missing or holds no JSON object, the loop below finds an empty
    // array and adds nothing, so a branded image is then searched for rpm packages alone.
    const QString path = QDir::cleanPath(CGlobal::programDirectory().filePath(QLatin1String(kUpdateManagerDataFile)));
    QFile file(path);
    const QJsonDocument document =
        file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()) : QJsonDocument();
    if (!document.isObject())
        VYN_LOG(CLogger::Warn, QString("Unable to read %1: no component packages").arg(path));
    QStringList names;
    for (const QJsonValue &name : document.object().value(QStringLiteral("ComponentPackages")).toArray())
        names << name.toString();
    return names;
}

// The plain, non-hidden files at the top of the folder that match (every file for no patterns).
QStringList filesMatching(const QString &folder, const QStringList &patterns)
{
    return QDir(folder).entryList(patterns, QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
}

// The names of the non-hidden entries at the top of the folder in name order, case ignored: listed
// once where many patterns are matched against it.
QStringList folderEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
}

// The pattern up to its first wildcard character.
QString literalStart(const QString &pattern)
{
    // "kol-1*.compsig" gives "kol-1"; a pattern without a wildcard is returned whole, since
    // find_if() then stops at the end.
    const auto wildcard = std::find_if(pattern.cbegin(), pattern.cend(), [](QChar c) {
        return c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('[');
    });
    return pattern.left(int(wildcard - pattern.cbegin()));
}

// A name matching a wildcard pattern, case ignored, as a name filter matches it.
class CWildcard
{
public:
    // The expression is built once per pattern and reused for each name it is tried on. Qt anchors
    // a converted wildcard at both ends, so "a*.x" has to match the whole name and not just a part
    // of it.
    explicit CWildcard(const QString &pattern)
        : m_expression(QRegularExpression::wildcardToRegularExpression(pattern),
                       QRegularExpression::CaseInsensitiveOption),
          m_literalStart(literalStart(pattern))
    {
    }
    // The literal start is checked first: most names of a large folder fail there.
    bool matches(const QString &name) const
    {
        return name.startsWith(m_literalStart, Qt::CaseInsensitive) && m_expression.match(name).hasMatch();
    }

private:
    QRegularExpression m_expression;
    QString m_literalStart;
};

// Keeps the order of the entries and takes a name once, even if several patterns fit it. An empty
// pattern list matches nothing here, the reverse of filesMatching(), where no pattern means every
// file.
QStringList entriesMatching(const QStringList &entries, const QStringList &patterns)
{
    QVector<CWildcard> wildcards;
    for (const QString &pattern : patterns)
        wildcards << CWildcard(pattern);
    QStringList matching;
    for (const QString &name : entries) {
        if (std::any_of(wildcards.cbegin(), wildcards.cend(),
                        [&name](const CWildcard &wildcard) { return wildcard.matches(name); }))
            matching << name;
    }
    return matching;
}

// Stands before a component name is joined to a folder for copying or deleting. The names come
// from reports, settings, the database or the image, and QDir::filePath() returns an absolute name
// unchanged, so an unchecked one could lead to a file outside the folder.
bool usableFileName(const QString &name)
{
    if (CGlobal::isPlainFileName(name))
        return true;
    VYN_LOG(CLogger::Error, QString("The component name %1 is not a plain file name; no file is used").arg(name));
    return false;
}

// The version of a VYN package's lower-case name: from the first "vyn-" to the next ".linux".
QString vynVersionOf(const QString &lowerName)
{
    // For "vyn-1.2.linux.rpm" the marker is at 0, the version starts at 0 + 4 and ".linux" is
    // found at 7, which gives the three characters "1.2". The search is case-sensitive, hence the
    // lower-case name. When either marker is missing the result is empty, and
    // isNewerVynComponent() takes that as not newer.
    const int at = lowerName.indexOf(QLatin1String("vyn-"));
    if (at < 0)
        return QString();
    const int from = at + 4;
    const int to = lowerName.indexOf(QLatin1String(".linux"), from);
    return to < 0 ? QString() : lowerName.mid(from, to - from);
}

// Called on each way out of execute(), refusals included, so the messages shown just before are
// written out. There may be no global logger, which the test allows for.
void flushAuditLog()
{
    if (CLogger *logger = globalLogger())
        logger->flushAuditLog();
}

} // namespace

// The adapter and the metadata interface arrive as raw pointers and are used throughout the run,
// so they must outlive it. The clear-staging step and the security utility are called without a
// null test and must be set as well.
CStageCommandExecutor::CStageCommandExecutor(bool runningAsService, bool silent, CZEPAdapter *adapter,
                                             CVYNMetadataInterface *metadataInterface,
                                             const QSharedPointer<CCommandExecutor> &clearStagingStep,
                                             const QSharedPointer<CSecurityUtilityLinux> &securityUtility,
                                             bool bootEnvironment, bool taskQueueMode)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_adapter(adapter)
    , m_bootEnvironment(bootEnvironment)
    , m_taskQueueMode(taskQueueMode)
    , m_clearStagingStep(clearStagingStep)
    , m_securityUtility(securityUtility)
{
}

CStageCommandExecutor::~CStageCommandExecutor() = default;

void CStageCommandExecutor::showInfo(const QString &message)
{
    displayAndLog(message, true, true, KindInfo);
}

void CStageCommandExecutor::showError(const QString &message)
{
    displayAndLog(message, true, true, KindError);
}

// Admission comes before anything is changed: prepareNamespaces() erases the previous inventory
// and messages, so a refused request leaves them as they are. The result is 15 or another refusal
// number, 1 in task queue mode, or what stage() returned, passed through endRun().
int CStageCommandExecutor::execute()
{
    // A named local, so it lives until execute() returns and also covers the dismount and log
    // collection in endRun().
    const CRunLock runLock;
    if (!m_taskQueueMode && !runLock.isHeld()) {
        showInfo(QStringLiteral("A stage or deploy of VYN is already in progress. Staging not allowed"));
        flushAuditLog();
        return kAdmissionRefused;
    }
    // In task queue mode isCommandAllowed() is not evaluated at all, which matters because it
    // shows messages and may write a state. The same flag then tells the two remaining cases apart
    // below.
    if (!m_taskQueueMode && isCommandAllowed()) {
        prepareNamespaces();
        return endRun(stage());
    }
    const int result = m_taskQueueMode ? clearForTaskQueue() : refuse();
    flushAuditLog();
    return result;
}

// Nothing is staged and no state is recorded in this mode. A failure to clear the directory is
// only reported, and the result is the same either way.
int CStageCommandExecutor::clearForTaskQueue()
{
    if (m_clearStagingStep->execute() != 0)
        showInfo(QStringLiteral("Failed to clear staging directory"));
    showInfo(QStringLiteral("Tesk queued updates mode is enabled, staging operation is not required"));
    return kTaskQueueResult;
}

// Checks the environment, the request status, a running update manager and the allowed operation,
// in this order, and stops at the first that fails. It does more than answer: each refusal shows a
// message or, for the last check, writes one to the settings.
bool CStageCommandExecutor::isCommandAllowed()
{
    const QString status = m_metadataInterface->getString(kSettingsNs, kRequestStatus);
    const bool offlineMode =
        m_metadataInterface->getString(kSettingsNs, QStringLiteral("OperationMode"))
            .compare(QLatin1String("Offline"), Qt::CaseInsensitive)
        == 0;
    // The stored mode and the real environment have to agree. Any mode text other than "Offline",
    // an empty one included, counts as online, so the boot environment needs the word to be set
    // explicitly.
    if (!m_bootEnvironment && offlineMode) {
        showError(
            QStringLiteral("Mode is recognised as Offline, but the Environment is Online. Command will not proceed"));
        return false;
    }
    if (m_bootEnvironment && !offlineMode) {
        showError(QStringLiteral("Mode is recognised as Online but Environment is Offline. Command will not proceed"));
        return false;
    }
    if (m_bootEnvironment)
        VYN_LOG(CLogger::Info, QStringLiteral("Stage Command, Mode is recognised as Offline"));
    // "Staging", "StageFailed" and "Activated" are not in the list, so a status left at one of
    // these refuses the command until the request is set anew.
    if (!isOneOfWords(status, {"Pending", "Staged", "Scheduled"})) {
        showInfo(QStringLiteral("Current deploy status is %1. Staging not allowed").arg(status));
        return false;
    }
    if (CGlobal::isUpdateManagerServiceRunning()) {
        showInfo(QStringLiteral("An instance of KOL is already running. Staging not allowed"));
        return false;
    }
    const QString mode = m_metadataInterface->getString(kRootNs, QStringLiteral("Mode"));
    const QString subOperation =
        m_metadataInterface->getString(kSettingsNs, QStringLiteral("UpdateSubOperationAllowed"));
    // One of the three is enough. Mode "OnDemand" with sub-operation "Stage" passes, and mode
    // "AutoStage" passes whatever the sub-operation says.
    if (containsWord(mode, "Auto") || containsWord(subOperation, "Ignore") || containsWord(subOperation, "Stage"))
        return true;
    QList<int> numbers;
    QList<QStringList> args;
    // The status just read is written back unchanged, so only the message number 82 is new. The
    // result is not looked at because the command is refused in either case.
    setStateAndMessage(status, kWaitingForUpdateManagerInstruction, numbers, false, args, QString());
    return false;
}

// A refusal while an update manager runs says so in the additional messages.
int CStageCommandExecutor::refuse()
{
    // Asks again whether the update manager runs, because isCommandAllowed() gives only a yes or
    // no. Any refusal made while it runs therefore ends as 50, even one caused by the mode or the
    // status. The result is 1 when that number could not be stored, and 15 when nothing runs.
    if (!CGlobal::isUpdateManagerServiceRunning())
        return kAdmissionRefused;
    return setAdditionalMessageIds({kKolRunningInstanceFound}) == 0 ? int(kKolRunningInstanceFound)
                                                                    : kRefusalUnrecorded;
}

// Wipes what the previous run left, so readers do not take its inventory or messages for results
// of this one. It must run after admission and before recordStaging(), which writes the first
// message of the new run.
void CStageCommandExecutor::prepareNamespaces()
{
    if (!m_runningAsService && m_metadataInterface->isScheduleActive())
        showInfo(QStringLiteral(
            "There is a schedule deploy pending. Schedule deploy will be ignored and OnDemand stage will start"));
    VYN_LOG(CLogger::Info, QStringLiteral("Clearing existing system inventory and deploy results in VYN namespace\n"));
    m_metadataInterface->clearSystemInventory();
    VYN_LOG(CLogger::Info, QStringLiteral("Clearing previous Additional Message ID's from VYN Settings \n"));
    m_metadataInterface->getZEPInterface()->clearAdditionalMessageIds(false);
    m_metadataInterface->setString(kRootNs, QStringLiteral("LastBootUptime"), QStringLiteral("None"));
    normaliseRebootOptions();
}

// Any reboot action but "IfNeeded" and "No" becomes "IfNeeded" with the default delay and message.
void CStageCommandExecutor::normaliseRebootOptions()
{
    const HSharedPtr options = m_metadataInterface->getHIntent(kSettingsNs, QStringLiteral("RebootOptions"));
    if (!options)
        return;
    bool found = false;
    const QString action = options->getString(QStringLiteral("Action"), found);
    // The comparison is exact in case. An action such as "ifneeded" counts as different, and its
    // delay and message are then replaced by the defaults along with it.
    if (action == QLatin1String("IfNeeded") || action == QLatin1String("No"))
        return;
    options->setString(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
    options->setLongLong(QStringLiteral("DelaySeconds"), 60);
    options->setString(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server"));
    m_metadataInterface->setHIntent(kSettingsNs, QStringLiteral("RebootOptions"), options);
}

// Each step relies on the one before: the directory is emptied before anything is copied, the
// state "Staging" is recorded before the mount, and components are handled only when a checked
// update manager is in place. The first non-zero result ends the run; those of failStage() are
// already recorded.
int CStageCommandExecutor::stage()
{
    const QString requestor = m_metadataInterface->getString(kRootNs, QStringLiteral("OperationRequestor"));
    if (requestor.compare(QLatin1String("NVMexar"), Qt::CaseInsensitive) == 0
        && m_metadataInterface->parseApplianceNamespace() != 0)
        return failStage(QStringLiteral("VYN could not understand request received from NVL Mexar. Staging failed"),
                         kUnknownDataInServerSettings);
    // Ends the run, unlike the two removals below, whose failure is only logged: files of an
    // earlier stage could otherwise be taken for part of this one.
    if (m_clearStagingStep->execute() != 0)
        return failStage(QStringLiteral("Could not clear the staging directory. Staging failed"), kClearStagingFailed);
    removeDebugLogDirectory();
    if (!CGlobal::removeUpdateManagerTempDir(m_runningAsService))
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to remove NVKOL directory."));
    // Started after the clean-up, so time spent on emptying directories does not use up the
    // budget. This clock serves the time limits; m_stageStart, taken just below, serves the times
    // written to the inventory.
    CGlobal::startStageClock();
    // The newer-build answer belongs to one package: an earlier run's image may have held another.
    CGlobal::resetNewerBuildCheck();
    m_stageStart = CClock::instance().now();
    const int recorded = recordStaging();
    if (recorded != 0)
        return recorded;
    const int setUp = setUpUpdateManager();
    if (setUp != 0)
        return setUp;
    return stageComponents();
}

void CStageCommandExecutor::removeDebugLogDirectory()
{
    const QString directory = CGlobal::tempDirectory().absoluteFilePath(QStringLiteral("kol"));
    VYN_LOG(CLogger::Info, QStringLiteral("KOL debugLogDir is %1").arg(directory));
    if (!QDir(directory).exists())
        return;
    VYN_LOG(CLogger::Info, QStringLiteral("Removing KOL debugLogDir before the update"));
    if (CGlobal::removeDirectory(directory))
        VYN_LOG(CLogger::Info, QStringLiteral("Successfully removed KOL debug log dir folder"));
    else
        VYN_LOG(CLogger::Warn, QStringLiteral("Failed to remove KOL debug log dir folder"));
}

// The first state change of the run. A non-zero result stops the stage before the image is
// mounted, so no more work is done for a request that was changed or whose state could not be
// stored.
int CStageCommandExecutor::recordStaging()
{
    QList<int> numbers{kSuccess};
    QList<QStringList> args;
    const int result = setStateAndMessage(QStringLiteral("Staging"), kSuccess, numbers, false, args, QString());
    if (result == 0)
        showInfo(QStringLiteral("Staging in progress..."));
    else if (result == kStateChangedInServerSettings)
        showInfo(QStringLiteral(
            "Operation request was changed unexpectedly while processing previous request. stage failed"));
    else
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to update OS Settings name space"));
    return result;
}

int CStageCommandExecutor::failStage(const QString &message, int messageNumber)
{
    return failStage(message, messageNumber, kNoDetail, QStringList());
}

int CStageCommandExecutor::failStage(const QString &message, int messageNumber, int detailNumber,
                                     const QStringList &detailArgs)
{
    // A local copy, because handleStageFailure() takes the state by reference and may turn it into
    // "Scheduled". Callers of failStage() do not learn of that change; they get the number only.
    QString state = kStageFailed;
    return handleStageFailure(state, message, messageNumber, false, detailNumber, detailArgs);
}

// Asked after a copy or a run has failed, to tell a timeout, reported as 55, from another failure.
// The limit itself still counts as within the budget.
bool CStageCommandExecutor::withinStageBudget() const
{
    return CGlobal::stageClockElapsed() <= kStageBudgetMs;
}

// Records successful ends as well, for "Staged" and "Activated" pass through here too. It returns
// messageNumber once the state is stored, otherwise the error of storing it. Example:
// "StageFailed" with 38 and detail 39, under a waiting schedule that retries at deploy time, is
// stored as "Scheduled" with the additional numbers 71 and 39, and the result is still 38.
int CStageCommandExecutor::handleStageFailure(QString &state, const QString &message, int messageNumber,
                                              bool skipDependencyCheck, int detailNumber,
                                              const QStringList &detailArgs, const QString &additionalText)
{
    // Every identifier gets its own argument list, so that each list stays with its identifier.
    QList<int> numbers;
    QList<QStringList> args;
    // Taken before the state may be rewritten below. The failed-dependency block depends on this
    // value and would be skipped if it looked at the state after it had become "Scheduled".
    const bool failed = state.compare(kStageFailed, Qt::CaseInsensitive) == 0;
    if (m_metadataInterface->isScheduleActive() && state != QLatin1String("Activated")
        && m_metadataInterface->getMXScheduleStatusText().compare(QLatin1String("Waiting"), Qt::CaseInsensitive)
               == 0) {
        if (failed
            && m_metadataInterface->getScheduleOptions().compare(
                   QLatin1String("StageImmediatelyAndRetryAtDeployTime"), Qt::CaseInsensitive)
                   == 0) {
            numbers << kRetryStageAtScheduleTime;
            args << QStringList();
        }
        // Applies to "Staged" as much as to "StageFailed": while a schedule waits, the request
        // goes back to it. Only "Activated" is exempt, as nothing is left to deploy.
        state = QStringLiteral("Scheduled");
    }
    if (m_hasFailedDependencies && failed) {
        QStringList names;
        // The names are joined with commas into one argument, so the list belonging to number 111
        // has a single entry however many components failed.
        for (const HSharedPtr &component : m_failedDependencyComponents) {
            bool found = false;
            if (component)
                names << component->getString(QStringLiteral("ComponentFileName"), found);
        }
        numbers << kFailedDependencyComponent;
        args << QStringList{names.join(QLatin1Char(','))};
    }
    if (detailNumber != kNoDetail) {
        numbers << detailNumber;
        args << detailArgs;
    }
    const int result = setStateAndMessage(state, messageNumber, numbers, skipDependencyCheck, args, additionalText);
    if (result != 0)
        return result;
    // Shown only once the state is stored, so the operator is not told of an outcome that the
    // settings do not hold.
    showInfo(message);
    return messageNumber;
}

// The common end of each admitted run, successful or not; the result passes through unchanged. The
// image is released before the logs are gathered, so the collection works with the staging
// directory and not with the image.
int CStageCommandExecutor::endRun(int result)
{
    releaseImage(result);
    // Read from the settings again because m_stagingDirectory is set only after a successful
    // mount, and logs are wanted for earlier failures too.
    const QString staging =
        CGlobal::hostPath(m_metadataInterface->getString(kRootNs, QStringLiteral("StagingDirectory")));
    if (m_metadataInterface->getBool(kSettingsNs, QStringLiteral("SaveLogs"))) {
        QString archive;
        // m_updateManagerStaged decides whether the script of the staged update manager is
        // preferred. The steps that reject the staged files clear the flag, so after a failed copy
        // or signature check their script is not the preferred one.
        gatherlogs(QStringLiteral("Stage"), m_updateManagerStaged, true, staging, archive, false,
                   m_updateManagerStaged ? m_debranded : true);
    }
    flushAuditLog();
    return result;
}

// Compares the free space with twice the size of the files plus the fixed margin. required is
// written only when the answer is false, where the caller puts it into the failure details.
bool CStageCommandExecutor::checkDiskSpace(const QString &source, const QStringList &nameFilters,
                                           const QString &target, qint64 &required)
{
    quint64 available = 0;
    // Free space that cannot be read does not stop the stage; a disk that really is full then
    // shows as a failed copy.
    if (!CGlobal::getFreeDiskSpace(target, available))
        return true;
    qint64 total = 0;
    CGlobal::getDirectorySize(source, nameFilters, total);
    const qint64 needed = 2 * total + kFreeSpaceMargin;
    if (quint64(needed) <= available)
        return true;
    required = needed;
    VYN_LOG(CLogger::Info, QStringLiteral("Available disk space is less than required space to copy KOL\n"));
    return false;
}

// Copies the top folder, "x64", the signature lists and, for the debranded build, the rest folder.
// Any non-zero result leads the caller to failKOLCopy(), so the plain 1 needs no message of its
// own.
int CStageCommandExecutor::copyKOLFiles(const QString &source, const QString &staging, bool debranded,
                                        const QStringList &kolFiles, const QStringList &restFiles)
{
    showInfo(QStringLiteral("Copying KOL files to %1...").arg(staging));
    updateGranularStatus(kCopyingRequiredFiles, QString(), false);
    const QString root = imageRoot(source);
    // The same name list is applied to the top folder here and to "x64" next, since the build
    // keeps its files in both. Subfolders are left out, which is why "x64" needs a call of its
    // own.
    if (!copyWithinStageBudget(root, source, staging, kolFiles, false))
        return 1;
    if (!copyWithinStageBudget(root, source + QStringLiteral("/x64"), staging + QStringLiteral("/x64"), kolFiles,
                               false))
        return 1;
    VYN_LOG(CLogger::Info, QStringLiteral("Elapsed time = %1").arg(CGlobal::stageClockElapsed()));
    // A missing hash list shows in the verification that follows.
    CGlobal::copyDirectory(source + QStringLiteral("/assets/signature"), staging,
                           {QStringLiteral("kol_linux64.hash"), QStringLiteral("kol_linux64.compsig"),
                            QStringLiteral("kol_aggr_linux64.hash"), QStringLiteral("kol_aggr_linux64.compsig")},
                           false, false, false, QStringList(), 0, root);
    // A branded build is finished here. For the debranded one the rest folder is copied with its
    // subfolders, and its failure fails the whole copy, unlike a missing signature list.
    if (!debranded
        || copyWithinStageBudget(root, source + QStringLiteral("/x64/rest"), staging + QStringLiteral("/x64/rest"),
                                 restFiles, true))
        return 0;
    VYN_LOG(CLogger::Error, QStringLiteral("Copying teskrest files to staging directory failed"));
    return failStage(QStringLiteral("teskrest files could not be copied to staging directory; Staging Failed"),
                     kFileCopyError);
}

// Second half of the copy, done once the update manager has proved usable. The quib driver folder
// is taken whole, as the empty filter list selects everything, but unlike copyTree() this copy is
// held to the stage budget.
int CStageCommandExecutor::copyRemainingKOLFiles(const QString &source, const QString &staging, bool debranded,
                                                 const QStringList &remainingFiles)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Copying remaining KOL files to %1\n").arg(staging));
    const QString root = imageRoot(source);
    if (!copyWithinStageBudget(root, source, staging, remainingFiles, false))
        return 1;
    if (!debranded
        || copyWithinStageBudget(root, source + QStringLiteral("/x64/quibdriver"),
                                 staging + QStringLiteral("/x64/quibdriver"), QStringList(), true))
        return 0;
    VYN_LOG(CLogger::Error, QStringLiteral("Copying quib driver files to staging directory failed"));
    return failStage(QStringLiteral("quib drivers could not be copied to staging directory; Staging Failed"),
                     kFileCopyError);
}

// ---- the baseline's mount and the update manager in the staging directory ----

int CStageCommandExecutor::setUpUpdateManager()
{
    // The order is fixed by what each step reads. The mount sets m_sourceDirectory, which the
    // build test needs; the self discovery query needs the build and the staging directory; the
    // adapter needs all of these; and checkImage() calls the adapter.
    const int mounted = mountBaseline();
    if (mounted != 0)
        return mounted;
    m_stagingDirectory =
        CGlobal::hostPath(m_metadataInterface->getString(kRootNs, QStringLiteral("StagingDirectory")));
    m_debranded = CNVKOLAdapter::isDebrandedKOL(m_sourceDirectory);
    querySelfDiscovery();
    // Tells the adapter where the components lie during its run. They are read from the image when
    // copying waits until the applicable ones are known, and from the staging directory when
    // copyComponents() puts all candidates there first. recordOutcome() makes the matching
    // distinction.
    const bool fromImage = m_selfDiscovery || m_debranded || m_bootEnvironment;
    m_kolAdapter.reset(new CNVKOLAdapter(m_stagingDirectory, fromImage ? m_sourceDirectory : m_stagingDirectory,
                                         m_metadataInterface, m_bootEnvironment, m_debranded));
    VYN_LOG(CLogger::Info, QString("nvkolPath=%1").arg(m_sourceDirectory));
    const int checked = checkImage();
    if (checked != 0)
        return checked;
    const QString registry = m_sourceDirectory + QStringLiteral("/assets/KOLRegistryEN.json");
    if (QFileInfo::exists(registry)
        && !CGlobal::copyFile(registry, QDir(m_stagingDirectory).filePath(QStringLiteral("KOLRegistryEN.json")), false,
                              imageRoot(m_sourceDirectory)))
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to copy KOLRegistryEN.json to staging directory"));
    return copyUpdateManager();
}

// Validates the address even in the boot environment, where nothing is mounted. Messages and
// details carry only the masked form. A mount without a package folder still returns 0:
// m_sourceDirectory is then empty, and checkImage() reports the image as unsuitable.
int CStageCommandExecutor::mountBaseline()
{
    const QString uri = m_metadataInterface->getString(kSettingsNs, QStringLiteral("UriBaseline"));
    m_maskedUri = CGlobal::maskedUri(uri);
    if (!isValidBaselineUri(uri))
        return failStage(QStringLiteral("Invalid baselineuri provided. Staging failed"), kInvalidBaselineUri,
                         kInvalidBaselineUriDetail, {m_maskedUri});
    QStringList mountPoints;
    int result = 0;
    if (m_bootEnvironment) {
        VYN_LOG(CLogger::Info,
                QStringLiteral("Staging operation being performed in Offline Mode. Mounting of ISO will be skipped"));
        // The image is expected to be in place already under the host root. result keeps its 0, so
        // this case passes the two error checks below.
        mountPoints << CGlobal::hostPath(QLatin1String(kBootImage));
    } else {
        result = mountOnline(uri, mountPoints);
    }
    if (result == CZEPAdapter::NoFreeMediaConnection)
        return failStage(QStringLiteral("ISO Mounting failed; Staging Failed"), kVirtualMediaBusy);
    if (result != 0)
        return failStage(QStringLiteral("ISO Mounting failed; Staging Failed"), kVirtualMediaMountingFailed);
    // Set in the boot environment too, where it means that an image is in use rather than that
    // this run mounted it. releaseImage() therefore combines it with m_bootEnvironment before it
    // dismounts anything.
    m_imageMounted = true;
    updateGranularStatus(kVirtualMediaMountSuccesfull, QString(), false);
    if (m_bootEnvironment)
        VYN_LOG(CLogger::Info, QStringLiteral("ISO already mounted in Offline Mode."));
    else
        VYN_LOG(CLogger::Info, QString("Mounting ISO successful; mounted at %1\n").arg(mountPoints.value(0)));
    findSourceDirectory(mountPoints);
    return 0;
}

// Up to StageRetryCount retries, StageRetryDelay seconds apart; the last attempt's result.
int CStageCommandExecutor::mountOnline(const QString &uri, QStringList &mountPoints)
{
    // Kept as a member because the same mounter has to dismount the image later in releaseImage().
    m_mounter.reset(new CIsoMounter(m_adapter));
    // A negative count becomes 0, which still means one attempt. With a count of 2 the loop runs
    // with 2, 1 and 0 retries left: three mounts and two waits.
    const int retryCount = std::max(0, m_metadataInterface->getInteger(kSettingsNs, QStringLiteral("StageRetryCount")));
    // Held in 64 bits so that the conversion to milliseconds cannot overflow an int: 3,000,000
    // seconds are 3,000,000,000 ms, which sleepLong() then splits.
    const qint64 delaySeconds =
        std::max(0, m_metadataInterface->getInteger(kSettingsNs, QStringLiteral("StageRetryDelay")));
    const QString imageName = CGlobal::lastPathComponent(m_maskedUri);
    for (int attempt = 1, retriesLeft = retryCount;; ++attempt, --retriesLeft) {
        showInfo(QStringLiteral("Mounting Baseline URI %1...").arg(m_maskedUri));
        VYN_LOG(CLogger::Info, QString("Baseline URI [%1] mount attempt %2 retry count %3\n")
                                   .arg(imageName)
                                   .arg(attempt)
                                   .arg(retriesLeft));
        const int result = m_mounter->mountIso(uri, mountPoints, kMediaType);
        if (result == 0)
            return 0;
        if (result == CZEPAdapter::NoFreeMediaConnection)
            showInfo(QStringLiteral("Tesk Virtual Media is busy"));
        if (retriesLeft == 0)
            return result;
        updateGranularStatus(kVirtualMediaMountRetry, QString(), false);
        showInfo(QStringLiteral("Mount attempt failed sleeping for %1 seconds before retry %2 out of total %3 retries.")
                     .arg(delaySeconds)
                     .arg(attempt)
                     .arg(retryCount));
        // This wait runs on the stage clock, so many or long retries leave less of the budget for
        // the copies and the update manager's run.
        sleepLong(delaySeconds * 1000);
    }
}

// Clears both members first, so a path from an earlier mount cannot survive. The first mount point
// with a package folder wins, and it becomes the root passed along with later copies from the
// image.
void CStageCommandExecutor::findSourceDirectory(const QStringList &mountPoints)
{
    m_sourceDirectory.clear();
    m_imageRoot.clear();
    for (const QString &mountPoint : mountPoints) {
        m_sourceDirectory = packageFolderOf(mountPoint);
        if (!m_sourceDirectory.isEmpty()) {
            m_imageRoot = mountPoint;
            return;
        }
    }
}

QString CStageCommandExecutor::imageRoot(const QString &source) const
{
    // Without a known mount point the source folder itself is the root, so the copy functions are
    // not handed an empty one.
    return m_imageRoot.isEmpty() ? source : m_imageRoot;
}

// The baseline database's self discovery components, for a branded image online.
void CStageCommandExecutor::querySelfDiscovery()
{
    // Leaves one of three situations for copyCandidateComponents(): the flag off means that all
    // packages are candidates, the flag on with names means only those, and the flag on without
    // names means that nothing is copied before the run.
    m_selfDiscovery = false;
    m_selfDiscoveryComponents.clear();
    const QString database = QStringLiteral("BaselineDB.pdb");
    if (m_sourceDirectory.isEmpty() || !QDir(m_sourceDirectory + QStringLiteral("/db")).exists() || m_debranded
        || m_bootEnvironment)
        return;
    // On a first run the staging directory is not there yet: the image check that makes it comes later.
    if (!QDir(m_stagingDirectory).exists() && !CGlobal::makePath(QDir(), m_stagingDirectory))
        VYN_LOG(CLogger::Error, QString("Could not create the staging directory %1").arg(m_stagingDirectory));
    const QString target = m_stagingDirectory + QStringLiteral("/db");
    if (!copyWithinStageBudget(imageRoot(m_sourceDirectory), m_sourceDirectory + QStringLiteral("/db"), target,
                               {database}, false)) {
        VYN_LOG(CLogger::Error, QStringLiteral("Copying BaselineDB.pdb file to staging directory failed."));
        return;
    }
    const QString copy = target + QLatin1Char('/') + database;
    // The copy above is filtered by name, so the file itself is looked for instead of relying on
    // the copy's result.
    m_selfDiscovery = QFileInfo::exists(copy);
    // When neither query worked the flag is switched off again, and the stage goes on as for an
    // image without the database, with all components as candidates.
    if (m_selfDiscovery && getSelfDiscoveryComponents(m_selfDiscoveryComponents, copy, m_sourceDirectory) != 0) {
        VYN_LOG(CLogger::Info, QStringLiteral("Unable to read self discovery components from BaselineDB.pdb, all "
                                              "components will be downloaded."));
        m_selfDiscovery = false;
    }
}

// A baseline image with the update manager, and a staging directory to put it in.
int CStageCommandExecutor::checkImage()
{
    // An empty folder name would stand for the working directory.
    if (m_sourceDirectory.isEmpty() || m_kolAdapter->checkKDPImage(m_sourceDirectory) != 0)
        return failStage(QStringLiteral("Mounted ISO is not an KDP image\nStaging Failed"), kBaselineUriIsNotAnKDP,
                         kBaselineUriIsNotAnKDPDetail, {m_maskedUri});
    // The program's name depends on the build. It is looked for on the image so that one without
    // it fails before any of the update manager's files are copied.
    const QString program = QLatin1String(m_debranded ? vynconst::kUpdateManager : vynconst::kUpdateManagerOld);
    if (!QFileInfo(m_sourceDirectory + QStringLiteral("/x64/") + program).isFile())
        return failStage(QStringLiteral("Mounted KDP does not contain KOL; Staging Failed"), kNVKOLExecutionError);
    // querySelfDiscovery() may have created the directory already and only logs a failure to do
    // so. Here the failure ends the stage, since the copies that follow need the directory.
    if (!QDir(m_stagingDirectory).exists() && !CGlobal::makePath(QDir(), m_stagingDirectory))
        return failStage(QStringLiteral("Staging directory creation failed; stage failed"),
                         kStagingDirectoryCreationFailed, kStagingDirectoryCreationFailedDetail, {m_stagingDirectory});
    return 0;
}

// Signature verification has to come before the version check, because that check runs the program
// just copied. The remaining files follow only when both have passed. The disk space check covers
// both groups of files, so it is made once at the start.
int CStageCommandExecutor::copyUpdateManager()
{
    const QStringList kolFiles = kolFilesOf(m_debranded);
    qint64 required = 0;
    if (!checkDiskSpace(m_sourceDirectory, kolFiles + remainingFiles(), m_stagingDirectory, required))
        return failStage(QStringLiteral("Insufficient available disk space to copy KOL files; Staging Failed"),
                         kInsufficientDiskSpace, kInsufficientDiskSpaceDetail,
                         {m_stagingDirectory, QString::number(required)});
    // Set before the copy starts. Failures that make the staged files unusable clear it again, so
    // endRun() knows whether they can serve for collecting logs.
    m_updateManagerStaged = true;
    if (copyKOLFiles(m_sourceDirectory, m_stagingDirectory, m_debranded, kolFiles, restFilesOf(m_debranded)) != 0)
        return failKOLCopy();
    const int verified = verifyUpdateManager();
    if (verified != 0)
        return verified;
    const int version = checkUpdateManagerVersion();
    if (version != 0)
        return version;
    if (copyRemainingKOLFiles(m_sourceDirectory, m_stagingDirectory, m_debranded, remainingFiles()) != 0)
        return failKOLCopy();
    return 0;
}

// Turns any failed copy of the update manager into one of two outcomes: 45 while the budget lasts,
// 55 once it is used up.
int CStageCommandExecutor::failKOLCopy()
{
    m_updateManagerStaged = false;
    if (withinStageBudget())
        return failStage(QStringLiteral("KOL could not be copied to staging directory; Staging Failed"), kFileCopyError);
    VYN_LOG(CLogger::Error,
            QString("TimeOut occured; total time elapsed = %1 minutes, staging allowed time = 120 minutes")
                .arg(CGlobal::stageClockElapsed() / 60000));
    return failStage(
        QStringLiteral("KOL could not be copied to staging directory in the alloted time for Staging; Staging Failed"),
        kStagingTimeOutOccurred);
}

int CStageCommandExecutor::verifyUpdateManager()
{
    if (m_securityUtility->verifyUpdateManagerFiles(m_stagingDirectory) == 0)
        return 0;
    m_updateManagerStaged = false;
    const int result = failStage(QStringLiteral("Signature verification of KOL files failed; Staging Failed"),
                                 kKOLSecurityVerficationFailed);
    // The directory is cleared only when the failure was recorded as such. If storing the state
    // gave another result, for instance because the request had changed, the directory is left
    // alone.
    if (result == kKOLSecurityVerficationFailed)
        clearAfterFailure("Successfully cleared staging directory after KOL signature verify failure\n");
    return result;
}

// A VersionResult doubles as the message number and as the result of the run, without any
// conversion.
int CStageCommandExecutor::checkUpdateManagerVersion()
{
    const int version = m_kolAdapter->getKOLVersion();
    switch (version) {
    case 0:
        return 0;
    case CNVKOLAdapter::NVKOLVersionMismatch:
        m_updateManagerStaged = false;
        return failStage(QStringLiteral("Version of KOL in the baseline ISO is lower than 7.4; Staging Failed"), version);
    case CNVKOLAdapter::KOLVersionMismatchInHighSecurityMode:
        m_updateManagerStaged = false;
        return failStage(QStringLiteral("Version of KOL in the baseline ISO is lower than 8.1.0; in higher security "
                                        "modes, the minimum required version of KOL is 8.1.0; Staging Failed"),
                         version);
    default:
        // m_updateManagerStaged stays set here, unlike in the two mismatch cases, so the logs of
        // an update manager that would not run are gathered with its own script preferred.
        return failStage(QStringLiteral("Unable to execute KOL to verify KOL version; Staging Failed"), version);
    }
}

void CStageCommandExecutor::releaseImage(int result)
{
    // Offline logs are gathered for a run that ended with anything but 0 or 34. This includes 83,
    // where the components are staged but a higher mode is needed.
    if (m_imageMounted && m_bootEnvironment && result != 0 && result != kSuccess) {
        if (m_metadataInterface->gatherOfflineLogs(m_stagingDirectory, QStringLiteral("Stage")) == 0)
            showInfo(QStringLiteral("Successful collection of gatherlogs during offline mode"));
        else
            showError(QStringLiteral("Collection of gatherlogs during offline mode failed"));
    }
    if (m_imageMounted && !m_bootEnvironment) {
        VYN_LOG(CLogger::Info, QStringLiteral("Dismounting ISO\n"));
        // The mounter exists at this point, because online m_imageMounted is set only after
        // mountOnline() created it and its mount succeeded.
        if (m_mounter->dismountIso(kMediaType) != 0)
            VYN_LOG(CLogger::Info, QStringLiteral("Dismounting ISO failed\n"));
    }
    m_imageMounted = false;
    m_kolAdapter.reset();
    m_mounter.reset();
}

// ---- the candidate components ----

int CStageCommandExecutor::copyComponents(const QString &source, const QString &staging, HIntentList &installSet,
                                          const QStringList &selfDiscoveryComponents, bool directDeploy,
                                          bool debranded, bool &activated)
{
    // The name patterns come from one of three sources: the install set for a direct deploy, the
    // discovered names when there are any, or else the package kinds of the build. The result 34
    // means both "copied, go on" and "recorded as activated", which is why activated is needed
    // beside it.
    QStringList patterns;
    if (directDeploy) {
        CNVToolsSettingsNS settings;
        QString etag;
        // Nothing is known of the request when the install set cannot be read.
        if (m_adapter->getSettingsNamespace(settings, etag) != 0)
            return failStage(QStringLiteral("VYN could not understand request received from NVL Mexar. Staging failed"),
                             kUnknownDataInServerSettings);
        bool found = false;
        // Given back to the caller as its component list. A direct deploy makes no stage run of
        // the update manager, so this list stands in for the run's findings.
        installSet = settings.getHIntentList(QStringLiteral("InstallSet"), found);
        if (!installSet.isEmpty())
            VYN_LOG(CLogger::Info, QString("There are %1 components in the install set.").arg(installSet.size()));
        for (const HSharedPtr &item : installSet) {
            const QString name = item ? item->getString(QStringLiteral("InstallComponent"), found) : QString();
            // Empty names and repeats that differ only in case are left out; the directory filter
            // ignores case, so they would select the same file.
            if (!name.isEmpty() && !patterns.contains(name, Qt::CaseInsensitive))
                patterns << name;
        }
    } else if (selfDiscoveryComponents.isEmpty()) {
        patterns << QStringLiteral("*.rpm");
        if (!debranded)
            patterns << componentPackages();
    } else {
        patterns = selfDiscoveryComponents;
    }
    VYN_LOG(CLogger::Info, QString("dir = :%1").arg(QDir(source).absolutePath()));
    // Listed before the bundle XML pattern is added, so that file does not count as a component.
    // An image holding nothing but its bundle XML thus ends as "Activated", while the copy further
    // down does include the file.
    const QStringList candidates = filesMatching(source, patterns);
    patterns << QLatin1String(kBundleXmlPattern);
    if (candidates.isEmpty()) {
        VYN_LOG(CLogger::Info,
                QStringLiteral("There are no components in the provided KDP. Thus moving the state to activated"));
        QString state = QStringLiteral("Activated");
        const int result = handleStageFailure(
            state, QStringLiteral("Moving the firmware Install state to activated as the server is up-to-date"), kSuccess,
            true, kNoDetail, QStringList());
        // Set whatever the recording returned, so the caller ends the run with that result in
        // either case.
        activated = true;
        return result;
    }
    const int result = copyCandidates(source, staging, patterns, candidates, directDeploy && debranded);
    VYN_LOG(CLogger::Info, QString("Elapsed time = %1").arg(CGlobal::stageClockElapsed()));
    return result;
}

// The candidates and the bundle XML after the space check, then the signature files (direct deploy
// of the debranded build) and every configuration folder.
int CStageCommandExecutor::copyCandidates(const QString &source, const QString &staging, const QStringList &patterns,
                                          const QStringList &candidates, bool withSignatureFiles)
{
    if (!QDir(staging).exists()) {
        VYN_LOG(CLogger::Info, QStringLiteral("swpackages directory not present in staging directory...creating it"));
        if (CGlobal::makePath(QDir(), staging))
            VYN_LOG(CLogger::Info, QStringLiteral("swpackages directory successfully created"));
    }
    // The sum covers the candidates alone; the bundle XML, the signature files and the
    // configuration folders are not part of it.
    qint64 required = 0;
    if (!checkComponentsDiskSpace(source, candidates, staging, required))
        return failStage(QStringLiteral("Insufficient available disk space to copy the components; Staging Failed"),
                         kInsufficientDiskSpace, kInsufficientDiskSpaceDetail, {staging, QString::number(required)});
    // The last argument keeps execute permission from being added to components, while the update
    // manager's own files are copied with it. A failure is a timeout or a copy error depending on
    // what is left of the budget.
    if (!copyWithinStageBudget(imageRoot(source), source, staging, patterns, false, false)) {
        VYN_LOG(CLogger::Error, QStringLiteral("Copying failed"));
        if (withinStageBudget())
            return failStage(QStringLiteral("Components could not be copied to staging directory/swpackages; Staging Failed"),
                             kFileCopyError);
        return failStage(QStringLiteral("Components could not be copied in the alloted time for staging"),
                         kStagingTimeOutOccurred);
    }
    // From here on failures are only logged. Signature files and configuration folders do not
    // decide the outcome, and 34 is returned even if one of them could not be copied.
    if (withSignatureFiles) {
        if (checkCompsigFiles(source, folderEntries(source), staging, candidates))
            VYN_LOG(CLogger::Info, QStringLiteral("copied the compsig files"));
        else
            VYN_LOG(CLogger::Error, QStringLiteral("compsig files copying failed"));
    }
    const QStringList folders =
        QDir(source).entryList({QStringLiteral("*_conf")}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QString &folder : folders) {
        if (copyTree(imageRoot(source), source + QLatin1Char('/') + folder, staging + QLatin1Char('/') + folder))
            VYN_LOG(CLogger::Info, QString("Copied config directory %1").arg(folder));
        else
            VYN_LOG(CLogger::Warn, QString("Unable to copy config directory %1").arg(folder));
    }
    return kSuccess;
}

// Packages of 600 MB together need 1200 MB free. As in checkDiskSpace(), unreadable free space
// counts as enough and required is set only on failure. A name that is not in the folder adds 0.
bool CStageCommandExecutor::checkComponentsDiskSpace(const QString &source, const QStringList &names,
                                                     const QString &target, qint64 &required)
{
    quint64 available = 0;
    if (!CGlobal::getFreeDiskSpace(target, available))
        return true;
    const QDir directory(source);
    qint64 total = 0;
    for (const QString &name : names)
        total += QFileInfo(directory.filePath(name)).size();
    if (quint64(2 * total) <= available)
        return true;
    required = 2 * total;
    VYN_LOG(CLogger::Info, QStringLiteral("Insufficient available disk space to copy the components; Staging Failed"));
    return false;
}

bool CStageCommandExecutor::checkCompsigFiles(const QString &source, const QStringList &sourceEntries,
                                              const QString &target, const QStringList &names)
{
    QStringList patterns;
    // Taken by value because replace() changes the string. "a-1.rpm" becomes "a-1*.compsig", so a
    // package split over several signature files, such as a-1_part1.compsig and a-1_part2.compsig,
    // gets them all.
    for (QString name : names)
        patterns << name.replace(QLatin1String(".rpm"), QLatin1String("*.compsig"));
    // The caller passes the folder listing in. stageApplicableComponents() comes here once per
    // component and would otherwise list a large folder each time. No match counts as success,
    // because packages need not have such files.
    const QStringList matching = entriesMatching(sourceEntries, patterns);
    if (matching.isEmpty()) {
        VYN_LOG(CLogger::Info, QStringLiteral("No components have compsig files"));
        return true;
    }
    for (const QString &name : matching) {
        const QFileInfo entry(QDir(source), name);
        if (entry.isFile() && !CGlobal::copyIntoDirectory(entry, target, false, false, imageRoot(source)))
            return false;
    }
    return true;
}

// ---- the agent's own package ----

bool CStageCommandExecutor::checkSelfUpdateComponent(bool &selfUpdate, QString &vynComponentName,
                                                     HIntentList &components, const QString &staging,
                                                     bool &selfUpdateKept)
{
    // True means that the self update stands. Otherwise the flag is cleared here and in the
    // settings, and the package is taken out of the staging directory and the list. An empty name
    // starts a search, which may fill it in even when the package found is not newer; that is how
    // an older package still gets removed below.
    if (vynComponentName.isEmpty()) {
        if (findVynComponent(components, staging, vynComponentName))
            return true;
        selfUpdateKept = false;
        VYN_LOG(CLogger::Info,
                QStringLiteral("Unable to find the higher version of vyn component in the staging directory\n"));
    } else {
        bool isVyn = false;
        if (isNewerVynComponent(staging, vynComponentName, isVyn))
            return true;
    }
    selfUpdate = false;
    m_metadataInterface->setBool(kRootNs, QStringLiteral("IsSelfUpdate"), false);
    // Still empty means that the search met no VYN package, so there is neither a file nor a list
    // entry to drop.
    if (vynComponentName.isEmpty())
        return false;
    if (usableFileName(vynComponentName) && !CGlobal::removeFile(QDir(staging).filePath(vynComponentName)))
        VYN_LOG(CLogger::Info, QString("Unable to delete VYN component %1").arg(vynComponentName));
    bool found = false;
    for (int at = 0; at < components.size(); ++at) {
        const HSharedPtr &component = components.at(at);
        if (component
            && component->getString(QStringLiteral("filename"), found).compare(vynComponentName, Qt::CaseInsensitive)
                   == 0) {
            // component refers to an element of the list, so it must not be used after this
            // removal, and the indexes behind it shift. The loop therefore ends at once.
            components.removeAt(at);
            break;
        }
    }
    return false;
}

bool CStageCommandExecutor::findVynComponent(const HIntentList &components, const QString &staging,
                                             QString &vynComponentName)
{
    for (const HSharedPtr &component : components) {
        bool found = false;
        const QString name = component ? component->getString(QStringLiteral("filename"), found) : QString();
        if (name.isEmpty())
            continue;
        bool isVyn = false;
        const bool newer = isNewerVynComponent(staging, name, isVyn);
        // The first VYN package in the list decides, newer or not, and later ones are not
        // examined. Its name is handed out in both cases so that the caller can remove it.
        if (isVyn) {
            vynComponentName = name;
            return newer;
        }
    }
    return false;
}

// isVyn is only ever set to true here, so callers must pass it in as false. A package counts as
// newer when its version is above 470, or is 470 and the file at the path holds a newer build; a
// name without a readable version does not.
bool CStageCommandExecutor::isNewerVynComponent(const QString &staging, QString fileName, bool &isVyn)
{
    if (!usableFileName(fileName))
        return false;
    // Built before the name is put in lower case, since file names are case-sensitive on Linux and
    // the lower-case form might not exist.
    const QString path = QDir(staging).filePath(fileName);
    fileName = fileName.toLower();
    QString version;
    if (fileName.contains(QLatin1String("vyn"))) {
        isVyn = true;
        version = vynVersionOf(fileName);
    }
    VYN_LOG(CLogger::Info, QString("product version is %1").arg(version));
    const bool newer = !version.isEmpty()
                       && (CGlobal::isVersionAbove470(version)
                           || (CGlobal::isVersion470(version) && CGlobal::isNewerBuildAvailable(path)));
    if (newer)
        VYN_LOG(CLogger::Info, QString("Available VYN component is %1").arg(fileName));
    return newer;
}

// ---- the inventory run and the outcome ----

int CStageCommandExecutor::stageComponents()
{
    // Copies candidates if needed, runs the update manager and records the outcome. ended is
    // separate from the result because 0 and 34 alone do not say whether the run is over.
    const bool directDeploy = m_metadataInterface->getBool(kSettingsNs, QStringLiteral("DirectDeploy"));
    HIntentList components;
    bool ended = false;
    const int copied = copyCandidateComponents(components, directDeploy, ended);
    if (ended)
        return copied;
    prepareInventoryRun();
    bool selfUpdate = false;
    QString vynComponentName;
    // Taken before the run, so that failRun() can tell a details file of this run from one left by
    // an earlier run and does not report an old error.
    const QStringList detailsBeforeRun = CNVKOLAdapter::executionDetailsNames();
    const int run = runUpdateManager(components, directDeploy, selfUpdate, vynComponentName);
    if (run != RunSuccess && run != RunSuccessRebootRequired && run != RunUpToDate)
        return failRun(run, detailsBeforeRun);
    // The outcome is recorded first and the inventory read afterwards, so a signature failure
    // found there can still replace a state of "Staged".
    return writeInventory(recordOutcome(components, directDeploy, selfUpdate, vynComponentName));
}

// The candidates copied and verified before the run, when the image's components are not read in
// place. ended when the run ends with the result.
int CStageCommandExecutor::copyCandidateComponents(HIntentList &components, bool directDeploy, bool &ended)
{
    const bool brandedOnline = !m_bootEnvironment && !m_debranded;
    // False when self discovery is on but gave no names. An empty list would make copyComponents()
    // fall back to all packages, so the copy is skipped and the applicable components are fetched
    // after the run.
    const bool candidatesKnown = !m_selfDiscovery || !m_selfDiscoveryComponents.isEmpty() || directDeploy;
    if (!(brandedOnline || directDeploy) || !candidatesKnown)
        return 0;
    bool activated = false;
    const int copied = copyComponents(m_sourceDirectory, m_stagingDirectory, components, m_selfDiscoveryComponents,
                                      directDeploy, m_debranded, activated);
    ended = copied != kSuccess || activated;
    if (ended)
        return copied;
    const int check = brandedOnline ? m_securityUtility->verifyComponents(m_stagingDirectory) : 0;
    // Done before the verification result is looked at, so the copies go whether or not they
    // passed.
    if (!m_selfDiscoveryComponents.isEmpty())
        removeSelfDiscoveryCopies();
    if (check == 0)
        return 0;
    ended = true;
    return failComponentVerification();
}

// The verified copies go again: the applicable ones come back from the image after the run.
void CStageCommandExecutor::removeSelfDiscoveryCopies()
{
    // The bundle XML goes too and is copied anew by stageApplicableComponents(). Failures are only
    // logged and the loop carries on with the next name.
    const QDir staging(m_stagingDirectory);
    const QStringList bundles = filesMatching(m_stagingDirectory, {QLatin1String(kBundleXmlPattern)});
    if (!bundles.isEmpty() && !CGlobal::removeFile(staging.filePath(bundles.first())))
        VYN_LOG(CLogger::Error, QString("Failed to delete %1.").arg(QLatin1String(kBundleXmlPattern)));
    const QString database = staging.filePath(QStringLiteral("db"));
    if (QDir(database).exists() && !CGlobal::removeDirectory(database))
        VYN_LOG(CLogger::Error, QString("Failed to delete %1.").arg(database));
    for (const QString &name : m_selfDiscoveryComponents) {
        if (!usableFileName(name))
            continue;
        if (!CGlobal::removeFile(staging.filePath(name)))
            VYN_LOG(CLogger::Error, QString("Failed to delete %1.").arg(name));
        const QString folder = staging.filePath(name.section(QLatin1Char('.'), 0, 0) + QStringLiteral("_conf"));
        if (QDir(folder).exists() && !CGlobal::removeDirectory(folder))
            VYN_LOG(CLogger::Error, QString("Failed to delete %1.").arg(folder));
    }
}

// Stores the state directly instead of through handleStageFailure(), so a waiting schedule does
// not turn this failure into "Scheduled". The directory is cleared only after the state was
// stored.
int CStageCommandExecutor::failComponentVerification()
{
    m_updateManagerStaged = false;
    QList<int> numbers;
    QList<QStringList> args;
    const int recorded = setStateAndMessage(kStageFailed, kCompSecurityVerficationFailed, numbers, false, args, QString());
    if (recorded != 0)
        return recorded;
    showInfo(QStringLiteral("Signature verification of components failed; Staging Failed"));
    clearAfterFailure("Successfully cleared staging directory after component signature verify failure\n");
    return kCompSecurityVerficationFailed;
}

void CStageCommandExecutor::clearAfterFailure(const char *success)
{
    if (m_clearStagingStep->execute() == 0)
        VYN_LOG(CLogger::Info, QLatin1String(success));
    else
        VYN_LOG(CLogger::Info, QStringLiteral("Could not clear the staging directory after stage failure\n"));
}

void CStageCommandExecutor::prepareInventoryRun()
{
    showInfo(QStringLiteral("Analyzing applicable components..."));
    QString version;
    // An unreadable version is kept in two forms: empty in m_bundleVersion for the inventory, and
    // "Unknown" in the settings.
    const bool read = m_kolAdapter->getKDPVersion(version) == 0;
    m_bundleVersion = read ? version : QString();
    m_metadataInterface->setString(kSettingsNs, QStringLiteral("UriBaselineVersion"),
                                   read ? version : QStringLiteral("Unknown"));
    // The wal and shm files are SQLite's companions of an open database. Leftovers of an earlier
    // one do not belong to the database staged now, so they are removed before the update manager
    // opens it.
    if (!QFileInfo::exists(m_stagingDirectory + QStringLiteral("/db/BaselineDB.pdb")))
        return;
    QString temporary;
    if (!m_kolAdapter->getKOLTempDirectory(m_runningAsService, temporary)
        || !m_kolAdapter->removeDatabaseTempFiles(temporary))
        VYN_LOG(CLogger::Info, QStringLiteral("Unable to remove .pdb-wal and .pdb-shm files\n"));
}

// The update manager's stage run within the rest of the budget, or the install set of a direct
// deploy as it stands; a run result.
int CStageCommandExecutor::runUpdateManager(HIntentList &components, bool directDeploy, bool &selfUpdate,
                                            QString &vynComponentName)
{
    // The cast keeps the subtraction signed, so an overrun gives a negative rest that fails both
    // tests below. With 116 of 120 minutes used, 240,000 ms remain, less than the 300,000
    // required, and the result stays 55 without a run.
    const qint64 remaining = kStageBudgetMs - qint64(CGlobal::stageClockElapsed());
    VYN_LOG(CLogger::Info, QString("Remaining time = %1").arg(remaining));
    int run = kStagingTimeOutOccurred;
    if (remaining > kShortestRunMs && !directDeploy) {
        updateGranularStatus(kLaunchKOLStaging, QString(), false);
        run = m_kolAdapter->stage(components, selfUpdate, vynComponentName, int(remaining));
        VYN_LOG(CLogger::Info,
                QString("selfupdateflag=%1 vyncomponentname=%2").arg(int(selfUpdate)).arg(vynComponentName));
        m_hasFailedDependencies = m_kolAdapter->hasFailedDependencies();
        if (m_hasFailedDependencies)
            m_failedDependencyComponents = m_kolAdapter->getFailedDependencyComponents();
    } else if (remaining > kShortestRunMs) {
        // Nothing is run for a direct deploy: the components were filled in from the install set
        // and the self-update details are taken from the settings, so the step counts as
        // successful.
        selfUpdate = m_metadataInterface->getBool(kRootNs, QStringLiteral("IsSelfUpdate"));
        vynComponentName = m_metadataInterface->getString(kRootNs, QStringLiteral("VYNCompName"));
        VYN_LOG(CLogger::Info, QString("ISSELFUPDATE=%1 VYNCOMPNAME=%2").arg(int(selfUpdate)).arg(vynComponentName));
        run = RunSuccess;
    }
    VYN_LOG(CLogger::Info, QString("stage() returned retCode=%1").arg(run));
    return run;
}

// An empty list means the server is up to date. Otherwise either the surplus of what was copied
// before is deleted, or the applicable components are copied from the image now; both ways may
// drop the agent's own package from the list.
int CStageCommandExecutor::recordOutcome(HIntentList &components, bool directDeploy, bool &selfUpdate,
                                         QString &vynComponentName)
{
    if (components.isEmpty())
        return recordActivated();
    bool selfUpdateKept = true;
    const bool allCopiedBefore = !m_selfDiscovery && !m_debranded && !m_bootEnvironment;
    if (directDeploy || allCopiedBefore) {
        if (!directDeploy && deleteInapplicableComponents(m_stagingDirectory, components) != 0)
            VYN_LOG(CLogger::Info, QStringLiteral("Failed to delete inapplicable components"));
        if (selfUpdate)
            checkSelfUpdateComponent(selfUpdate, vynComponentName, components, m_stagingDirectory, selfUpdateKept);
    } else if (stageApplicableComponents(components, m_stagingDirectory, m_sourceDirectory, vynComponentName,
                                         selfUpdate, selfUpdateKept)
                   != 0
               && !components.isEmpty()) {
        // Reached only while components are left. If the self-update check has emptied the list, a
        // failed copy is not reported, and the next check records "Activated".
        return failStage(QStringLiteral("Components could not be copied to staging directory/swpackages; Staging Failed"),
                         kFileCopyError);
    }
    // Checked a second time because the agent's own package may have been the only entry and may
    // have been dropped since.
    if (components.isEmpty())
        return recordActivated();
    // The copies verified before the run were removed again, and the files now in the directory
    // came from the image afterwards, so they need a verification of their own.
    if (m_selfDiscovery && !m_debranded && m_securityUtility->verifyComponents(m_stagingDirectory) != 0)
        return failComponentVerification();
    return recordStaged(components.size(), selfUpdate, selfUpdateKept, vynComponentName);
}

int CStageCommandExecutor::recordActivated()
{
    VYN_LOG(CLogger::Info,
            QStringLiteral("Components are not applicable/up to date; moving the deploy status to activated\n"));
    showInfo(QStringLiteral("No applicable components found"));
    QString state = QStringLiteral("Activated");
    return handleStageFailure(state,
                              QStringLiteral("Moving the firmware Install state to activated as the server is up-to-date"),
                              kSuccess, true, kNoDetail, QStringList());
}

int CStageCommandExecutor::recordStaged(int count, bool selfUpdate, bool selfUpdateKept,
                                        const QString &vynComponentName)
{
    const QString text = QString("Staged %1 components to [%2]").arg(count).arg(m_stagingDirectory);
    VYN_LOG(CLogger::Info, text);
    // In a direct deploy the flag was read from this same setting, so it is not written back.
    if (!m_metadataInterface->getBool(kSettingsNs, QStringLiteral("DirectDeploy")))
        m_metadataInterface->setBool(kRootNs, QStringLiteral("IsSelfUpdate"), selfUpdate);
    if (selfUpdate && selfUpdateKept) {
        m_metadataInterface->setString(kRootNs, QStringLiteral("VYNCompName"), vynComponentName);
        m_metadataInterface->setString(kRootNs, QStringLiteral("SelfUpdateStatus"), QStringLiteral("Pending"));
    }
    const QString subOperation =
        m_metadataInterface->getString(kSettingsNs, QStringLiteral("UpdateSubOperationAllowed"));
    const QString mode = m_metadataInterface->getString(kRootNs, QStringLiteral("Mode"));
    QString state = QStringLiteral("Staged");
    // The components are staged all the same and the state stays "Staged"; only the message
    // number, 83 instead of 34, says that a deploy needs a higher mode.
    if (mode.compare(QLatin1String("autostage"), Qt::CaseInsensitive) == 0 && containsWord(subOperation, "Deploy")) {
        VYN_LOG(CLogger::Info, QStringLiteral("Higher VYN mode is needed to proceed to deployment"));
        return handleStageFailure(state, text, kHigherVYNModeIsNeeded, false, kNoDetail, QStringList());
    }
    return handleStageFailure(state, text, kSuccess, false, kNoDetail, QStringList());
}

// The run's inventory with the stage's times and versions; a signature failure in the run turns the
// outcome into "StageFailed" with 80.
int CStageCommandExecutor::writeInventory(int result)
{
    // Returns the outcome it was given unless the inventory reports signature failures. With 0 the
    // inventory is stored, with 80 the state is overwritten and the staging directory cleared, and
    // any other value is logged and changes nothing.
    CNVToolsSystemInventoryNS inventory;
    const int inventoryResult = m_kolAdapter->getInventoryResults(inventory);
    addStageMembers(inventory, CClock::instance().now());
    if (inventoryResult == 0) {
        VYN_LOG(CLogger::Info, QStringLiteral("Updating inventory results to systeminventory"));
        if (m_metadataInterface->setSystemInventoryNS(inventory) != 0)
            VYN_LOG(CLogger::Error, QStringLiteral("Updating inventory results to systeminventory failed"));
        return result;
    }
    if (inventoryResult != kCompSecurityVerficationFailed) {
        VYN_LOG(CLogger::Info, QStringLiteral("Reading inventory results from KOL failed"));
        return result;
    }
    VYN_LOG(CLogger::Error, QStringLiteral("Inventory Results reported signature verification failures, Staging will fail"));
    QList<int> numbers;
    QList<QStringList> args;
    setStateAndMessage(kStageFailed, kCompSecurityVerficationFailed, numbers, false, args, QString());
    showInfo(QStringLiteral("Signature verification of components failed; Staging Failed"));
    clearAfterFailure("Successfully cleared staging directory after component signature verify failure\n");
    return kCompSecurityVerficationFailed;
}

// Whole seconds only: 90,999 ms are written as 90. The Tesk version has two decimals, so
// generation 5 with firmware 2.1 reads "Tesk5 2.10"; it is left empty when it cannot be
// determined.
void CStageCommandExecutor::addStageMembers(CHIntent &inventory, const QDateTime &end)
{
    const QString form = QStringLiteral("yyyyMMddHHmmss");
    const qint64 seconds = m_stageStart.msecsTo(end) / 1000;
    inventory.setLongLong(QStringLiteral("TotalStageTimeInSecs"), seconds);
    inventory.setString(QStringLiteral("StageStartTime"), m_stageStart.toString(form));
    inventory.setString(QStringLiteral("StageEndTime"), end.toString(form));
    inventory.setString(QStringLiteral("BundleVersion"), m_bundleVersion);
    int generation = 0;
    float firmware = 0;
    const bool known = m_metadataInterface->getTeskVersion(generation, firmware, false) == 0;
    inventory.setString(QStringLiteral("TeskVersion"),
                        known ? QString("Tesk%1 %2").arg(generation).arg(double(firmware), 0, 'f', 2) : QString());
    QString name;
    QString version;
    CGlobal::getOsVersion(name, version);
    inventory.setString(QStringLiteral("OSVersion"), name + QLatin1Char(' ') + version);
    VYN_LOG(CLogger::Info, QString("Total stage time - %1").arg(seconds));
}

int CStageCommandExecutor::failRun(int runResult, const QStringList &detailsBeforeRun)
{
    QString state = kStageFailed;
    // Both tests are needed. A run that was not started returns 55 while some minutes are still
    // left, and a run that used up the time may return one of its own failure results. The error
    // text of a details file is added only when the time was not the cause.
    if (withinStageBudget() && runResult != kStagingTimeOutOccurred)
        return handleStageFailure(state, QStringLiteral("KOL Inventory could not be completed successfully; Staging Failed"),
                                  m_debranded ? kKOLInventoryFailed : kNVKOLInventoryFailed, false, kNoDetail,
                                  QStringList(), m_kolAdapter->getExecutionDetailsError(detailsBeforeRun));
    VYN_LOG(CLogger::Error,
            QString("TimeOut occured; total time elapsed = %1 minutes, staging allowed time = 120 minutes")
                .arg(CGlobal::stageClockElapsed() / 60000));
    return failStage(QStringLiteral("KOL Inventory could not be completed successfully because of time out occured; "
                                    "Staging Failed"),
                     kStagingTimeOutOccurred);
}

// ---- the applicable components after the run ----

int CStageCommandExecutor::stageApplicableComponents(HIntentList &components, const QString &staging,
                                                     const QString &source, QString &vynComponentName,
                                                     bool &selfUpdate, bool &selfUpdateKept)
{
    if (!checkApplicableComponentsDiskSpace(source, components, staging))
        return 1;
    // The self-update check may shorten the list; the loop keeps to the items it started with.
    const HIntentList applicable = components;
    // Listed once and passed on, since each component is matched against it for its signature
    // files.
    const QStringList sourceEntries = folderEntries(source);
    QStringList staged;
    bool allCopied = true;
    for (const HSharedPtr &component : applicable) {
        if (!stageComponent(component, staging, source, sourceEntries, vynComponentName, selfUpdate, selfUpdateKept,
                            components, staged)) {
            // After a failed component the partial list is dropped, so no progress is reported for
            // an incomplete set. The loop stops, but the bundle XML below is still copied.
            staged.clear();
            allCopied = false;
            break;
        }
    }
    if (!staged.isEmpty())
        updateGranularStatus(kStageComponent, staged.join(QLatin1Char(',')), false);
    CGlobal::sleepMilliseconds(kBundleXmlWaitMs);
    const QString bundle = filesMatching(source, {QLatin1String(kBundleXmlPattern)}).value(0);
    // value(0) gives an empty name when there is no match, which is treated like a failed copy:
    // without the bundle XML the stage fails even if each component arrived.
    if (bundle.isEmpty()
        || !CGlobal::copyFile(QDir(source).filePath(bundle), QDir(staging).filePath(bundle), true, imageRoot(source))) {
        VYN_LOG(CLogger::Error,
                QString("Could not copy the %1 file from swpackages to staging directory")
                    .arg(bundle.isEmpty() ? QLatin1String(kBundleXmlPattern) : bundle));
        return kFileCopyError;
    }
    VYN_LOG(CLogger::Info, QString("Successfully copied %1 file from swpackages to staging directory").arg(bundle));
    // A component that could not be staged fails the stage: a later deploy relies on every one.
    return allCopied ? 0 : int(kFileCopyError);
}

bool CStageCommandExecutor::stageComponent(const HSharedPtr &component, const QString &staging,
                                           const QString &source, const QStringList &sourceEntries,
                                           QString &vynComponentName, bool &selfUpdate, bool &selfUpdateKept,
                                           HIntentList &components, QStringList &staged)
{
    bool found = false;
    const QString file = component ? component->getString(QStringLiteral("filename"), found) : QString();
    const QString name = component ? component->getString(QStringLiteral("name"), found) : QString();
    VYN_LOG(CLogger::Info, QString("\tCopying %1 from %2 to %3 ").arg(file, source, staging));
    // The file has to be copied before the self-update check below, because that check looks at
    // the package in the staging directory and not at the one on the image.
    if (!usableFileName(file)
        || !CGlobal::copyFile(QDir(source).filePath(file), QDir(staging).filePath(file), false, imageRoot(source))) {
        showError(name.isEmpty() ? QString("Staging failed %1\n").arg(file)
                                 : QString("Staging failed %1 : %2").arg(file, name));
        return false;
    }
    // Dropping the agent's own package is not a failure: the function returns true without adding
    // it to the staged names or fetching its signature and configuration files. The check may also
    // shorten components, which is why the caller loops over a copy.
    const bool isVyn = file.trimmed().compare(vynComponentName.trimmed(), Qt::CaseInsensitive) == 0;
    // The agent's own package counts only while its self update stands.
    if (isVyn
        && !(selfUpdate
             && checkSelfUpdateComponent(selfUpdate, vynComponentName, components, staging, selfUpdateKept)))
        return true;
    showInfo(name.isEmpty() ? QString("Staging %1").arg(file) : QString("Staging %1 : %2").arg(file, name));
    staged << file;
    if (checkCompsigFiles(source, sourceEntries, staging, {file}))
        VYN_LOG(CLogger::Info, QStringLiteral("Compsig file is copied successfully"));
    else
        VYN_LOG(CLogger::Warn, QStringLiteral("Copy of compsig file failed"));
    // remove() changes the string, so it works on a copy. "a-1.2.rpm" leads to the folder
    // "a-1.2_conf". Many components have none, which is why its absence counts as success.
    const QString folder = QString(file).remove(QLatin1String(".rpm"), Qt::CaseInsensitive) + QStringLiteral("_conf");
    if (!QDir(QDir(source).filePath(folder)).exists())
        return true;
    if (copyTree(imageRoot(source), QDir(source).filePath(folder), QDir(staging).filePath(folder)))
        VYN_LOG(CLogger::Info, QString("Copied config directory %1\n").arg(folder));
    else
        VYN_LOG(CLogger::Warn, QString("Unable to copy config directory %1\n").arg(folder));
    return true;
}

bool CStageCommandExecutor::checkApplicableComponentsDiskSpace(const QString &source, const HIntentList &components,
                                                               const QString &target)
{
    quint64 available = 0;
    if (!CGlobal::getFreeDiskSpace(target, available))
        return true;
    const QDir directory(source);
    qint64 total = 0;
    for (const HSharedPtr &component : components) {
        bool found = false;
        const QString file = component ? component->getString(QStringLiteral("filename"), found) : QString();
        // Uses the silent test, because stageComponent() later refuses and logs the same name;
        // here the file merely adds nothing to the sum.
        if (CGlobal::isPlainFileName(file))
            total += QFileInfo(directory.filePath(file)).size();
    }
    if (quint64(2 * total) <= available)
        return true;
    VYN_LOG(CLogger::Info, QStringLiteral("Insufficient available disk space to copy the components; Staging Failed"));
    return false;
}

// Works out what to keep and removes the rest, but only among packages, signature files and
// configuration folders, so the update manager and the bundle XML stay. The result is 1 if any
// entry could not be removed.
int CStageCommandExecutor::deleteInapplicableComponents(const QString &staging, const HIntentList &components)
{
    QStringList keep;
    for (const HSharedPtr &component : components) {
        bool found = false;
        QString file = component ? component->getString(QStringLiteral("filename"), found) : QString();
        // Cuts the extension, five characters for ".kpak" and four for ".rpm". "a-1.2.rpm" becomes
        // "a-1.2*", which also keeps a-1.2.compsig and a-1.2_conf. An entry without a file name
        // gives "*", and then nothing is deleted.
        file.chop(file.endsWith(QLatin1String(".kpak"), Qt::CaseInsensitive) ? 5 : 4);
        keep << file + QLatin1Char('*');
    }
    const QDir directory(staging);
    const QDir::Filters entries = QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot;
    const QStringList kept = directory.entryList(keep, entries);
    const QStringList candidates = directory.entryList(
        {QStringLiteral("*.rpm"), QStringLiteral("*.kpak"), QStringLiteral("*.compsig"), QStringLiteral("*_conf")}, entries);
    int result = 0;
    for (const QString &entry : candidates) {
        if (kept.contains(entry, Qt::CaseInsensitive))
            continue;
        const QString path = directory.filePath(entry);
        if (entry.contains(QLatin1String("_conf"), Qt::CaseInsensitive)) {
            if (CGlobal::removeDirectory(path))
                continue;
            VYN_LOG(CLogger::Info, QString("Unable to delete folder %1").arg(path));
        } else {
            // A link's target is no candidate.
            if (!QFileInfo(path).isSymLink())
                QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::WriteOwner);
            if (CGlobal::removeFile(path))
                continue;
            VYN_LOG(CLogger::Info, QString("Unable to delete component %1").arg(path));
        }
        // Reached only after a failed removal, since a successful one continues with the next
        // entry. The loop still goes on, so one stubborn file does not keep the others in place.
        result = 1;
    }
    return result;
}
