#include "config/configurecommandexecutor.h"

#include "constants/constants.h"
#include "global/global.h"
#include "kol/isomounter.h"
#include "logger/logger.h"
#include "namespaces/mxtasksettingsns.h"
#include "rest/zepadapter.h"
#include "rest/zepinterface.h"

#include <QDir>

namespace {

const QString kTaskSettingsList = QStringLiteral("TaskSettings");
const QString kProperties = QStringLiteral("Properties");
const QString kBaselineSettings = QStringLiteral("BaselineSettings");
const QString kTaskResults = QStringLiteral("TaskResults");
const QString kFloppy = QStringLiteral("Floppy");
const char kSignatureFolder[] = "/opt/vyn/signature_files/";
const QStringList kSignatureFiles = {QStringLiteral("biosActuatorZIP.sig"),
                                     QStringLiteral("localStorageActuatorZIP.sig")};
const int kMountAttempts = 3;
const int kMountRetryWaitMs = 60000;
const int kEjectWaitMs = 15000;

void logInfo(const QString &message)
{
    VYN_LOG(CLogger::Info, message);
}

void logError(const QString &message)
{
    VYN_LOG(CLogger::Error, message);
}

bool sameText(const QString &text, const char *word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

bool hasText(const HIntentList &parameters, const char *member, const char *word)
{
    for (const HSharedPtr &parameter : parameters) {
        bool ok = false;
        if (parameter && parameter->getString(QLatin1String(member), ok).contains(QLatin1String(word),
                                                                                  Qt::CaseInsensitive))
            return true;
    }
    return false;
}

HSharedPtr memberOf(const HSharedPtr &object, const QString &name)
{
    bool ok = false;
    return object ? object->getHIntent(name, ok) : HSharedPtr();
}

QString textOf(const HSharedPtr &object, const QString &name)
{
    bool ok = false;
    return object ? object->getString(name, ok) : QString();
}

bool isFloppyImageUri(const QString &uri)
{
    const bool web = uri.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
                     || uri.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    return web && uri.endsWith(QLatin1String(".img"), Qt::CaseInsensitive);
}

QString signatureFolder()
{
    return CGlobal::hostPath(QLatin1String(kSignatureFolder));
}

} // namespace

CConfigureCommandExecutor::CConfigureCommandExecutor(bool runningAsService, bool silent,
                                                     const HIntentList &parameters,
                                                     CVYNMetadataInterface *metadataInterface,
                                                     CZEPInterface *zepInterface, CZEPAdapter *adapter,
                                                     bool bootEnvironment, bool serverSettings)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_parameters(parameters)
    , m_zepInterface(zepInterface)
    , m_adapter(adapter)
    , m_bootEnvironment(bootEnvironment)
    , m_serverSettings(serverSettings)
{
}

CConfigureCommandExecutor::~CConfigureCommandExecutor() = default;

bool CConfigureCommandExecutor::isCommandAllowed()
{
    if (!m_bootEnvironment) {
        displayAndLog(QStringLiteral("Configure Command, Mode is recognised as Online. Will not continue"), false,
                      true, KindInfo);
        return false;
    }
    m_localStorageRequested = m_localStorageRequested || hasText(m_parameters, "parameter_value", "LOCALSTORAGE");
    m_biosRequested = m_biosRequested || hasText(m_parameters, "parameter_value", "BIOS");
    m_stageRequested = m_stageRequested || hasText(m_parameters, "parameter_name", "STAGE");
    if (m_localStorageRequested || m_biosRequested || m_stageRequested)
        return true;
    logInfo(QStringLiteral("None of the flags are set. Configure operation will not do anything."));
    return false;
}

int CConfigureCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    if (m_stageRequested)
        return runStaging();
    m_taskList = readTaskList();
    const TaskOrder tasks = orderTasks();
    for (const auto &entry : tasks) {
        if (const int result = runTask(entry.second.first, entry.second.second))
            return result;
    }
    return tasks.empty() ? 1 : 0;
}

QString CConfigureCommandExecutor::taskSettingsNamespace() const
{
    return QLatin1String(m_serverSettings ? vynconst::kNamespaceMxTaskSettings : vynconst::kNamespaceTaskSettings);
}

// The appliance's list is read from the controller each time: the synchronisation that would
// fill the controller interface's copy is skipped for this command.
HIntentList CConfigureCommandExecutor::readTaskList()
{
    QString etag;
    if (!m_serverSettings)
        return m_zepInterface->getHIntentList(taskSettingsNamespace(), kTaskSettingsList, etag);
    CMXTaskSettingsNS appliance;
    if (m_adapter->getApplianceTaskSettingsNamespace(appliance, etag) != 0)
        return HIntentList();
    bool ok = false;
    return appliance.getHIntentList(kTaskSettingsList, ok);
}

