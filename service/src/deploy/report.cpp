/*
 * Builds a text report of the agent's saved state, settings and component inventory, and writes it
 * to a file or the console. generateReport() first collects values into m_reportfields, keyed by
 * their printed labels, then prints them; outside queued-update mode it goes on to copy the
 * inventory record into m_inventory and print that. m_requeststatus is filled early in the
 * collection and steers the user advice, the current operation line and the choice of inventory
 * variant. Advice texts are looked up by message name in a JSON registry, either the agent's own
 * or the one in the staging directory. Output lines pass through writeLine(), which picks the
 * destination.
 */
#include "deploy/report.h"

#include "constants/constants.h"
#include "global/global.h"
#include "logger/logger.h"
#include "rest/zepadapter.h"
#include "rest/zepinterface.h"
#include "state/vynmetadatainterface.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace {

const QString kRoot = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kVYNData = QStringLiteral("CVYNData");
const QString kVYNSettingsData = QStringLiteral("CVYNSettingsData");
const QString kSettings = QLatin1String(vynconst::kNamespaceSettings);
const QString kServerSettings = QLatin1String(vynconst::kNamespaceNvServerSettings);
const QString kTaskSettings = QLatin1String(vynconst::kNamespaceTaskSettings);
const QString kSystemInventory = QStringLiteral("CSystemInventory");
const QString kAdditionalMessageIds = QStringLiteral("AdditionalMessageIDs");

// These labels are both the keys in m_reportfields and the text printed at the start of a line, so
// changing one changes the report's wording.
const QString kSystemUpdateManager = QStringLiteral("System Update Manager");
const QString kUpdateManagerUrl = QStringLiteral("Update Manager URL");
const QString kDeployType = QStringLiteral("Deploy Type");
const QString kTaskStatus = QStringLiteral("Task Status");
const QString kStagingDirectory = QStringLiteral("Staging Directory");
const QString kBaselineUri = QStringLiteral("Baseline URI");
const QString kBaselineVersion = QStringLiteral("Baseline Version");
const QString kModeOfOperation = QStringLiteral("Mode of Operation");
const QString kPollingInterval = QStringLiteral("Polling Interval In Minutes");
const QString kForceDeploy = QStringLiteral("Force Deploy");
const QString kDowngrade = QStringLiteral("Downgrade");
const QString kRewrite = QStringLiteral("Rewrite");
const QString kOptionalComponents = QStringLiteral("Optional Components");
const QString kScheduledStatus = QStringLiteral("Scheduled Status");
const QString kScheduledTime = QStringLiteral("Scheduled Time in UTC");
const QString kCurrentTime = QStringLiteral("Current Tesk Time in UTC");
const QString kQueuedUpdates = QStringLiteral("EnableTeskQueuedUpdates");
const QString kUserAction = QStringLiteral("User Action Needed");
const QString kCurrentOperation = QStringLiteral("Current Operation Status");
const QString kSecurityMode = QStringLiteral("Tesk Security Mode");
const QString kCacAuthentication = QStringLiteral("Tesk CAC Smartcard Authentication");
const QString kCacStrictMode = QStringLiteral("Tesk CAC Strict Mode");

// printStateSection() compares the stored value with the same words as a literal; the two must
// stay equal or the URL and deploy type lines disappear.
const QString kNvlMexar = QStringLiteral("NVL Mexar");
// These are member names of the saved inventory record and are printed unchanged as labels, so
// they have to match what the record holds.
const QString kComponentCount = QStringLiteral("ComponentCount");
const QString kSoftwareCount = QStringLiteral("SoftwareAndDriverComponentCount");
const QString kFirmwareCount = QStringLiteral("FirmwareComponentCount");
const QString kComponentInventory = QStringLiteral("ComponentInventory");
const QString kFailedDependencies = QStringLiteral("FailedDependencyComponents");
const QString kHasFailedDependencies = QStringLiteral("HasFailedDependencies");
const QString kIsInstallerSuccess = QStringLiteral("IsInstallerSuccess");
const QString kNodeStatus = QStringLiteral("NodeStatus");
const QString kHasOmitted = QStringLiteral("HasOmittedComponents");
const QString kRebootAfterDeploy = QStringLiteral("RebootRequiredAfterDeploy");
const QString kFileName = QStringLiteral("ComponentFileName");
const QString kVersionInBaseline = QStringLiteral("VersionInBaseline");
const QString kReason = QStringLiteral("ReasonForFailedDependency");

const int kFieldWidth = 40;
// Message numbers, turned into names or IDs through CGlobal before they are compared with saved
// messages.
const int kSuccessCode = 34;
const int kKolRunningCode = 50;
const int kRetryStageCode = 71;
const int kFailedDependencyCode = 111;
// Both ends belong to the range: update modes 86 to 91 are also message numbers whose resolution
// text is the advice.
const int kFirstQueuedMode = 86;
const int kLastQueuedMode = 91;

const char kKolRunning[] =
    "An instance of KOL is found to be running. Stage/Deploy operation cannot be performed when KOL is running.";
const char kWaitingForUser[] = "The update state is waiting for a user triggered action. Provide further instructions "
                               "from Management Appliance to allow the update to proceed.";
const char kModeTooLow[] =
    "The current mode of VYN is not sufficient to proceed with update. Upgrade the VYN mode to proceed.";

