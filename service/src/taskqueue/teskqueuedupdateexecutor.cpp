#include "taskqueue/teskqueuedupdateexecutor.h"

#include "constants/constants.h"
#include "global/clock.h"
#include "global/global.h"
#include "logger/logger.h"
#include "state/vynmetadatainterface.h"
#include "taskqueue/install.h"
#include "taskqueue/teskupdatetask.h"

#include <QRegularExpression>

#include <limits>

namespace {

const QString kRootNs = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kSettingsNs = QLatin1String(vynconst::kNamespaceSettings);
const QString kLastBootUptime = QStringLiteral("LastBootUptime");
const QString kBootTimeFormat = QStringLiteral("yyyyMMddhhmmss");
const char kVynMarker[] = "!VYN!";
const int kResultLogLimit = 2048;

const int kPollMs = 30000;
const int kProgressPolls = 20;
const qint64 kWaitLimitMs = 3600000;
const qint64 kGoneGraceMs = 300000;
const int kBootMarginSeconds = 5;
const int kApplianceWaitMs = 30000;
const int kItemGone = 72;
const int kRebootRequiredMessage = 87;
const int kRebootNotHonoredMessage = 113;
const int kRebootPendingMode = 87;

const char *const kCommands[] = {"ApplyUpdate", "ResetServer", "ResetBmc", "HardPowerCycle", "Wait"};
const char *const kApplianceRequestors[] = {"NVL Mexar", "NVMexar", "Tesk Relaykit"};
const char *const kSuccessResults[] = {"Success",       "SuccessFeedback",  "SystemResetRequired",      "DeviceResetRequired",
                                       "AlreadyUpToDate", "ResetRequired", "FWFlashTPMOverrideEnabled"};

// A time that is missing or unreadable stands before every valid time; two such are equal.
const qint64 kEarliest = std::numeric_limits<qint64>::min();

bool equalsWord(const QString &text, const char *word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

QString textOf(const CHIntent &record, const char *name)
{
    bool ok = false;
    return record.getString(QLatin1String(name), ok);
}

int stateOf(const CHIntent &item)
{
    bool ok = false;
    const qlonglong state = item.getLongLong(QStringLiteral("state"), ok);
    return ok ? int(state) : CTESKUpdateTask::StateUnknown;
}

QStringList rolesOf(const CHIntent &record)
{
    bool ok = false;
    return record.getStringList(QStringLiteral("updatableby"), ok);
}

// An ISO 8601 date and time in the extended form, with an optional zone; without a zone it is local.
qint64 instantOf(const QString &text)
{
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?(Z|[+-]\\d{2}:\\d{2})?$"));
    if (!form.match(text).hasMatch())
        return kEarliest;
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    return time.isValid() ? time.toMSecsSinceEpoch() : kEarliest;
}

qint64 instantOf(const QDateTime &time)
{
    return time.isValid() ? time.toMSecsSinceEpoch() : kEarliest;
}

// The recorded boot time with its margin.
qint64 recordedBootInstant(const QString &recorded)
{
    const QDateTime time = QDateTime::fromString(recorded, kBootTimeFormat);
    return time.isValid() ? instantOf(time.addSecs(kBootMarginSeconds)) : kEarliest;
}

qint64 hostBootInstant(QDateTime &bootTime)
{
    return CGlobal::getLastBootTime(bootTime) ? instantOf(bootTime) : kEarliest;
}

bool isRecorded(const QString &recorded)
{
    return !recorded.isEmpty() && !equalsWord(recorded, "none");
}

int versionPart(const QStringList &parts, int index)
{
    bool ok = false;
    const int value = index < parts.size() ? parts[index].toInt(&ok) : 0;
    return ok ? value : 0;
}

HSharedPtr resultOf(const QSharedPointer<CHIntent> &item)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Task Queue Item Contents : [%1]").arg(item->toJsonText()));
    bool ok = false;
    return item->getHIntent(QStringLiteral("result"), ok);
}

HSharedPtr messageIdObject(const QString &messageId)
{
    const HSharedPtr result = HSharedPtr::create();
    result->setString(QLatin1String(vynconst::kKeyMessageId), messageId);
    return result;
}

void writeAudit(const QString &text)
{
    if (CLogger *logger = globalLogger())
        logger->writeAuditRecord(text, 0, QString(), false, 3, 1);
}

// The self-update's return code as the deploy finish reads it: 1, or none handed on, is success.
bool isSelfUpdateSuccess(const QString &returnCodeText)
{
    const QString code = returnCodeText.trimmed();
    bool ok = false;
    return code.isEmpty() || (code.toInt(&ok) == 1 && ok);
}

} // namespace

