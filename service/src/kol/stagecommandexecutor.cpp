#include "kol/stagecommandexecutor.h"

#include "app/command.h"
#include "constants/constants.h"
#include "global/global.h"
#include "hintent/cdbconnection.h"
#include "hintent/cdbconnectionpool.h"
#include "hintent/cdbstatement.h"
#include "kol/nvkoladapter.h"
#include "kol/selfdiscoverysql.h"
#include "logger/logger.h"
#include "platform/securityutilitylinux.h"
#include "rest/zepinterface.h"
#include "state/vynmetadatainterface.h"

#include <QDir>
#include <QSet>

#include <algorithm>

namespace {

// Runs one query on the connection and appends the non-empty texts of its first column to names;
// false when it could not be prepared or executed.
bool appendQueryColumn(CDBConnection &connection, const QString &sql, QStringList &names)
{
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
    kStateChangedInServerSettings = 17,
    kSuccess = 34,
    kClearStagingFailed = 35,
    kFileCopyError = 45,
    kKolRunningInstanceFound = 50,
    kUnknownDataInServerSettings = 59,
    kRetryStageAtScheduleTime = 71,
    kWaitingForUpdateManagerInstruction = 82,
    kFailedDependencyComponent = 111,
    kCopyingRequiredFiles = 117
};

// Results of a run that ends before it records a state.
const int kTaskQueueResult = 1;
const int kAdmissionRefused = 15;
const int kRefusalUnrecorded = 1;

const qint64 kFreeSpaceMargin = 1000000000;

const QString kRootNs = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kSettingsNs = QLatin1String(vynconst::kNamespaceSettings);
const QString kStageFailed = QStringLiteral("StageFailed");
const QString kRequestStatus = QStringLiteral("RequestStatus");

bool containsWord(const QString &text, const char *word)
{
    return text.contains(QLatin1String(word), Qt::CaseInsensitive);
}

// A copy bounded by the stage's budget: one that ends with the stage timer past the budget failed,
// whatever it copied.
bool copyWithinStageBudget(const QString &source, const QString &target, const QStringList &nameFilters,
                           bool withSubFolders)
{
    return CGlobal::copyDirectory(source, target, nameFilters, withSubFolders, true, false, QStringList(),
                                  CStageCommandExecutor::kStageBudgetMs)
           && CGlobal::stageClockElapsed() <= CStageCommandExecutor::kStageBudgetMs;
}

void flushAuditLog()
{
    if (CLogger *logger = globalLogger())
        logger->flushAuditLog();
}

} // namespace

CStageCommandExecutor::CStageCommandExecutor(bool runningAsService, bool silent, CZEPAdapter *adapter,
                                             CVYNMetadataInterface *metadataInterface,
                                             const QSharedPointer<CCommandExecutor> &clearStagingStep,
                                             const QSharedPointer<CSecurityUtilityLinux> &securityUtility,
                                             bool bootEnvironment, bool taskQueueMode)
    : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
    , m_adapter(adapter)
    , m_bootEnvironment(bootEnvironment)
    , m_taskQueueMode(taskQueueMode)
    , m_clearStagingStep(clearStagingStep)
    , m_securityUtility(securityUtility)
{
}

void CStageCommandExecutor::showInfo(const QString &message)
{
    displayAndLog(message, true, true, KindInfo);
}

void CStageCommandExecutor::showError(const QString &message)
{
    displayAndLog(message, true, true, KindError);
}

int CStageCommandExecutor::execute()
{
    if (!m_taskQueueMode && isCommandAllowed()) {
        prepareNamespaces();
        return endRun(stage());
    }
    const int result = m_taskQueueMode ? clearForTaskQueue() : refuse();
    flushAuditLog();
    return result;
}

int CStageCommandExecutor::clearForTaskQueue()
{
    if (m_clearStagingStep->execute() != 0)
        showInfo(QStringLiteral("Failed to clear staging directory"));
    showInfo(QStringLiteral("Tesk queued updates mode is enabled, staging operation is not required"));
    return kTaskQueueResult;
}

bool CStageCommandExecutor::isCommandAllowed()
{
    const QString status = m_metadataInterface->getString(kSettingsNs, kRequestStatus);
    const bool offlineMode =
        m_metadataInterface->getString(kSettingsNs, QStringLiteral("OperationMode"))
            .compare(QLatin1String("Offline"), Qt::CaseInsensitive)
        == 0;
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
    if (containsWord(mode, "Auto") || containsWord(subOperation, "Ignore") || containsWord(subOperation, "Stage"))
        return true;
    QList<int> numbers;
    QList<QStringList> args;
    setStateAndMessage(status, kWaitingForUpdateManagerInstruction, numbers, false, args, QString());
    return false;
}