// Ignores case but compares the whole text. getUserAction() checks the request status with a plain
// ==, where case does matter.
bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Finds a part anywhere in the text, ignoring case, so a permission of "stage,deploy" matches both
// "stage" and "deploy".
bool has(const QString &text, const char *part)
{
    return text.contains(QLatin1String(part), Qt::CaseInsensitive);
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

QString onOff(bool value)
{
    return value ? QStringLiteral("On") : QStringLiteral("Off");
}

QString textOf(const CHIntent &record, const QString &name)
{
    // The success flag is dropped: callers treat a member that is absent like one that is empty.
    bool ok = false;
    return record.getString(name, ok);
}

bool boolOf(const HSharedPtr &record, const QString &name)
{
    bool ok = false;
    // A null record reads as false, so callers can pass the result of a failed lookup directly.
    return record && record->getBool(name, ok);
}

QString messageIdOf(int code)
{
    QString id;
    CGlobal::getMessageId(code, id);
    return id;
}

bool containsId(const QStringList &ids, const QString &id)
{
    return ids.contains(id, Qt::CaseInsensitive);
}

// The message name (last part) of a full message ID, and whether its prefix is the agent's own.
QString messageNameOf(const QString &messageId, bool &own)
{
    // "VYN.1.0.SomeName" gives the name "SomeName" with own set to true. A text without a dot is
    // both first and last part, and an empty text still yields one empty part, so first() and
    // last() have something to return.
    const QStringList parts = messageId.split(QLatin1Char('.'));
    own = same(parts.first(), "NVVYN") || same(parts.first(), "VYN");
    return parts.last();
}

// The schedule's status with its minutes, measured from the controller's time.
QString scheduleStatusText(const QString &status, const QString &scheduled, const QString &now)
{
    // Other statuses are shown as saved; only a waiting schedule gets minutes added.
    if (!same(status, "Waiting"))
        return status;
    const QDateTime at = CReport::utcDateTime(scheduled);
    const QDateTime current = CReport::utcDateTime(now);
    // Whole minutes, cut towards zero: 90 seconds ahead gives 1, 59 seconds either way gives 0. A
    // time that cannot be parsed also counts as 0.
    const qint64 minutes = at.isValid() && current.isValid() ? current.secsTo(at) / 60 : 0;
    if (minutes >= 1)
        return QStringLiteral("%1 (%2 minutes remaining until deployment)").arg(status).arg(minutes);
    // The cut makes the window end just short of 16 minutes: 959 seconds late gives -15 and still
    // reads as waiting, 960 seconds gives -16 and falls through to "Missed", which replaces the
    // status.
    if (minutes >= -15)
        return QStringLiteral("%1 (%2 minutes have passed since the scheduled time, schedule will be executed in next "
                              "polling interval)")
            .arg(status)
            .arg(-minutes);
    return QStringLiteral("Missed (More than 15 minutes have passed since the scheduled time, schedule could not be "
                          "honored)");
}

// A copy of a component with every printed member as text, empty where the source has none.
HSharedPtr classifiedCopy(const CHIntent &source)
{
    // ComponentType is not among them, as it only sorts the components. Because each member is set
    // even when empty, printComponents() finds them all in a copy, whereas an original component
    // may lack some.
    static const char *const kMembers[] = {"ComponentFileName", "ComponentName",     "DeploymentResult",
                                           "InstalledVersion",  "PreviousInstalledVersion", "RebootRequired",
                                           "VersionInBaseline"};
    HSharedPtr copy(new CHIntent());
    for (const char *member : kMembers)
        copy->setString(QLatin1String(member), textOf(source, QLatin1String(member)));
    return copy;
}

} // namespace

CReport::CReport(CVYNMetadataInterface *metadataInterface, const QString &fileName, bool writeToFile)
    : m_metadatainterface(metadataInterface)
    , m_filename(fileName)
    , m_writetofile(writeToFile)
{
    // The presets must exist before anything is collected: several collect methods return early
    // and leave them standing.
    initReportFields();
    if (m_writetofile)
        openReportFile();
}

CReport::~CReport()
{
    // The descriptor was handed over with AutoCloseHandle, so closing the QFile closes it too.
    if (m_writetofile && m_file.isOpen())
        m_file.close();
}

void CReport::initReportFields()
{
    m_reportfields = QSharedPointer<CHIntent>::create();
    // Presets for labels that may otherwise stay unset. Scheduled time and current operation are
    // left out on purpose of this list, since printStateSection() reads their absence as "print no
    // line".
    for (const QString &label : {kSystemUpdateManager, kUpdateManagerUrl, kTaskStatus, kBaselineUri, kBaselineVersion,
                                 kModeOfOperation})
        m_reportfields->setString(label, QString());
    m_reportfields->setString(kForceDeploy, QStringLiteral("No"));
    for (const QString &label : {kOptionalComponents, kScheduledStatus, kCurrentTime})
        m_reportfields->setString(label, QString());
    // printStateSection() asks the same question before it prints these two lines, so they have a
    // value whenever they are printed.
    if (m_metadatainterface->getZEPInterface()->hasDowngradeAndRewrite()) {
        m_reportfields->setString(kDowngrade, QStringLiteral("No"));
        m_reportfields->setString(kRewrite, QStringLiteral("No"));
    }
}

// Opened without following a link at the name or at its directory, and only when absent or a
// regular file: the directory may be writable by others while the agent runs as root.
void CReport::openReportFile()
{
    const int fd = CGlobal::openFileForWritingNoLinks(m_filename);
    // On success the QFile owns the descriptor. If open() fails, the descriptor is closed by hand
    // below; either way the constructor completes, and without an open file writeLine() drops the
    // lines.
    if (fd >= 0 && m_file.open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle))
        return;
    if (fd >= 0)
        ::close(fd);
    VYN_LOG(CLogger::Error, QStringLiteral("Failed to open %1 for writing").arg(m_filename));
}

void CReport::generateReport(bool bootEnvironment)
{
    // Has to run first: printing reads m_reportfields, and chooseInventoryVariant() reads the
    // m_requeststatus set here.
    collectStateAndSettings(bootEnvironment);
    printStateSection();
    // In queued-update mode the report ends after the state section; no inventory is loaded.
    if (m_metadatainterface->isQueuedUpdateMode()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Quarrin Mode : Fetch Tesk task queue directly"));
        return;
    }
    // -1 means no inventory section, 0 the results of staging, 1 those of a deployment with its
    // result columns. loadInventory() can still return false, and then not even the heading is
    // printed.
    const int variant = chooseInventoryVariant();
    if (variant >= 0 && loadInventory(variant))
        printInventory(variant);
}