CTESKQueuedUpdateExecutor::CTESKQueuedUpdateExecutor(bool runningAsService, bool silent,
                                                     CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter,
                                                     const QSharedPointer<CCommandExecutor> &clearStagingStep,
                                                     const QSharedPointer<CCommandExecutor> &rebootStep,
                                                     const QSharedPointer<CSecurityUtilityLinux> &securityUtility,
                                                     bool rebootAllowed, bool bootEnvironment,
                                                     const QString &returnCodeText)
    : CStandInCommandExecutor(runningAsService, silent, metadataInterface)
    , m_zepadapter(adapter)
    , m_clearstagingexecutor(clearStagingStep)
    , m_rebootexecutor(rebootStep)
    , m_updatetask(std::make_unique<CTESKUpdateTask>(adapter))
    , m_rebootallowed(rebootAllowed)
    , m_bootenvironment(bootEnvironment)
    , m_returncodetext(returnCodeText)
    , m_install(std::make_unique<CInstall>())
    , m_payload(QSharedPointer<CHIntent>::create())
    , m_securityutility(securityUtility)
{
}

CTESKQueuedUpdateExecutor::~CTESKQueuedUpdateExecutor() = default;

// ---- item rules ----

int CTESKQueuedUpdateExecutor::parseTaskCommand(const QString &command)
{
    for (int code = ApplyUpdate; code < OtherCommand; ++code)
        if (equalsWord(command, kCommands[code]))
            return code;
    return OtherCommand;
}

int CTESKQueuedUpdateExecutor::checkSchedule(const QSharedPointer<CHIntent> &item)
{
    const qint64 now = instantOf(m_metadataInterface->getControllerDateTime());
    const QString startAfter = textOf(*item, "StartAfter");
    const QString expireText = textOf(*item, "Expire");
    const bool expired = !expireText.isEmpty() && instantOf(expireText) < now;
    if (!startAfter.isEmpty() && now < instantOf(startAfter))
        return expired ? ScheduleExpired : ScheduleNotDue;
    return expired ? ScheduleExpired : ScheduleDue;
}

bool CTESKQueuedUpdateExecutor::isSelfUpdateItem(const QSharedPointer<CHIntent> &)
{
    return m_metadataInterface->getBool(kRootNs, QStringLiteral("IsSelfUpdate"));
}

bool CTESKQueuedUpdateExecutor::isUpdatableByAgent(const QSharedPointer<CHIntent> &record)
{
    if (!record)
        return false;
    for (const QString &role : rolesOf(*record))
        if (equalsWord(role, "RuntimeAgent") || equalsWord(role, "KOL/VYN"))
            return true;
    return false;
}

bool CTESKQueuedUpdateExecutor::isUpdatableByUefi(const QSharedPointer<CHIntent> &record)
{
    if (!record)
        return false;
    const QStringList roles = rolesOf(*record);
    return roles.size() == 1 && equalsWord(roles.first(), "Uefi");
}