CConfigureCommandExecutor::TaskOrder CConfigureCommandExecutor::orderTasks() const
{
    TaskOrder tasks;
    for (int index = 0; index < m_taskList.size(); ++index) {
        const HSharedPtr baseline = memberOf(memberOf(m_taskList.at(index), kProperties), kBaselineSettings);
        if (!baseline)
            continue;
        bool typeRead = false;
        bool orderRead = false;
        const QString type = baseline->getString(QStringLiteral("Type"), typeRead);
        const int order = int(baseline->getLongLong(QStringLiteral("Order"), orderRead));
        if (!typeRead || !orderRead)
            continue;
        tasks.emplace(order, std::make_pair(type, index));
        logInfo(QStringLiteral("Inserted into tasksToProcess %1, %2").arg(type).arg(index));
    }
    return tasks;
}

// A task of a type not requested is passed over with 0.
int CConfigureCommandExecutor::runTask(const QString &type, int taskIndex)
{
    int result = 0;
    if (sameText(type, "BIOS") && m_biosRequested)
        result = updateTaskState(taskIndex);
    if (sameText(type, "STORAGE") && m_localStorageRequested)
        result = updateTaskState(taskIndex);
    return result;
}

int CConfigureCommandExecutor::updateTaskState(int taskIndex)
{
    if (taskIndex < 0 || taskIndex >= m_taskList.size())
        return 1;
    const HSharedPtr properties = memberOf(m_taskList.at(taskIndex), kProperties);
    if (!properties) {
        logInfo(QStringLiteral("Unable to read Properties from TaskSettings"));
        return 1;
    }
    const HSharedPtr results = memberOf(properties, kTaskResults);
    const HSharedPtr baseline = memberOf(properties, kBaselineSettings);
    if (!results || !baseline) {
        logInfo(QStringLiteral("Unable to read TaskResults and BaselineSettings from TaskSettings"));
        return 1;
    }
    const QString type = textOf(baseline, QStringLiteral("Type"));
    if (sameText(textOf(results, QStringLiteral("TaskState")), "Pending")) {
        logInfo(QStringLiteral("Updating Task State to Running for %1").arg(type));
        writeTaskResults(taskIndex, QString(), StateRunning);
        return runConfigure(properties, taskIndex);
    }
    displayAndLog(QStringLiteral("No configuration requested for %1; skipping configuration for %1").arg(type), false,
                  true, KindInfo);
    return 0;
}

// The program run of a task is not carried out yet: the task fails as a program that could not run.
int CConfigureCommandExecutor::runConfigure(const HSharedPtr &, int taskIndex)
{
    logInfo(QStringLiteral("Unable to run configure script"));
    writeTaskResults(taskIndex, QStringLiteral("UnableToRunScript"), StateFailed);
    return 1;
}

// The writes' results are not looked at: the task list is written again at the next change.
void CConfigureCommandExecutor::writeTaskResults(int taskIndex, const QString &resultName, int stateCode)
{
    const HSharedPtr results =
        taskIndex >= 0 && taskIndex < m_taskList.size()
            ? memberOf(memberOf(m_taskList.at(taskIndex), kProperties), kTaskResults)
            : HSharedPtr();
    if (results) {
        const char *state = stateCode == StateActivated ? "Activated"
                            : stateCode == StateRunning ? "Running"
                                                        : "Failed";
        results->setString(QStringLiteral("MessageID"), resultName);
        results->setString(QStringLiteral("TaskState"), QLatin1String(state));
    }
    QString etag;
    m_zepInterface->setHIntentList(taskSettingsNamespace(), kTaskSettingsList, m_taskList, etag);
    if (!m_serverSettings)
        m_zepInterface->exportTaskSettingsToAppliance(taskIndex);
}

// ---- staging of the signature files ----

int CConfigureCommandExecutor::runStaging()
{
    QString floppyPath;
    const bool usbMounted = getUsbMountPoints(floppyPath, kSignatureFiles);
    const bool insertedByThisRun = floppyPath.isEmpty();
    if (insertedByThisRun)
        floppyPath = insertAndLocateFloppy(usbMounted);
    if (floppyPath.isEmpty()) {
        logError(QStringLiteral("Staging for configuration operation failed. The discovered floppy path is incorrect"));
        return 1;
    }
    logInfo(QStringLiteral("Floppy location = %1").arg(floppyPath));
    if (!CGlobal::makePath(QDir::root(), signatureFolder())) {
        logError(QStringLiteral("The creation of the signature folder failed. Cannot continue with configure."));
        return 1;
    }
    return copyAndEject(floppyPath, insertedByThisRun);
}