int CReport::chooseInventoryVariant()
{
    const QStringList ids =
        CVYNMetadataInterface::extractMessageIds(m_metadatainterface->getHIntentList(kVYNSettingsData, kAdditionalMessageIds));
    const QString &state = m_requeststatus;
    if (same(state, "Staged") || same(state, "Installing"))
        return 0;
    // A "Scheduled" request that carries message 71 is one whose interrupted stage is to be
    // repeated at the scheduled time, as the recovery writes it, so there is no staging result to
    // show.
    if (same(state, "Scheduled"))
        return containsId(ids, messageIdOf(kRetryStageCode)) ? -1 : 0;
    for (const char *none : {"Idle", "Pending", "Staging", "StageFailed", "ScheduleFailed"})
        if (same(state, none))
            return -1;
    // The remaining states, such as "InstalledPendingReboot", "Activated" or "InstallFailed", get
    // the deployment view, and so does a status not known here.
    return 1;
}

// ---- state and settings ----

void CReport::collectStateAndSettings(bool bootEnvironment)
{
    // First, because it sets m_requeststatus, which the update manager log, the user advice and
    // the current operation status read.
    collectTaskStatus(bootEnvironment);
    collectUpdateManager();
    m_reportfields->setString(kStagingDirectory, m_metadatainterface->getString(kVYNData, QStringLiteral("StagingDirectory")));
    collectBaseline();
    m_reportfields->setString(kModeOfOperation, m_metadatainterface->getString(kVYNData, QStringLiteral("Mode")));
    m_reportfields->setLongLong(kPollingInterval,
                                m_metadatainterface->getInteger(kVYNData, QStringLiteral("PollingIntervalInMinutes")));
    collectForceDeploy();
    collectOptionalComponents();
    // Must come before collectUserAction(): the advice for a waiting schedule depends on the
    // scheduled status stored here.
    collectSchedule();
    const bool queuedUpdates = m_metadatainterface->getBool(kVYNSettingsData, kQueuedUpdates);
    m_reportfields->setBool(kQueuedUpdates, queuedUpdates);
    collectUserAction(bootEnvironment);
    collectCurrentOperationStatus(bootEnvironment, queuedUpdates);
    collectControllerSecurity();
}

void CReport::collectTaskStatus(bool bootEnvironment)
{
    QString bios;
    QString storage;
    // The BIOS and storage tasks are read only in the boot environment; elsewhere both stay empty
    // and appear as "N/A".
    if (bootEnvironment)
        readTaskStates(m_metadatainterface->getHIntentList(kTaskSettings, QStringLiteral("TaskSettings")), bios, storage);
    m_requeststatus = m_metadatainterface->getString(kVYNSettingsData, QStringLiteral("RequestStatus"));
    m_reportfields->setString(kTaskStatus, taskStatusText(bios, storage, m_requeststatus));
}

void CReport::collectUpdateManager()
{
    const QString requestor = m_metadatainterface->getString(kVYNData, QStringLiteral("OperationRequestor"));
    VYN_LOG(CLogger::Info, QStringLiteral("State = %1 Update Manager = %2").arg(m_requeststatus, requestor));
    // This requestor is stored under its display name, which later makes printStateSection() print
    // the URL and deploy type. Without a saved URL the empty preset remains and the line is
    // printed without a value.
    if (same(requestor, "NVMexar")) {
        m_reportfields->setString(kSystemUpdateManager, kNvlMexar);
        const QString url = m_metadatainterface->getString(kServerSettings, QStringLiteral("ApplianceUri"));
        if (!url.isEmpty())
            m_reportfields->setString(kUpdateManagerUrl, url);
        m_reportfields->setString(kDeployType, m_metadatainterface->getString(kServerSettings, QStringLiteral("InstallType")));
        return;
    }
    m_reportfields->setString(kSystemUpdateManager,
                              m_metadatainterface->isManagedBySKL() ? QStringLiteral("Skyloom") : requestor);
}

void CReport::collectBaseline()
{
    // What is stored in m_reportfields goes out unchanged, so the URI passes through maskedUri()
    // before it is stored.
    m_reportfields->setString(kBaselineUri,
                              CGlobal::maskedUri(m_metadatainterface->getString(kVYNSettingsData, QStringLiteral("UriBaseline"))));
    const QString version = m_metadatainterface->getString(kVYNSettingsData, QStringLiteral("UriBaselineVersion"));
    m_reportfields->setString(kBaselineVersion, version.isEmpty() ? QStringLiteral("Waiting for staging") : version);
}

void CReport::collectForceDeploy()
{
    const HSharedPtr options = m_metadatainterface->getHIntent(kVYNSettingsData, QStringLiteral("InstallationOptions"));
    const bool rewrite = boolOf(options, QStringLiteral("Rewrite"));
    const bool downgrade = boolOf(options, QStringLiteral("Downgrade"));
    // With only Rewrite set, a controller that knows both options shows Downgrade "No", Rewrite
    // "Yes" and Force Deploy "No"; another one folds them into Force Deploy "Yes". Without either
    // option the preset "No" stays.
    if (m_metadatainterface->getZEPInterface()->hasDowngradeAndRewrite()) {
        m_reportfields->setString(kDowngrade, yesNo(downgrade));
        m_reportfields->setString(kRewrite, yesNo(rewrite));
        m_reportfields->setString(kForceDeploy, QStringLiteral("No"));
    } else if (rewrite || downgrade) {
        m_reportfields->setString(kForceDeploy, QStringLiteral("Yes"));
    }
}

void CReport::collectOptionalComponents()
{
    const HSharedPtr options = m_metadatainterface->getHIntent(kVYNSettingsData, QStringLiteral("OptionalComponents"));
    // No saved record leaves the line empty, while a record with nothing chosen says "None". With
    // QDA and WBEM chosen the text is "QDA,WBEM".
    if (!options)
        return;
    QStringList chosen;
    for (const char *name : {"QDA", "SNMP", "WBEM"})
        if (boolOf(options, QLatin1String(name)))
            chosen << QLatin1String(name);
    m_reportfields->setString(kOptionalComponents, chosen.isEmpty() ? QStringLiteral("None") : chosen.join(QLatin1Char(',')));
}