bool CTESKQueuedUpdateExecutor::isUpgradeAllowed(const QString &available, const QString &installed)
{
    const QStringList offered = available.split(QLatin1Char('.'));
    const QStringList present = installed.split(QLatin1Char('.'));
    for (int i = 0; i < 3; ++i) {
        const int a = versionPart(offered, i);
        const int b = versionPart(present, i);
        if (a != b)
            return a > b;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Upgrade is not allowed if Component versions are same and only build no is different"));
    CGlobal::resetNewerBuildCheck();
    return false;
}

void CTESKQueuedUpdateExecutor::stateForResult(int result, QString &state)
{
    state = QLatin1String(result == kItemException ? "Exception" : "Complete");
}

QString CTESKQueuedUpdateExecutor::truncateResultLog(const QString &log)
{
    QByteArray text = log.toLatin1();
    if (text.size() > kResultLogLimit)
        text = text.right(kResultLogLimit);
    const int zero = text.indexOf('\0');
    if (zero >= 0)
        text.truncate(zero);
    return QString::fromLatin1(text);
}

// ---- result payloads ----

int CTESKQueuedUpdateExecutor::buildItemResultPayload(const QSharedPointer<CHIntent> &item)
{
    m_payload->clear();
    const bool success = isSelfUpdateSuccess(m_returncodetext);
    const QString log = CInstall::readComponentLog(0, false);
    m_payload->setString(QStringLiteral("State"), QLatin1String(success ? "Complete" : "Exception"));
    m_payload->setString(QStringLiteral("ResultLog"), truncateResultLog(log));
    m_payload->setHIntent(QStringLiteral("Result"), messageIdObject(QLatin1String(success ? "Success" : "UpdateFailed")));
    m_metadataInterface->setBool(kRootNs, QStringLiteral("IsSelfUpdate"), false);
    m_metadataInterface->setInteger(kRootNs, QStringLiteral("NVKOLPID"), 0);
    const QString fileName = item ? textOf(*item, "Filename") : QString();
    if (CInstall::writeComponentLog(fileName, log) == 1)
        VYN_LOG(CLogger::Warn, QStringLiteral("Writing compont log failed for component %1").arg(fileName));
    m_rebootallowed = m_metadataInterface->getBool(kSettingsNs, QStringLiteral("RebootAllowed"));
    return 0;
}

int CTESKQueuedUpdateExecutor::buildItemExceptionPayload(const QSharedPointer<CHIntent> &item)
{
    m_payload->clear();
    const QString resultLog = item ? textOf(*item, "resultlog").trimmed() : QString();
    if (!resultLog.startsWith(QLatin1String(kVynMarker), Qt::CaseInsensitive))
        return 1;
    m_payload->setString(QStringLiteral("State"), QStringLiteral("Exception"));
    m_payload->setHIntent(QStringLiteral("Result"), messageIdObject(QStringLiteral("UpdateFailed")));
    return kItemException;
}

bool CTESKQueuedUpdateExecutor::readItemResult(const QSharedPointer<CHIntent> &item)
{
    const HSharedPtr result = item ? resultOf(item) : HSharedPtr();
    return result && textOf(*result, vynconst::kKeyMessageId).contains(QLatin1String("SystemResetRequired"), Qt::CaseInsensitive);
}

bool CTESKQueuedUpdateExecutor::isItemResultFailed(const QSharedPointer<CHIntent> &item)
{
    const HSharedPtr result = item ? resultOf(item) : HSharedPtr();
    if (!result)
        return false;
    const QString messageId = textOf(*result, vynconst::kKeyMessageId);
    for (const char *success : kSuccessResults)
        if (messageId.contains(QLatin1String(success), Qt::CaseInsensitive))
            return false;
    return true;
}

// ---- controller-deployed items ----

int CTESKQueuedUpdateExecutor::waitForControllerItem(const QString &link)
{
    const QDateTime start = CClock::instance().now();
    qint64 limit = kWaitLimitMs;
    bool grace = false;
    int lastState = CTESKUpdateTask::StateUnknown;
    QString fileName;
    QSharedPointer<CHIntent> lastRead;
    for (int polls = 1;; ) {
        QSharedPointer<CHIntent> item;
        const int result = m_updatetask->readTaskItem(link, item);
        if (result == 0) {
            lastRead = item;
            lastState = stateOf(*item);
            fileName = textOf(*item, "Filename");
            limit = kWaitLimitMs;
        } else if (result == kItemGone && !grace) {
            limit = start.msecsTo(CClock::instance().now()) + kGoneGraceMs;
            grace = true;
        }
        if (lastState >= CTESKUpdateTask::StateComplete && lastState <= CTESKUpdateTask::StateException) {
            finishControllerItem(lastRead, lastState);
            return 0;
        }
        CGlobal::sleepMilliseconds(kPollMs);
        if (++polls % kProgressPolls == 0)
            displayAndLog(QStringLiteral("Waited for the Tesk task queue for %1 minutes").arg(polls * (kPollMs / 1000) / 60),
                          true, true, KindInfo);
        if (start.msecsTo(CClock::instance().now()) <= limit)
            continue;
        if (result == kItemGone)
            displayAndLog(QStringLiteral("GET command for %1 failed with return code 404, Task queue URI might have deleted. "
                                         "Please retry the operation to update other pending task queue items.")
                              .arg(link),
                          true, true, KindError);
        else
            displayAndLog(QStringLiteral("Component %1 not completed within one hour timeout period").arg(fileName), true,
                          true, KindError);
        return 1;
    }
}

// An "Expired" or "Exception" item is a failure whatever its result says.
void CTESKQueuedUpdateExecutor::finishControllerItem(const QSharedPointer<CHIntent> &item, int state)
{
    displayAndLog(QStringLiteral("Component [%1] deployment completed").arg(textOf(*item, "Filename")), true, true,
                  KindError);
    if (m_failureseen)
        return;
    if (state != CTESKUpdateTask::StateComplete)
        m_failureseen = true;
    VYN_LOG(CLogger::Info,
            QStringLiteral("Non type D Component state is %1.").arg(CTESKUpdateTask::taskStateToString(state)));
    if (m_failureseen)
        m_rebootneeded = false;
    else if (!m_rebootneeded)
        m_rebootneeded = readItemResult(item);
}

// ---- reset-server requests ----

void CTESKQueuedUpdateExecutor::recordBootTime(const QDateTime &bootTime, bool read)
{
    m_metadataInterface->setString(kRootNs, kLastBootUptime, read ? bootTime.toString(kBootTimeFormat) : QString());
}

int CTESKQueuedUpdateExecutor::processResetServerRequest(bool overrideSettings)
{
    QDateTime bootTime;
    const bool read = CGlobal::getLastBootTime(bootTime) && bootTime.isValid();
    recordBootTime(bootTime, read);
    if (!read) {
        displayAndLog(QStringLiteral("Reset server request is not processed by VYN as server uptime is empty or cannot be read"),
                      true, true, KindInfo);
        return 1;
    }
    const QString messageId = QStringLiteral("MessageID");
    if (!overrideSettings && !m_rebootallowed) {
        m_messagecode = kRebootRequiredMessage;
        m_metadataInterface->setString(kSettingsNs, messageId, CGlobal::messageName(kRebootRequiredMessage));
        const bool again = CGlobal::getLastBootTime(bootTime) && bootTime.isValid();
        recordBootTime(bootTime, again);
        displayAndLog(QStringLiteral("Reset server request is not processed by VYN"), true, true, KindInfo);
        displayAndLog(QStringLiteral("Set the vyn service mode to autodeployreboot using command vyn -set "
                                     "mode=autodeployreboot or issue vyn -deployreboot ondemand command"),
                      true, true, KindInfo);
        return 1;
    }
    const QString requestor = m_metadataInterface->getString(kRootNs, QStringLiteral("OperationRequestor"));
    bool appliance = false;
    for (const char *name : kApplianceRequestors)
        appliance = appliance || equalsWord(requestor, name);
    if (appliance) {
        if (checkApplianceRequest(requestor) != 0)
            return 1;
    } else {
        displayAndLog(QStringLiteral("Processing reset server request"), true, true, KindInfo);
        m_messagecode = kRebootRequiredMessage;
        m_metadataInterface->setString(kSettingsNs, messageId, CGlobal::messageName(kRebootRequiredMessage));
    }
    if (!m_rebootexecutor)
        return 1;
    if (overrideSettings)
        m_rebootexecutor->setOverrideFlag(true);
    return m_rebootexecutor->execute();
}

int CTESKQueuedUpdateExecutor::checkApplianceRequest(const QString &requestor)
{
    const QString requestStatus = QStringLiteral("RequestStatus");
    QString state = m_metadataInterface->getString(kSettingsNs, requestStatus);
    if (!equalsWord(state, "InstalledPendingReboot")) {
        const QString waiting = QStringLiteral("Current state is %1, VYN will Wait for 30 seconds for the state to be "
                                               "moved to InstalledPendingReboot by Mexar.")
                                    .arg(state);
        displayAndLog(waiting, true, true, KindError);
        writeAudit(waiting);
        CGlobal::sleepMilliseconds(kApplianceWaitMs);
        m_metadataInterface->syncFromZEP(true, true, true, true);
        m_metadataInterface->syncMXToNVTools(true);
        state = m_metadataInterface->getString(kSettingsNs, requestStatus);
    }
    if (equalsWord(state, "InstalledPendingReboot")) {
        const QString going =
            QStringLiteral("Operation requestor is %1 and state is %2 continue processing reset server request")
                .arg(requestor, state);
        displayAndLog(going, true, true, KindInfo);
        writeAudit(going);
        return 0;
    }
    const QString refused =
        QStringLiteral("Operation requestor is %1 and state is %2, could not honor the reset server request").arg(requestor, state);
    displayAndLog(refused, true, true, KindInfo);
    displayAndLog(QStringLiteral("Manually reboot the server or set the vyn service mode to autodeployreboot using command "
                                 "vyn -set mode=autodeployreboot or issue vyn -deployreboot ondemand command once the "
                                 "state is changed to InstalledPendingReboot by Mexar"),
                  true, true, KindInfo);
    writeAudit(refused);
    QList<int> none;
    QList<QStringList> noArgs;
    setStateAndMessage(state, kRebootNotHonoredMessage, none, false, noArgs, QString());
    return 1;
}

// ---- reboot detection ----

bool CTESKQueuedUpdateExecutor::isRequestedRebootDone()
{
    const QString recorded = m_metadataInterface->getString(kRootNs, kLastBootUptime);
    if (!isRecorded(recorded)) {
        VYN_LOG(CLogger::Info, QStringLiteral("Last reboot time is not set, reboot is not yet performed"));
        return false;
    }
    QDateTime bootTime;
    if (!(recordedBootInstant(recorded) < hostBootInstant(bootTime)))
        return false;
    VYN_LOG(CLogger::Info, QStringLiteral("Requested reboot is already performed"));
    VYN_LOG(CLogger::Info, QStringLiteral("Recorded last boot time : %1").arg(recorded));
    VYN_LOG(CLogger::Info, QStringLiteral("Actual last boot time   : %1").arg(bootTime.toString(kBootTimeFormat)));
    return true;
}

bool CTESKQueuedUpdateExecutor::isRebootDetected()
{
    const QString recorded = m_metadataInterface->getString(kRootNs, kLastBootUptime);
    const int mode = m_metadataInterface->checkUpdateMode();
    VYN_LOG(CLogger::Info, QStringLiteral("Mode of update is detected as %1.").arg(mode));
    if (mode != kRebootPendingMode)
        return isRebootDetectedInQueue();
    // Without a recorded boot time the reboot is still to come.
    if (!isRecorded(recorded))
        return true;
    QDateTime bootTime;
    if (recordedBootInstant(recorded) < hostBootInstant(bootTime)) {
        displayAndLog(QStringLiteral("Reboot detected. Use -verify command to move the state to activated"), true, true,
                      KindInfo, 7);
        return false;
    }
    return true;
}

// A pending firmware item first in the queue, or after a completed item, waits for the reboot.
bool CTESKQueuedUpdateExecutor::isRebootDetectedInQueue()
{
    const HIntentList members =
        m_metadataInterface->getHIntentList(QLatin1String(vynconst::kNamespaceUpdateTaskQueue), QStringLiteral("Members"));
    int previous = CTESKUpdateTask::StateUnknown;
    for (int i = 0; i < members.size(); ++i) {
        QSharedPointer<CHIntent> item;
        if (!members[i] || m_updatetask->readTaskItem(textOf(*members[i], "@odata.id"), item) != 0)
            continue;
        const int state = stateOf(*item);
        const bool firstOrAfterComplete = i == 0 || previous == CTESKUpdateTask::StateComplete;
        if (isUpdatableByUefi(item) && state == CTESKUpdateTask::StatePending && firstOrAfterComplete)
            return true;
        previous = state;
    }
    displayAndLog(QStringLiteral("Current deploy status is %1. Activation cannot be performed.")
                      .arg(m_metadataInterface->getString(kSettingsNs, QStringLiteral("RequestStatus"))),
                  true, true, KindInfo);
    return false;
}