// A refusal while an update manager runs says so in the additional messages.
int CStageCommandExecutor::refuse()
{
    if (!CGlobal::isUpdateManagerServiceRunning())
        return kAdmissionRefused;
    return setAdditionalMessageIds({kKolRunningInstanceFound}) == 0 ? int(kKolRunningInstanceFound)
                                                                    : kRefusalUnrecorded;
}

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
    if (action == QLatin1String("IfNeeded") || action == QLatin1String("No"))
        return;
    options->setString(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
    options->setLongLong(QStringLiteral("DelaySeconds"), 60);
    options->setString(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server"));
    m_metadataInterface->setHIntent(kSettingsNs, QStringLiteral("RebootOptions"), options);
}

int CStageCommandExecutor::stage()
{
    const QString requestor = m_metadataInterface->getString(kRootNs, QStringLiteral("OperationRequestor"));
    if (requestor.compare(QLatin1String("NVMexar"), Qt::CaseInsensitive) == 0
        && m_metadataInterface->parseApplianceNamespace() != 0)
        return failStage(QStringLiteral("VYN could not understand request received from NVL Mexar. Staging failed"),
                         kUnknownDataInServerSettings);
    if (m_clearStagingStep->execute() != 0)
        return failStage(QStringLiteral("Could not clear the staging directory. Staging failed"), kClearStagingFailed);
    removeDebugLogDirectory();
    if (!CGlobal::removeUpdateManagerTempDir(m_runningAsService))
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to remove NVKOL directory."));
    CGlobal::startStageClock();
    const int recorded = recordStaging();
    if (recorded != 0)
        return recorded;
    // The baseline's mount and the update manager's run are not carried out yet.
    return CStandInCommandExecutor::execute();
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
    QString state = kStageFailed;
    return handleStageFailure(state, message, messageNumber, false, kNoDetail, QStringList());
}

int CStageCommandExecutor::handleStageFailure(QString &state, const QString &message, int messageNumber,
                                              bool skipDependencyCheck, int detailNumber,
                                              const QStringList &detailArgs, const QString &additionalText)
{
    // Every identifier gets its own argument list, so that each list stays with its identifier.
    QList<int> numbers;
    QList<QStringList> args;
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
        state = QStringLiteral("Scheduled");
    }
    if (m_hasFailedDependencies && failed) {
        QStringList names;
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
    showInfo(message);
    return messageNumber;
}

int CStageCommandExecutor::endRun(int result)
{
    const QString staging =
        CGlobal::hostPath(m_metadataInterface->getString(kRootNs, QStringLiteral("StagingDirectory")));
    if (m_metadataInterface->getBool(kSettingsNs, QStringLiteral("SaveLogs"))) {
        QString archive;
        gatherlogs(QStringLiteral("Stage"), m_updateManagerStaged, true, staging, archive, false,
                   m_updateManagerStaged ? m_debranded : true);
    }
    flushAuditLog();
    return result;
}

bool CStageCommandExecutor::checkDiskSpace(const QString &source, const QStringList &nameFilters,
                                           const QString &target, qint64 &required)
{
    quint64 available = 0;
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

int CStageCommandExecutor::copyKOLFiles(const QString &source, const QString &staging, bool debranded,
                                        const QStringList &kolFiles, const QStringList &restFiles)
{
    showInfo(QStringLiteral("Copying KOL files to %1...").arg(staging));
    updateGranularStatus(kCopyingRequiredFiles, QString(), false);
    if (!copyWithinStageBudget(source, staging, kolFiles, false))
        return 1;
    if (!copyWithinStageBudget(source + QStringLiteral("/x64"), staging + QStringLiteral("/x64"), kolFiles, false))
        return 1;
    VYN_LOG(CLogger::Info, QStringLiteral("Elapsed time = %1").arg(CGlobal::stageClockElapsed()));
    // A missing hash list shows in the verification that follows.
    CGlobal::copyDirectory(source + QStringLiteral("/assets/signature"), staging,
                           {QStringLiteral("kol_linux64.hash"), QStringLiteral("kol_linux64.compsig"),
                            QStringLiteral("kol_aggr_linux64.hash"), QStringLiteral("kol_aggr_linux64.compsig")},
                           false, false, false, QStringList(), 0);
    if (!debranded
        || copyWithinStageBudget(source + QStringLiteral("/x64/rest"), staging + QStringLiteral("/x64/rest"), restFiles,
                                 true))
        return 0;
    VYN_LOG(CLogger::Error, QStringLiteral("Copying teskrest files to staging directory failed"));
    return failStage(QStringLiteral("teskrest files could not be copied to staging directory; Staging Failed"),
                     kFileCopyError);
}

int CStageCommandExecutor::copyRemainingKOLFiles(const QString &source, const QString &staging, bool debranded,
                                                 const QStringList &remainingFiles)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Copying remaining KOL files to %1\n").arg(staging));
    if (!copyWithinStageBudget(source, staging, remainingFiles, false))
        return 1;
    if (!debranded
        || copyWithinStageBudget(source + QStringLiteral("/x64/quibdriver"),
                                 staging + QStringLiteral("/x64/quibdriver"), QStringList(), true))
        return 0;
    VYN_LOG(CLogger::Error, QStringLiteral("Copying quib driver files to staging directory failed"));
    return failStage(QStringLiteral("quib drivers could not be copied to staging directory; Staging Failed"),
                     kFileCopyError);
}