void CReport::collectSchedule()
{
    const HSharedPtr schedule = m_metadatainterface->getHIntent(kVYNSettingsData, QStringLiteral("Schedule"));
    if (!schedule) {
        VYN_LOG(CLogger::Info, QStringLiteral("Schedule is null"));
        return;
    }
    const QString dateTime = textOf(*schedule, QStringLiteral("DateTime"));
    // Without a time the three schedule fields stay unset or empty: printStateSection() leaves
    // their lines out, and getUserAction() does not treat the request as waiting.
    if (dateTime.isEmpty())
        return;
    m_reportfields->setString(kScheduledTime, dateTime + QStringLiteral("(+15 minutes window to execute the schedule)"));
    // Read once, so the time printed and the minutes computed from it agree.
    const QString now = m_metadatainterface->getControllerDateTime();
    m_reportfields->setString(kCurrentTime, now);
    m_reportfields->setString(kScheduledStatus,
                              scheduleStatusText(textOf(*schedule, QStringLiteral("ScheduleStatus")), dateTime, now));
}

void CReport::collectUserAction(bool bootEnvironment)
{
    const int mode = m_metadatainterface->getUpdateMode();
    VYN_LOG(CLogger::Info, QStringLiteral("Update mode = %1").arg(mode));
    // In these modes the mode number itself names the message, and the advice from the request
    // status is not consulted.
    if (mode >= kFirstQueuedMode && mode <= kLastQueuedMode) {
        const QString name = CGlobal::messageName(mode);
        VYN_LOG(CLogger::Info, QStringLiteral("Message code = %1").arg(name));
        m_reportfields->setString(kUserAction, getResolutionText(name, false, false));
        return;
    }
    QString advice;
    // True means that no text was found. The field is then left unset and its line shows no value.
    if (!getUserAction(bootEnvironment, advice))
        m_reportfields->setString(kUserAction, advice);
}

void CReport::collectCurrentOperationStatus(bool bootEnvironment, bool queuedUpdatesEnabled)
{
    const bool inProgress = m_requeststatus == QLatin1String("Staging") || m_requeststatus == QLatin1String("Installing")
                            || m_requeststatus == QLatin1String("Activating");
    // Returning without setting the field is how the line is suppressed, as printStateSection()
    // prints it only when the member exists.
    if (queuedUpdatesEnabled || bootEnvironment || !inProgress)
        return;
    const HIntentList entries = m_metadatainterface->getHIntentList(kSettings, kAdditionalMessageIds);
    // Only the first additional message counts here, unlike getFailureAdvice(), which goes through
    // the entries and keeps the last suitable one.
    if (entries.isEmpty() || !entries.first())
        return;
    const QString messageId = textOf(*entries.first(), QStringLiteral("MessageID"));
    if (messageId.isEmpty())
        return;
    bool own = false;
    const QString name = messageNameOf(messageId, own);
    // The success message says nothing about progress, so no line is shown for it.
    if (name == CGlobal::messageName(kSuccessCode))
        return;
    bool ok = false;
    QStringList arguments = entries.first()->getStringList(QStringLiteral("MessageArgs"), ok);
    // For this message only the last three arguments are used: of a, b, c, d, e it keeps c, d, e.
    // std::max keeps the start from going below zero when there are fewer than three.
    if (name.contains(QLatin1String("ComponentDeploymentInProgress")))
        arguments = arguments.mid(std::max(0, int(arguments.size()) - 3));
    // A message whose prefix is not the agent's own is looked up in the registry of the staging
    // directory.
    m_reportfields->setString(kCurrentOperation, fillArguments(getResolutionText(name, true, !own), arguments));
}

void CReport::collectControllerSecurity()
{
    CZEPAdapter *adapter = m_metadatainterface->getZEPAdapter();
    QString state = QStringLiteral("None");
    // Zero is success. On a failure the field stays unset, so the initial "None" is not reported
    // as if the controller had said it.
    if (adapter->getSecurityState(state) == 0)
        m_reportfields->setString(kSecurityMode, state);
    bool certificateLogin = false;
    bool strictMode = false;
    // Both settings come from one call and are stored together or not at all. They are collected
    // in any case, but printed only when CGlobal::s_supportedController is set.
    if (adapter->getCertificateAuthenticationSettings(certificateLogin, strictMode) == 0) {
        m_reportfields->setString(kCacAuthentication, onOff(certificateLogin));
        m_reportfields->setString(kCacStrictMode, onOff(strictMode));
    }
}

void CReport::printStateSection()
{
    printField(kSystemUpdateManager);
    bool ok = false;
    // The URL and deploy type belong to this update manager alone; the comparison is made with the
    // display name stored by collectUpdateManager().
    if (same(m_reportfields->getString(kSystemUpdateManager, ok), "NVL Mexar")) {
        printField(kUpdateManagerUrl);
        printField(kDeployType);
    }
    printField(kTaskStatus);
    printField(kStagingDirectory);
    if (!m_metadatainterface->isQueuedUpdateMode()) {
        printField(kBaselineUri);
        printField(kBaselineVersion);
    }
    printField(kModeOfOperation);
    printField(kPollingInterval);
    printField(kForceDeploy);
    if (m_metadatainterface->getZEPInterface()->hasDowngradeAndRewrite()) {
        printField(kDowngrade);
        printField(kRewrite);
    }
    printField(kOptionalComponents);
    // The scheduled time stands for the whole schedule: if it is empty, status and current time
    // are skipped too.
    if (!m_reportfields->getString(kScheduledTime, ok).isEmpty()) {
        printField(kScheduledStatus);
        printField(kScheduledTime);
        if (!m_reportfields->getString(kCurrentTime, ok).isEmpty())
            printField(kCurrentTime);
    }
    printField(kQueuedUpdates);
    printField(kUserAction);
    // Tests for the member rather than for text, so a status that was stored but came out empty
    // still gets its line.
    if (m_reportfields->hasMember(kCurrentOperation))
        printField(kCurrentOperation);
    printField(kSecurityMode);
    if (CGlobal::s_supportedController) {
        printField(kCacAuthentication);
        printField(kCacStrictMode);
    }
}