QString CConfigureCommandExecutor::insertAndLocateFloppy(bool usbMounted)
{
    if (usbMounted) {
        logInfo(QStringLiteral("Required files are not available at mounted location."));
        if (!ejectForeignFloppy())
            return QString();
    }
    logInfo(QStringLiteral("VYN will mount the correct image available in TaskSettings."));
    return mountAndLocateFloppy();
}

// True when no floppy image is inserted any more.
bool CConfigureCommandExecutor::ejectForeignFloppy()
{
    QString etag;
    if (!m_adapter->isVirtualMediaInserted(kFloppy, etag)) {
        logInfo(QStringLiteral("Tesk Virtual Media USB/Floppy is not mounted, dismount not required."));
        return true;
    }
    logInfo(QStringLiteral("VYN will dismount the existing image."));
    if (dismountFloppy() != 0) {
        logError(QStringLiteral("Dismounting the existing path failed. Cannot continue with configure."));
        return false;
    }
    CGlobal::sleepMilliseconds(kEjectWaitMs);
    logInfo(QStringLiteral("Floppy dismounted successfully"));
    return true;
}

int CConfigureCommandExecutor::copyAndEject(const QString &floppyPath, bool insertedByThisRun)
{
    int result = 0;
    if (copySignatureFiles(floppyPath)) {
        logInfo(QStringLiteral("The contents of the floppy image have been copied from %1 to /opt/vyn/signature_files")
                    .arg(floppyPath));
    } else {
        logError(QStringLiteral("The copy of signature files from [%1] failed. Signature verification will fail "
                                "during configure.")
                     .arg(floppyPath));
        result = 1;
    }
    if (!insertedByThisRun)
        return result;
    if (dismountFloppy() != 0) {
        logInfo(QStringLiteral("Dismounting the Floppy failed."));
        return 1;
    }
    logInfo(QStringLiteral("Floppy dismounted successfully"));
    return result;
}

QString CConfigureCommandExecutor::findFloppyUri()
{
    for (const HSharedPtr &task : readTaskList()) {
        const HSharedPtr baseline = memberOf(memberOf(task, kProperties), kBaselineSettings);
        const QString uri = textOf(baseline, QStringLiteral("SourceUri"));
        if (!uri.isEmpty()) {
            logInfo(QStringLiteral("Floppy URI found = [%1]").arg(uri));
            return uri;
        }
    }
    logError(QStringLiteral("Floppy URI not found in TaskSettings."));
    return QString();
}

int CConfigureCommandExecutor::mountFloppy()
{
    const QString uri = findFloppyUri();
    if (!isFloppyImageUri(uri))
        return 1;
    CIsoMounter mounter(m_adapter);
    for (int attempt = 1; attempt <= kMountAttempts; ++attempt) {
        logInfo(QStringLiteral("Floppy URI [%1] mount attempt %2 retry count %3\n")
                    .arg(uri)
                    .arg(attempt)
                    .arg(kMountAttempts));
        QStringList mountPoints;
        const int result = mounter.mountIso(uri, mountPoints, kFloppy);
        if (result == 0) {
            logInfo(QStringLiteral("Successfully mounted the floppy drive."));
            return 0;
        }
        if (result == CZEPAdapter::NoFreeMediaConnection)
            logInfo(QStringLiteral("Tesk Virtual Media is busy."));
        if (attempt == kMountAttempts)
            break;
        logInfo(QStringLiteral("Mount attempt failed sleeping for %1 seconds before retry %2 out of total %3 retries.")
                    .arg(kMountRetryWaitMs / 1000)
                    .arg(attempt + 1)
                    .arg(kMountAttempts));
        CGlobal::sleepMilliseconds(kMountRetryWaitMs);
    }
    return 1;
}

QString CConfigureCommandExecutor::mountAndLocateFloppy()
{
    if (mountFloppy() != 0)
        return QString();
    QString mountPoint;
    getUsbMountPoints(mountPoint, kSignatureFiles);
    return mountPoint;
}

// A fresh mounter has mounted nothing: this only ejects the controller's floppy image.
int CConfigureCommandExecutor::dismountFloppy()
{
    CIsoMounter mounter(m_adapter);
    return mounter.dismountIso(kFloppy);
}

bool CConfigureCommandExecutor::copySignatureFiles(const QString &mountPoint)
{
    logInfo(QStringLiteral("The Floppy image has been successfully mounted on [%1]").arg(mountPoint));
    CGlobal::recreateDirectory(signatureFolder());
    return CGlobal::copyDirectory(mountPoint, signatureFolder(), QStringList(), false, true, false, QStringList(), 0);
}