void CReport::readTaskStates(const HIntentList &tasks, QString &bios, QString &storage)
{
    bool ok = false;
    for (const HSharedPtr &task : tasks) {
        const HSharedPtr properties = task ? task->getHIntent(QStringLiteral("Properties"), ok) : HSharedPtr();
        const HSharedPtr baseline = properties ? properties->getHIntent(QStringLiteral("BaselineSettings"), ok)
                                               : HSharedPtr();
        // Tasks without baseline settings or without a type cannot be assigned and are skipped.
        if (!baseline || !baseline->hasMember(QStringLiteral("Type")))
            continue;
        const QString type = textOf(*baseline, QStringLiteral("Type"));
        const HSharedPtr results = properties->getHIntent(QStringLiteral("TaskResults"), ok);
        // A task without results yields an empty state, later shown as "N/A". If several tasks
        // have the same type, the last one in the list wins, even when its state is empty.
        const QString state = results ? textOf(*results, QStringLiteral("TaskState")) : QString();
        if (same(type, "BIOS"))
            bios = state;
        else if (same(type, "STORAGE"))
            storage = state;
    }
}

QString CReport::taskStatusText(const QString &bios, const QString &storage, const QString &deploy)
{
    // Outside the boot environment a staged request reads "Bios:N/A; LocalStorage:N/A;
    // Deploy:Staged". The deploy part has no such replacement and may be empty.
    const QString biosText = bios.isEmpty() ? QStringLiteral("N/A") : bios;
    const QString storageText = storage.isEmpty() ? QStringLiteral("N/A") : storage;
    return QStringLiteral("Bios:%1; LocalStorage:%2; Deploy:%3").arg(biosText, storageText, deploy);
}

QDateTime CReport::utcDateTime(const QString &text)
{
    QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    // Text without a zone is parsed as local time. Changing the spec relabels it without moving
    // the clock, so 10:00:00 becomes 10:00:00 UTC whatever the host's zone is. Times with their
    // own zone or offset are left alone.
    if (time.isValid() && time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    return time;
}

QString CReport::formatPair(const QString &label, const QString &value)
{
    // "Task Status" has 11 characters and gets 29 dots, so the colons line up. Longer labels and
    // values are not cut; they only push the line wider.
    return label.leftJustified(kFieldWidth, QLatin1Char('.')) + QStringLiteral(": ")
           + value.leftJustified(kFieldWidth, QLatin1Char(' '));
}

void CReport::printField(const QString &label)
{
    bool ok = false;
    printPair(label, m_reportfields->getString(label, ok));
}

void CReport::printPair(const QString &label, const QString &value)
{
    writeLine(formatPair(label, value));
}

void CReport::writeLine(const QString &line)
{
    if (!m_writetofile) {
        CGlobal::printMessage(line, true);
        return;
    }
    // If the file could not be opened, the line is dropped without a message: the constructor has
    // logged the failure already, and the text does not go to the console instead.
    if (m_file.isOpen())
        m_file.write(line.toUtf8() + '\n');
}

// ---- inventory ----

bool CReport::loadInventory(int variant)
{
    bool ok = false;
    // One read of the record for the whole section.
    const HSharedPtr loaded = CHIntent::loadFromJsonFile(kSystemInventory, ok);
    // A record that cannot be loaded becomes an empty one. Each lookup below then finds nothing,
    // and the method returns false without a special case.
    const CHIntent record = loaded ? *loaded : CHIntent();
    m_inventory = QSharedPointer<CHIntent>::create();
    // Taken from the record and not from the variant: it only decides whether the heading says
    // that the report rests on staging results alone.
    m_installerResultRecorded = record.hasMember(kIsInstallerSuccess);
    bool found = false;
    // Logs each missing member, so it is called only for those the current variant and counts make
    // relevant.
    const auto present = [&](const QString &name) {
        if (record.hasMember(name))
            return true;
        VYN_LOG(CLogger::Info, QStringLiteral("Field %1 does not exist in %2 namespace").arg(name, kSystemInventory));
        return false;
    };
    // Stores the flag as "Yes" or "No" for printing but returns the plain value, which the failed
    // dependency check below needs. A missing flag returns false and is not stored, so no line is
    // printed for it.
    const auto copyFlag = [&](const QString &name) {
        if (!present(name))
            return false;
        found = true;
        m_inventory->setString(name, yesNo(record.getBool(name, ok)));
        return record.getBool(name, ok);
    };
    // Installer result and node status exist for the report only after a deployment.
    if (variant == 1) {
        copyFlag(kIsInstallerSuccess);
        if (present(kNodeStatus)) {
            found = true;
            m_inventory->setString(kNodeStatus, record.getString(kNodeStatus, ok));
        }
    }
    const bool failedDependencies = copyFlag(kHasFailedDependencies);
    copyFlag(kHasOmitted);
    copyFlag(kRebootAfterDeploy);
    if (present(kComponentCount)) {
        found = true;
        const qlonglong count = record.getLongLong(kComponentCount, ok);
        m_inventory->setLongLong(kComponentCount, count);
        // With a count of 0 the partial counts and the component list are not copied, whatever the
        // record holds. These copies need not set found, as the count itself has done so.
        if (count > 0) {
            for (const QString &name : {kSoftwareCount, kFirmwareCount})
                if (present(name))
                    m_inventory->setLongLong(name, record.getLongLong(name, ok));
            if (present(kComponentInventory))
                m_inventory->setHIntentList(kComponentInventory, record.getHIntentList(kComponentInventory, ok));
        }
    }
    // The list is taken over only when its flag is true; a list left in the record with the flag
    // at false is ignored.
    if (failedDependencies && present(kFailedDependencies))
        m_inventory->setHIntentList(kFailedDependencies, record.getHIntentList(kFailedDependencies, ok));
    // False when none of the flags, the node status or the component count was present;
    // generateReport() then prints no inventory section.
    return found;
}

void CReport::printInventory(int variant)
{
    printInventoryHeader();
    printCountLines(variant);
    bool ok = false;
    // With no components the section ends after the heading and the count lines, and failed
    // dependencies are not listed either.
    if (m_inventory->getLongLong(kComponentCount, ok) <= 0)
        return;
    printComponentBlocks(variant);
    printFailedDependencies();
}

void CReport::printInventoryHeader()
{
    // The dash counts are the lengths of the two headings: "[ INVENTORY REPORT ]" has 20
    // characters, the one with the staging remark 71. Changing a heading means changing its
    // number.
    const QString dashes(m_installerResultRecorded ? 20 : 71, QLatin1Char('-'));
    writeLine(QStringLiteral("\n") + dashes);
    writeLine(m_installerResultRecorded
                  ? QStringLiteral("[ INVENTORY REPORT ]")
                  : QStringLiteral("[ INVENTORY REPORT ] <The report is based on the staging results alone>"));
    writeLine(dashes + QStringLiteral("\n"));
}

void CReport::printCountLines(int variant)
{
    // The order of this list is the order of the lines. Members that loadInventory() did not copy
    // are skipped.
    QStringList names = {kComponentCount, kHasFailedDependencies, kHasOmitted};
    if (variant == 1)
        names << kIsInstallerSuccess << kNodeStatus;
    names << kRebootAfterDeploy;
    bool ok = false;
    for (const QString &name : names)
        if (m_inventory->hasMember(name))
            printPair(name, m_inventory->getString(name, ok));
}

void CReport::printComponentBlocks(int variant)
{
    bool ok = false;
    // A direct deploy prints one undivided list without the software and firmware counts, and its
    // components are shown as they were saved, without being sorted by type.
    const bool direct = m_metadatainterface->getBool(kVYNSettingsData, QStringLiteral("DirectDeploy"));
    qlonglong softwareCount = 0;
    qlonglong firmwareCount = 0;
    if (!direct) {
        for (const QString &name : {kSoftwareCount, kFirmwareCount})
            if (m_inventory->hasMember(name))
                printPair(name, m_inventory->getString(name, ok));
        softwareCount = m_inventory->getLongLong(kSoftwareCount, ok);
        firmwareCount = m_inventory->getLongLong(kFirmwareCount, ok);
    }
    if (!m_inventory->hasMember(kComponentInventory))
        return;
    const HIntentList components = m_inventory->getHIntentList(kComponentInventory, ok);
    if (direct) {
        printComponents(QStringLiteral("Components"), components, variant);
        return;
    }
    HIntentList softwareAndDrivers;
    HIntentList firmware;
    // Sorting yields the two lists, but the saved counts decide whether each is printed: a
    // firmware count of 0 leaves that block out.
    classifyComponents(components, softwareAndDrivers, firmware);
    if (softwareCount > 0)
        printComponents(QStringLiteral("SOFTWARE AND DRIVER COMPONENTS"), softwareAndDrivers, variant);
    if (firmwareCount > 0)
        printComponents(QStringLiteral("FIRMWARE COMPONENTS"), firmware, variant);
}

void CReport::printFailedDependencies()
{
    bool ok = false;
    const HIntentList entries = m_inventory->getHIntentList(kFailedDependencies, ok);
    if (entries.isEmpty())
        return;
    writeLine(QStringLiteral("\nFAILED DEPENDENCY COMPONENTS\n"));
    // A blank label makes the parts of a reason line up under the first one: formatPair() adds ten
    // dots to the 30 spaces, so the colons stay in the same column.
    const QString partLabel = QString(30, QLatin1Char(' '));
    int number = 0;
    for (const HSharedPtr &entry : entries) {
        // The number goes up before the null check, so an empty entry keeps its heading and the
        // numbering follows the list.
        writeLine(QStringLiteral("Component %1)\n").arg(++number));
        if (!entry)
            continue;
        for (const QString &name : {kFileName, QStringLiteral("ComponentName"), kVersionInBaseline})
            if (entry->hasMember(name))
                printPair(name, entry->getString(name, ok));
        if (!entry->hasMember(kReason))
            continue;
        printPair(kReason, QStringLiteral("Following components or libraries are not installed on the system"));
        // One line for each part: "libA,libB" prints libA and libB below each other under the
        // reason.
        for (const QString &part : entry->getString(kReason, ok).split(QLatin1Char(',')))
            printPair(partLabel, part);
    }
}

void CReport::printComponents(const QString &title, const HIntentList &list, int variant)
{
    // Names are added in printing order. The deployment result and the previous version take their
    // places in the middle only for variant 1, as they have no meaning before a deployment.
    QStringList names = {kFileName, QStringLiteral("ComponentName")};
    if (variant == 1)
        names << QStringLiteral("DeploymentResult");
    names << QStringLiteral("InstalledVersion");
    if (variant == 1)
        names << QStringLiteral("PreviousInstalledVersion");
    names << kVersionInBaseline << QStringLiteral("RebootRequired");
    writeLine(QStringLiteral("\n") + title);
    int number = 0;
    bool ok = false;
    for (const HSharedPtr &component : list) {
        writeLine(QStringLiteral("\nComponent %1)\n").arg(++number));
        if (!component)
            continue;
        for (const QString &name : names) {
            if (!component->hasMember(name))
                continue;
            const QString value = component->getString(name, ok);
            // An empty baseline version is left out, while other members are printed even when
            // empty.
            if (name != kVersionInBaseline || !value.isEmpty())
                printPair(name, value);
        }
    }
}

void CReport::classifyComponents(const HIntentList &list, HIntentList &softwareAndDrivers, HIntentList &firmware)
{
    for (const HSharedPtr &component : list) {
        if (!component)
            continue;
        const QString type = textOf(*component, QStringLiteral("ComponentType"));
        // Software and drivers share a list, and each list keeps the saved order. A component of
        // another type is logged and appears in neither; null entries are passed over.
        if (same(type, "software") || same(type, "driver"))
            softwareAndDrivers << classifiedCopy(*component);
        else if (same(type, "firmware"))
            firmware << classifiedCopy(*component);
        else
            VYN_LOG(CLogger::Info, QStringLiteral("Component %1 is not Software or Driver or Firmware")
                                       .arg(textOf(*component, kFileName)));
    }
}

// ---- advice and registry texts ----

bool CReport::getUserAction(bool bootEnvironment, QString &text)
{
    // The return value is true only when no advice was found, and it can come only from
    // getFailureAdvice(). The other branches return false, and so does a status matched by none of
    // them, which leaves the text as the caller passed it.
    const QString mode = m_metadatainterface->getString(kVYNData, QStringLiteral("Mode"));
    const QString requestor = m_metadatainterface->getString(kVYNData, QStringLiteral("OperationRequestor"));
    const QString permission = m_metadatainterface->getString(kSettings, QStringLiteral("UpdateSubOperationAllowed"));
    const HIntentList entries = m_metadatainterface->getHIntentList(kVYNSettingsData, kAdditionalMessageIds);
    const QStringList ids = CVYNMetadataInterface::extractMessageIds(entries);
    const QString operationMode = m_metadatainterface->getString(kVYNSettingsData, QStringLiteral("OperationMode"));
    // The answer for cases in which the user has nothing to do, unless the saved messages say that
    // KOL was running, which is then the thing to report.
    const QString runningOrNone =
        containsId(ids, messageIdOf(kKolRunningCode)) ? QLatin1String(kKolRunning) : QStringLiteral("None");
    const QString &state = m_requeststatus;
    const bool autoDeployMode = same(mode, "autodeploy") || same(mode, "autodeployreboot");
    bool ok = false;

    // Checked before the request status: with an offline operation mode in the online environment
    // the stage and deploy commands are refused, so advice to run them would be of no use.
    if (!bootEnvironment && same(operationMode, "Offline")) {
        text = QStringLiteral("Mode is recognised as Offline, but the Environment is Online. \"stage\", \"deploy\" and "
                              "\"deployreboot\" commands are not allowed.");
    } else if (state == QLatin1String("Idle")) {
        text = same(requestor, "NVMexar") || same(requestor, "Tesk Relaykit")
                   ? QStringLiteral("If the mode is one of the auto modes, wait for the service to start the operation / "
                                    "If the mode is onDemand, execute any command to update the status")
                   : QStringLiteral("To perform firmware update, in Mexar,  import the server, create, and apply a server "
                                    "profile with baseline. In Skyloom, connect the server to SKL and trigger an Update "
                                    "Firmware action. In Tesk Relaykit, import the server and perform Firmware Update.");
    } else if ((state == QLatin1String("Pending") || state == QLatin1String("Scheduled"))
               && has(m_reportfields->getString(kScheduledStatus, ok), "Waiting")) {
        // Reached when the scheduled status contains "Waiting", for example "Waiting (30 minutes
        // remaining until deployment)"; a "Missed" text goes to the next branch. A stopped service
        // is reported before an unsuitable mode, because without the service the mode does not
        // matter.
        if (!CGlobal::isServiceRunning())
            text = QStringLiteral("Currently VYN Service is not running, VYN service must be running at the scheduled "
                                  "time for deployment to happen.");
        else if (!autoDeployMode)
            text = same(requestor, "NVMexar")
                       ? QStringLiteral("Current mode is not supported for schedule, please make sure that mode is "
                                        "changed to AutoDeployReboot before schedule time.")
                       : QStringLiteral("Current mode is not supported for schedule, please make sure that mode is "
                                        "changed to AutoDeploy/AutoDeployReboot before schedule time.");
        else
            text = runningOrNone;
    } else if (state == QLatin1String("Pending") || state == QLatin1String("Scheduled")) {
        // On demand, the user starts the work. In other modes a permission with "ignore" or
        // "stage" means nothing is being waited for; without it, an auto mode is held until the
        // appliance sends further instructions.
        if (same(mode, "ondemand"))
            text = QStringLiteral("Execute \"stage\" or \"deploy\" or \"deployreboot\" command to stage or deploy the "
                                  "components");
        else if (has(permission, "ignore") || has(permission, "stage"))
            text = runningOrNone;
        else
            text = has(mode, "auto") ? QLatin1String(kWaitingForUser) : runningOrNone;
    } else if (state == QLatin1String("Staging")) {
        text = QStringLiteral("Staging is in progress and will take several minutes to complete");
    } else if (state == QLatin1String("Staged")) {
        // With mode "autostage" and permission "deploy" the next step is permitted but beyond the
        // mode, so the advice is to raise the mode. "ondemand" or a missing permission leads to
        // the command instead.
        if (same(mode, "ondemand") || same(mode, "autostage"))
            text = has(permission, "deploy") && same(mode, "autostage")
                       ? QLatin1String(kModeTooLow)
                       : QStringLiteral("Execute \"deploy\" or \"deployreboot\" command to deploy the components");
        else if (has(permission, "ignore") || has(permission, "deploy"))
            text = runningOrNone;
        else
            text = has(mode, "auto") ? QLatin1String(kWaitingForUser) : runningOrNone;
    } else if (state == QLatin1String("Installing")) {
        text = QStringLiteral("Deploy is in progress, user needs to wait for the operation to complete");
    } else if (state == QLatin1String("InstalledPendingReboot")) {
        // The same pattern one step later: "autodeploy" with the permission "reboot" is told that
        // the mode is too low, while "ondemand" does not contain "auto" and is given the command.
        if (same(mode, "ondemand") || same(mode, "autostage") || same(mode, "autodeploy"))
            text = has(permission, "reboot") && has(mode, "auto")
                       ? QLatin1String(kModeTooLow)
                       : QStringLiteral("Execute \"activate\" or \"deployreboot\" command to reboot the system to "
                                        "activate the components");
        else if (has(permission, "ignore") || has(permission, "reboot"))
            text = QStringLiteral("None");
        else
            text = same(mode, "autodeployreboot") ? QLatin1String(kWaitingForUser) : QStringLiteral("None");
    } else if (state == QLatin1String("Activating")) {
        // Only on-demand use leaves verification to the user, and even there the Verify setting
        // may make it automatic.
        if (!same(mode, "ondemand"))
            text = QStringLiteral("None");
        else
            text = same(m_metadatainterface->getString(kVYNData, QStringLiteral("Verify")), "autoVerify")
                       ? QStringLiteral("Verification is automatic, user needs to wait until the state moves to Activated")
                       : QStringLiteral("Execute verify command after the system gets rebooted");
    } else if (state == QLatin1String("Activated")) {
        text = QStringLiteral("None. Activation is complete and node is updated with the current baseline");
    } else if (state == QLatin1String("StageFailed") || state == QLatin1String("InstallFailed")
               || state == QLatin1String("ActivateFailed") || state == QLatin1String("ScheduleFailed")) {
        // The count of extracted IDs goes along as a limit, since the entries themselves are
        // needed for the message arguments.
        return getFailureAdvice(entries, int(ids.size()), text);
    }
    return false;
}

bool CReport::getFailureAdvice(const HIntentList &entries, int messageCount, QString &text)
{
    QString chosen;
    QStringList arguments;
    bool own = false;
    bool ok = false;
    // Stops at the smaller of the two sizes, so neither a short ID list nor a short entry list is
    // overrun.
    for (int i = 0; i < messageCount && i < entries.size(); ++i) {
        if (!entries[i])
            continue;
        bool entryOwn = false;
        const QString name = messageNameOf(textOf(*entries[i], QStringLiteral("MessageID")), entryOwn);
        // Success and failed dependency messages do not explain the failure. The last of the
        // remaining entries wins: from messages 57, 34 and 111 the advice is that of 57.
        if (name == CGlobal::messageName(kSuccessCode) || name == CGlobal::messageName(kFailedDependencyCode))
            continue;
        chosen = name;
        own = entryOwn;
        arguments = entries[i]->getStringList(QStringLiteral("MessageArgs"), ok);
    }
    // With no usable entry the request's main message is taken, from the agent's own registry and
    // with its resolution only, so there are no arguments to fill in.
    if (chosen.isEmpty()) {
        const QString name = m_metadatainterface->getString(kVYNSettingsData, QStringLiteral("MessageID"));
        text = getResolutionText(name, false, false);
        return text.isEmpty();
    }
    const QString found = getResolutionText(chosen, true, !own);
    // Leaves the text untouched and reports "not found", so that the caller does not store an
    // empty advice.
    if (found.isEmpty())
        return true;
    text = fillArguments(found, arguments);
    return false;
}

QString CReport::getResolutionText(const QString &messageName, bool withMessage, bool fromStaging)
{
    // Messages of the update manager are described by the registry in the staging directory, the
    // agent's own by the file in the data directory beside the program directory.
    const QString path =
        fromStaging
            ? QDir(CGlobal::hostPath(m_metadatainterface->getString(kVYNData, QStringLiteral("StagingDirectory"))))
                  .filePath(QStringLiteral("KOLRegistryEN.json"))
            : QDir::cleanPath(CGlobal::programDirectory().absoluteFilePath(QStringLiteral("../data/VYNRegistryEN_Redfish.json")));
    QString contents;
    // This failure and those below are logged and end in an empty string, which is what
    // getFailureAdvice() recognises as a missing text.
    if (!CGlobal::readFileContents(contents, path)) {
        VYN_LOG(CLogger::Error, QStringLiteral("Reading Contents from file %1 failed").arg(path));
        return QString();
    }
    const HSharedPtr registry = CHIntent::fromJson(contents);
    if (!registry) {
        VYN_LOG(CLogger::Error, QStringLiteral("Could not convert JSON content from %1 to HIntent").arg(path));
        return QString();
    }
    bool ok = false;
    const HSharedPtr messages = registry->getHIntent(QStringLiteral("Messages"), ok);
    if (!messages) {
        VYN_LOG(CLogger::Error, QStringLiteral("File %1 does not contain 'Messages' section").arg(path));
        return QString();
    }
    // The registry is keyed by the bare message name, which is why full IDs go through
    // messageNameOf() first.
    const HSharedPtr message = messages->getHIntent(messageName, ok);
    if (!message) {
        VYN_LOG(CLogger::Error, QStringLiteral("File %1 does not contain %2 code").arg(path, messageName));
        return QString();
    }
    QString result = textOf(*message, QStringLiteral("Resolution"));
    if (withMessage) {
        const QString text = textOf(*message, QStringLiteral("Message"));
        // A resolution of "None" is dropped in favour of the message alone. Otherwise the
        // resolution follows the message directly, with no separator added.
        result = same(result, "None") ? text : text + result;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Resolution message is%1").arg(result));
    return result;
}

QString CReport::fillArguments(const QString &text, const QStringList &arguments)
{
    // One or two digits are taken, so "%123" is read as marker 12 followed by the character 3.
    static const QRegularExpression marker(QStringLiteral("%([0-9]{1,2})"));
    // The distinct marker numbers, lowest first; the i-th takes the i-th argument.
    std::map<int, int> argumentOf;
    QRegularExpressionMatchIterator it = marker.globalMatch(text);
    while (it.hasNext()) {
        const int number = it.next().captured(1).toInt();
        // "%0" is not a marker and stays in the text. emplace() ignores a number already present,
        // so repeated markers share one argument.
        if (number > 0)
            argumentOf.emplace(number, 0);
    }
    int index = 0;
    // The map runs in ascending order, so gaps in the numbering close up: in "%3 of %1" marker 1
    // takes argument 0 and marker 3 takes argument 1, and with a, b the result is "b of a".
    for (auto &entry : argumentOf)
        entry.second = index++;
    QString result;
    int last = 0;
    it = marker.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const auto found = argumentOf.find(m.captured(1).toInt());
        // A marker without an argument is left as it is: last does not move, so the next copy, or
        // the final one, takes the marker along with the text around it.
        if (found == argumentOf.end() || found->second >= arguments.size())
            continue;
        // Pieces are copied from the original text and inserted arguments are not searched again,
        // so a "%1" inside an argument is not replaced.
        result += text.mid(last, m.capturedStart() - last) + arguments[found->second];
        last = m.capturedEnd();
    }
    return result + text.mid(last);
}
