/*
 * Works through the controller's update task queue in the queue's order. execute() checks the
 * gate, prepares the staging directory, reads the members and hands them to walkQueue();
 * walkItem() reads each item again and picks a handler by its state and by who may update it. The
 * handlers put the outcome in m_payload, which is patched back to the controller, and return a
 * Step that says whether the walk goes on. m_rebootneeded and m_failureseen carry over from item
 * to item, and endWalk() turns them into the final message and, where due, a reset request. The
 * boot time stored as LastBootUptime before such a request lets a later run see that the reboot
 * has happened.
 */
#include "taskqueue/teskqueuedupdateexecutor.h"

#include "constants/constants.h"
#include "global/clock.h"
#include "global/global.h"
#include "logger/logger.h"
#include "state/vynmetadatainterface.h"
#include "taskqueue/install.h"
#include "taskqueue/teskupdatetask.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QRegularExpression>

#include <limits>

namespace {

const QString kRootNs = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kSettingsNs = QLatin1String(vynconst::kNamespaceSettings);
const QString kLastBootUptime = QStringLiteral("LastBootUptime");
const QString kBootTimeFormat = QStringLiteral("yyyyMMddhhmmss");
// Written as the ResultLog of an item this program takes on. A later run knows by it that an item
// left "InProgress" was claimed here.
const char kVynMarker[] = "!VYN!";
const int kResultLogLimit = 2048;

const int kPollMs = 30000;
// Progress is shown at every 20th count of 30 seconds, which is every ten minutes.
const int kProgressPolls = 20;
const qint64 kWaitLimitMs = 3600000;
// How long an item that has vanished may stay away before the wait for it ends: five minutes.
const qint64 kGoneGraceMs = 300000;
const int kBootMarginSeconds = 5;
const int kApplianceWaitMs = 30000;
// The result of readTaskItem() that is shown to the user as return code 404.
const int kItemGone = 72;
const int kRebootRequiredMessage = 87;
const int kRebootNotHonoredMessage = 113;
// An update mode, compared with checkUpdateMode(). It only shares its number with the message
// kRebootRequiredMessage; the two are not interchangeable.
const int kRebootPendingMode = 87;

const int kGateRefused = 15;
const int kUpdateManagerRunning = 50;
const int kInProgressMessage = 88;
const int kCompletedMessage = 89;
const int kOnDemandModeMessage = 106;
const int kAutoModeMessage = 107;
// The one result of the reboot step that counts as an accepted reboot; 0 does not.
const int kRebootAccepted = 34;
const qint64 kDefaultTimeoutMs = 3600000;
const char kAdministrator[] = "OS Administrator";
const char kServiceProfile[] = "Windows\\System32\\config\\systemprofile\\AppData\\Local\\vyn";

// The position in this table is the command code that parseTaskCommand() returns, so the order has
// to stay that of the enumeration from ApplyUpdate up to OtherCommand.
const char *const kCommands[] = {"ApplyUpdate", "ResetServer", "ResetBmc", "HardPowerCycle", "Wait"};
const char *const kApplianceRequestors[] = {"NVL Mexar", "NVMexar", "Tesk Relaykit"};
// These are searched for inside an identifier, without regard to case, so longer identifiers match
// too: "ResetRequired" is also found in "SystemResetRequired". A new entry must not be part of a
// failure's identifier.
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

// A state that cannot be read becomes StateUnknown, which walkItem() handles as a failure and not
// as "Pending".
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
    // fromString() alone would also take shorter forms such as the bare date "2024-05-01". The
    // pattern demands the full date and time, so such a text counts as unreadable and gives
    // kEarliest.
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
    // The margin keeps a boot time that reads a few seconds later for the same boot from passing
    // as a new one. A recorded 20240501100000 stands for 10:00:05, so a host boot time of 10:00:03
    // is still the old boot.
    const QDateTime time = QDateTime::fromString(recorded, kBootTimeFormat);
    return time.isValid() ? instantOf(time.addSecs(kBootMarginSeconds)) : kEarliest;
}

qint64 hostBootInstant(QDateTime &bootTime)
{
    // A failed read gives kEarliest. Callers ask whether the recorded time is less than this one,
    // and nothing is less than kEarliest, so an unreadable host boot time never passes as a
    // reboot.
    return CGlobal::getLastBootTime(bootTime) ? instantOf(bootTime) : kEarliest;
}

// Has to be asked before the boot times are compared where "nothing recorded" means no reboot:
// "None" does not parse, would stand as kEarliest and so make any readable boot time look like a
// new boot.
bool isRecorded(const QString &recorded)
{
    return !recorded.isEmpty() && !equalsWord(recorded, "none");
}

// A missing part and one that is not a number both count as 0, and leading zeros do not matter:
// the parts of "2024.01" read as 2024, 1 and 0.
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

QString flag(bool value)
{
    return QLatin1String(value ? "TRUE" : "FALSE");
}

// The item's time-out in milliseconds: its minutes when above 0, else an hour; at most the largest int.
int executionTimeoutOf(const CHIntent &item)
{
    bool ok = false;
    const qlonglong minutes = item.getLongLong(QStringLiteral("executiontimeoutminutes"), ok);
    if (!ok || minutes <= 0)
        return int(kDefaultTimeoutMs);
    const qlonglong limit = std::numeric_limits<int>::max();
    // The division comes first, so the product cannot overflow. The limit is 35791 minutes, which
    // gives 2147460000; from 35792 on the largest int is used.
    return minutes > limit / 60000 ? int(limit) : int(minutes * 60000);
}

// Seconds of a decimal text; a text that is not a number, or not above 0, is none.
qlonglong waitSecondsOf(const QString &text)
{
    // " 45 " gives 45; an empty text, "-5" and "1.5" give 0, which runWaitItem() takes as no wait.
    bool ok = false;
    const qlonglong seconds = text.trimmed().toLongLong(&ok, 10);
    return ok && seconds > 0 ? seconds : 0;
}

const char kOwnPackage[] = "Klar Update Tools";
const char kInstalledVersion[] = "2024.01.00";

bool isOwnPackage(const CHIntent &component)
{
    // simplified() turns each run of white space into one blank, so a name with doubled blanks
    // still matches. The words may stand anywhere in the name.
    return textOf(component, "name").simplified().contains(QLatin1String(kOwnPackage), Qt::CaseInsensitive);
}

// A relative path of plain names below directory, through no link on the way.
bool isInsideDirectory(const QString &directory, const QString &relative)
{
    // A leading "/" would make the path absolute, and a zero character would cut the name short
    // wherever it is handed on as a C string.
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')) || relative.contains(QLatin1Char('\\'))
        || relative.contains(QChar(0)))
        return false;
    const QStringList parts = relative.split(QLatin1Char('/'));
    QString path = directory;
    for (int i = 0; i < parts.size(); ++i) {
        if (!CGlobal::isPlainFileName(parts[i]))
            return false;
        path += QLatin1Char('/') + parts[i];
        // Only the folders on the way are tested for links, since a linked folder would lead the
        // write elsewhere. The last part may be a link: writeComponentConfiguration() removes it
        // before it opens the file.
        if (i + 1 < parts.size() && QFileInfo(path).isSymLink())
            return false;
    }
    return true;
}

QString placementRefusal(const QString &fileName)
{
    return QStringLiteral("Component configuration file name %1 is not a relative path inside the staging directory")
        .arg(fileName);
}

// Not one of the identifiers of a successful or harmless outcome.
bool isFailureIdentifier(const QString &messageId)
{
    // An identifier that contains none of the known words is a failure, and so is an empty one. A
    // new harmless identifier has to be added to the table, or its items end as "Exception".
    for (const char *success : kSuccessResults)
        if (messageId.contains(QLatin1String(success), Qt::CaseInsensitive))
            return false;
    return true;
}

bool isClaimedByAgent(const CHIntent &item)
{
    // The marker has to begin the log, leading white space aside; a log that merely mentions it
    // further on was not written as a claim.
    return textOf(item, "resultlog").trimmed().startsWith(QLatin1String(kVynMarker), Qt::CaseInsensitive);
}

// The self-update's return code as the deploy finish reads it: 1, or none handed on, is success.
bool isSelfUpdateSuccess(const QString &returnCodeText)
{
    const QString code = returnCodeText.trimmed();
    bool ok = false;
    // An empty text and " 1 " are success; "0", "2" and "1x" are not. toInt() stands left of the
    // && so that ok is set before it is read.
    return code.isEmpty() || (code.toInt(&ok) == 1 && ok);
}

} // namespace

// The metadata interface is used without a null check, and so is the step that clears the staging
// directory once that directory exists. The reboot step may be null; a reset request is then
// refused.
CTESKQueuedUpdateExecutor::CTESKQueuedUpdateExecutor(bool runningAsService, bool silent,
                                                     CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter,
                                                     const QSharedPointer<CCommandExecutor> &clearStagingStep,
                                                     const QSharedPointer<CCommandExecutor> &rebootStep,
                                                     const QSharedPointer<CSecurityUtilityLinux> &securityUtility,
                                                     bool rebootAllowed, bool bootEnvironment,
                                                     const QString &returnCodeText)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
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

// ---- gate and preparation ----

bool CTESKQueuedUpdateExecutor::isCommandAllowed()
{
    // Three gates in turn: the mode has to fit the environment, no update manager may be running,
    // and the request has to be the administrator's or in one of four states. A refusal tells its
    // cause before it returns false. The mini image counts only when the variable reads as the
    // number 1; an unset variable or "yes" does not.
    bool ok = false;
    const bool miniImage = qEnvironmentVariable("MINISOSOLVANE").toInt(&ok) == 1 && ok;
    if (miniImage)
        VYN_LOG(CLogger::Info, QStringLiteral("MINISOSOLVANE flag is enabled\n"));
    const bool offlineMode =
        m_metadataInterface->getString(kSettingsNs, QStringLiteral("OperationMode")) == QLatin1String("Offline");
    // A boot environment needs the mode "Offline", a running host must not have it, and the mini
    // image passes with either.
    if (miniImage || m_bootenvironment) {
        if (!offlineMode && !miniImage) {
            displayAndLog(QStringLiteral("Deploy Command, Mode is recognised as Online but Environment is Offline. "
                                         "Command will not proceed"),
                          true, true, KindError);
            return false;
        }
    } else if (offlineMode) {
        displayAndLog(QStringLiteral("Deploy Command, Mode is recognised as Offline, but the Environment is Online. "
                                     "Command will not proceed"),
                      true, true, KindError);
        return false;
    }
    if (CGlobal::isUpdateManagerServiceRunning()) {
        displayAndLog(QStringLiteral("An instance of KOL is already running. Deployment not allowed"), true, true,
                      KindInfo);
        return false;
    }
    const QString requestor = m_metadataInterface->getString(kRootNs, QStringLiteral("OperationRequestor"));
    const QString state = m_metadataInterface->getString(kSettingsNs, QStringLiteral("RequestStatus"));
    if (equalsWord(requestor, kAdministrator))
        return true;
    for (const char *allowed : {"Staged", "Installing", "InstalledPendingReboot", "Scheduled"})
        if (equalsWord(state, allowed))
            return true;
    displayAndLog(QStringLiteral("Operation Requestor is %1 and Request state is %2, not starting deployment until "
                                 "staged or installing or scheduled state is reached")
                      .arg(requestor, state),
                  true, true, KindInfo);
    return false;
}

int CTESKQueuedUpdateExecutor::execute()
{
    if (!isCommandAllowed()) {
        // The gate only answers false, so the service is asked about once more to choose the code:
        // 15 when it is not running, 50 when it is, or 1 when the message identifier could not be
        // set.
        if (!CGlobal::isUpdateManagerServiceRunning())
            return kGateRefused;
        return setAdditionalMessageIds({kUpdateManagerRunning}) == 0 ? kUpdateManagerRunning : 1;
    }
    const int prepared = prepareStagingDirectory();
    if (prepared != 0)
        return prepared;
    HIntentList members;
    const int read = m_updatetask->readQueueMembers(members);
    // An unreadable queue is not an empty one.
    if (read != 0) {
        displayAndLog(QStringLiteral("Reading the Tesk task queue failed with return code %1").arg(read), true, true,
                      KindError);
        return read;
    }
    // An empty queue returns before the walk, so endWalk() does not run: no final message is
    // written and no reboot is asked for.
    if (members.isEmpty())
        return 0;
    const QString count = QStringLiteral("Number of entries in the task queue is %1").arg(members.size());
    VYN_LOG(CLogger::Info, count);
    writeAudit(count);
    return walkQueue(members);
}

int CTESKQueuedUpdateExecutor::prepareStagingDirectory()
{
    const int mode = m_metadataInterface->getUpdateMode();
    m_stagingdirectory = m_metadataInterface->getString(kRootNs, QStringLiteral("StagingDirectory"));
    // In these two modes the recorded boot time is dropped. isRequestedRebootDone() then answers
    // no until a reset request records a new one, so a reboot from an earlier update cannot stand
    // for one this update needs.
    if (mode == 86 || mode == 88)
        m_metadataInterface->setString(kRootNs, kLastBootUptime, QStringLiteral("None"));
    reportServiceProfile();
    const QString staging = CGlobal::hostPath(m_stagingdirectory);
    // A directory that has just been created holds nothing to clear, so the clearing step is left
    // out. The result of makePath() does not matter here: downloadItemComponent() looks for the
    // directory again before each download.
    if (!QDir(staging).exists()) {
        CGlobal::makePath(QDir(), staging);
        return 0;
    }
    // Any result but 0 is returned and ends execute() before the queue is read.
    const int cleared = m_clearstagingexecutor->execute();
    if (cleared != 0)
        VYN_LOG(CLogger::Info, QStringLiteral("Clearing Staging directory failed"));
    return cleared;
}

// There is no such profile on this host; the two lines only tell where the directory lies.
void CTESKQueuedUpdateExecutor::reportServiceProfile()
{
    if (!m_stagingdirectory.contains(QLatin1String(kServiceProfile), Qt::CaseInsensitive))
        return;
    VYN_LOG(CLogger::Info, QStringLiteral("Current Staging directory is %1, installation might fail for some components.")
                               .arg(m_stagingdirectory));
    CGlobal::initTempDirectory();
    VYN_LOG(CLogger::Info, QStringLiteral("Changing the Staging directory to %1.").arg(m_stagingdirectory));
}

// ---- the walk ----

int CTESKQueuedUpdateExecutor::walkQueue(const HIntentList &members)
{
    // The Step of an item steers the loop: StepStop ends it at once, StepQuiet goes on without the
    // two log lines, StepLast logs them and then ends it. endWalk() follows in each case, so the
    // final message is written even when the first item stops the walk.
    CWalk walk;
    for (const QSharedPointer<CHIntent> &member : members) {
        const Step step = walkItem(member, walk);
        if (step == StepStop)
            break;
        if (step == StepQuiet)
            continue;
        VYN_LOG(CLogger::Info, QStringLiteral("Cumulative Reboot  : %1").arg(flag(m_rebootneeded)));
        VYN_LOG(CLogger::Info, QStringLiteral("Cumulative Failure : %1").arg(flag(m_failureseen)));
        if (step == StepLast)
            break;
    }
    endWalk(walk);
    // The result of the last item that set one. A completed item sets none, so it does not hide
    // the result of the item before it.
    return walk.result;
}

CTESKQueuedUpdateExecutor::Step CTESKQueuedUpdateExecutor::walkItem(const QSharedPointer<CHIntent> &member,
                                                                     CWalk &walk)
{
    const QString link = member ? textOf(*member, "@odata.id") : QString();
    QSharedPointer<CHIntent> item;
    // Read at the item's own turn, not taken from the member list: handling the items before it
    // can take an hour or more, and the state may have changed meanwhile.
    const int read = m_updatetask->readTaskItem(link, item);
    // An empty item stands in when nothing was read. Its state is unknown and it names no role, so
    // the code below needs no null checks and ends in the default branch.
    if (!item)
        item = QSharedPointer<CHIntent>::create();
    if (read != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Querying %1 Failed with %2").arg(link).arg(read));
    VYN_LOG(CLogger::Info, QStringLiteral("Querying %1").arg(link));
    VYN_LOG(CLogger::Debug, QStringLiteral("Content : %1").arg(item->toJsonText()));
    const bool agent = isUpdatableByAgent(item);
    const int state = stateOf(*item);
    const int timeoutMs = executionTimeoutOf(*item);
    VYN_LOG(CLogger::Info, QStringLiteral("Component Execution Timeout is %1 seconds.").arg(timeoutMs / 1000));
    switch (state) {
    case CTESKUpdateTask::StatePending:
        return agent ? pendingAgentItem(link, item, timeoutMs, walk) : pendingControllerItem(link, item, walk);
    case CTESKUpdateTask::StateInProgress:
        return agent ? inProgressAgentItem(link, item, walk) : waitForItem(link, item, walk);
    case CTESKUpdateTask::StateComplete:
        completedItem(item, walk);
        return StepQuiet;
    case CTESKUpdateTask::StateExpired:
    case CTESKUpdateTask::StateException:
        // A failed item blocks the ones behind it, and a reboot that earlier items asked for is
        // dropped.
        m_failureseen = true;
        m_rebootneeded = false;
        VYN_LOG(CLogger::Info, QStringLiteral("Component state is %1 : further processing of the Tesk queue is skipped")
                                   .arg(CTESKUpdateTask::taskStateToString(state)));
        return StepStop;
    default:
        m_failureseen = true;
        m_rebootneeded = false;
        // An item that has vanished may come back, so it is waited for when there is a link to ask
        // with. m_failureseen is already true at this point, and the wait does not take it back.
        if (read == kItemGone && !link.isEmpty())
            return waitForItem(link, item, walk);
        VYN_LOG(CLogger::Info, QStringLiteral("Component state %1 is unknown : further processing of the Tesk queue is skipped")
                                   .arg(CTESKUpdateTask::taskStateToString(state)));
        return StepStop;
    }
}

CTESKQueuedUpdateExecutor::Step CTESKQueuedUpdateExecutor::pendingAgentItem(const QString &link,
                                                                             const QSharedPointer<CHIntent> &item,
                                                                             int timeoutMs, CWalk &walk)
{
    const int schedule = checkSchedule(item);
    // An expired item is reported to the controller as "Expired", with the marker as its log, and
    // the walk ends without running the command.
    if (schedule == ScheduleExpired) {
        m_rebootneeded = false;
        m_payload->clear();
        m_payload->setString(QStringLiteral("State"), QStringLiteral("Expired"));
        m_payload->setString(QStringLiteral("ResultLog"), QLatin1String(kVynMarker));
        displayAndLog(QStringLiteral("Component schedule expired for component %1, skip polling").arg(textOf(*item, "Filename")),
                      true, true, KindError);
        VYN_LOG(CLogger::Error, QStringLiteral("Component state to be set to %1").arg(QStringLiteral("Expired")));
        patchItem(link);
        return StepStop;
    }
    // An item that is not due stops the walk instead of being passed over, so later items cannot
    // overtake it. Nothing is patched, and the item stays "Pending" for a later run.
    if (schedule != ScheduleDue) {
        m_rebootneeded = false;
        VYN_LOG(CLogger::Info, QStringLiteral("Component state is %1 : updatable by agent but component schedule is not "
                                              "reached, skip polling")
                                   .arg(QStringLiteral("Pending")));
        return StepStop;
    }
    // Done before the first agent item of a walk only: a later one is reached only after
    // firstAgentItemDone was set at the end of this method.
    if (!walk.firstAgentItemDone) {
        m_metadataInterface->setString(kSettingsNs, QStringLiteral("InstallOrStageOccurredViaMode"),
                                       CGlobal::messageName(m_runningAsService ? kAutoModeMessage : kOnDemandModeMessage));
        if (equalsWord(m_metadataInterface->getString(kRootNs, QStringLiteral("OperationRequestor")), kAdministrator))
            m_metadataInterface->setString(kSettingsNs, QStringLiteral("MessageID"), CGlobal::messageName(kInProgressMessage));
    }
    // The item is claimed before any work begins. If the run is cut off, the next one finds it
    // "InProgress" with the marker and settles it in inProgressAgentItem(). If the controller does
    // not take the claim, the command is not run at all.
    m_payload->clear();
    m_payload->setString(QStringLiteral("State"), QStringLiteral("InProgress"));
    m_payload->setString(QStringLiteral("ResultLog"), QLatin1String(kVynMarker));
    VYN_LOG(CLogger::Info, QStringLiteral("Component state set to %2").arg(QStringLiteral("InProgress")));
    VYN_LOG(CLogger::Info, QStringLiteral("Querying %1").arg(link));
    VYN_LOG(CLogger::Info, QStringLiteral("Content : %1").arg(m_payload->toJsonText()));
    if (const int patched = patchItem(link))
        return stopOnUntakenPatch(patched, walk);
    const QString commandText = textOf(*item, "command");
    const int command = parseTaskCommand(commandText);
    VYN_LOG(CLogger::Info, QStringLiteral("Executing command %1").arg(commandText));
    // The command leaves its outcome in m_payload, and the patch below sends it. A member that the
    // command does not set keeps the value of the claim: after an accepted reset the ResultLog is
    // still the marker.
    walk.result = runAgentCommand(link, item, command, timeoutMs);
    const int patched = m_updatetask->patchTaskItem(link, m_payload);
    if (patched != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Updating task queue item failed with return code %1").arg(patched));
        VYN_LOG(CLogger::Info, QStringLiteral("Task URI : %1").arg(link));
        VYN_LOG(CLogger::Info, QStringLiteral("Pay Load : %1").arg(m_payload->toJsonText()));
        return stopOnUntakenPatch(patched, walk);
    }
    // Tested after the patch, so the controller has the "Exception" before the walk stops.
    if (walk.result == kItemException) {
        VYN_LOG(CLogger::Error, QStringLiteral("Component state is Exception, further processing of the Tesk queue is skipped"));
        m_failureseen = true;
        return StepStop;
    }
    walk.firstAgentItemDone = true;
    // A reset request ends the walk whether it was accepted or refused; the items behind it are
    // left to a later run.
    return command == ResetServer ? StepLast : StepNext;
}

int CTESKQueuedUpdateExecutor::runAgentCommand(const QString &link, const QSharedPointer<CHIntent> &item, int command,
                                               int timeoutMs)
{
    switch (command) {
    case ApplyUpdate:
        return installAgentItem(item, timeoutMs);
    case Wait:
        return runWaitItem(*item, timeoutMs);
    case ResetServer:
        return runResetServerItem(link);
    default:
        // "ResetBmc" and "HardPowerCycle" are known by name but end here too, like any unknown
        // command. The exception stops the walk, so the items behind them are not started.
        setPayload("Exception", "UpdateNotApplicable");
        displayAndLog(QStringLiteral("Command is %1 : command execution is not implemented").arg(textOf(*item, "command")),
                      true, true, KindError);
        return kItemException;
    }
}

// The wait is bounded by the item's time-out: a longer one is no wait the agent takes on.
int CTESKQueuedUpdateExecutor::runWaitItem(const CHIntent &item, int timeoutMs)
{
    const QString text = textOf(item, "waittimeseconds");
    const qlonglong seconds = waitSecondsOf(text);
    // Comparing in seconds also keeps the product below within an int. With the default time-out
    // of 3600000 ms the limit is 3600: "3600" waits an hour, "3601" is refused.
    const int limitSeconds = timeoutMs / 1000;
    if (seconds > limitSeconds)
        return refuseItem(vynconst::kResultBadParameter,
                          QStringLiteral("Wait time of %1 seconds is above the limit of %2 seconds")
                              .arg(text.trimmed())
                              .arg(limitSeconds));
    displayAndLog(QStringLiteral("Processing wait request, waiting for %1 number of seconds").arg(text), true, true,
                  KindInfo, 7);
    // One sleep within an int of milliseconds, which a stop signal ends.
    if (seconds > 0)
        CGlobal::sleepMilliseconds(int(seconds * 1000));
    // Reached without any sleep when the text holds no usable number; the item then counts as done
    // at once.
    setPayload("Complete", "Success");
    return 0;
}

// "Success" only when the reboot step took the request; anything else ends the item a failure.
int CTESKQueuedUpdateExecutor::runResetServerItem(const QString &link)
{
    displayAndLog(QStringLiteral("Processing Reset server request and overriding present VYN settings"), true, true,
                  KindInfo, 7);
    m_payload->setString(QStringLiteral("State"), QStringLiteral("Complete"));
    // Sent before the request, because the reboot may end this program before the patches that
    // follow. The result is added once the outcome is known.
    m_updatetask->patchTaskItem(link, m_payload);
    // With true the request goes ahead even where m_rebootallowed is false.
    const int result = processResetServerRequest(true);
    if (result == kRebootAccepted)
        m_payload->setHIntent(QStringLiteral("Result"), messageIdObject(QLatin1String(vynconst::kResultSuccess)));
    else
        refuseItem(vynconst::kResultUpdateFailed, m_resetrefusal);
    m_updatetask->patchTaskItem(link, m_payload);
    return result;
}

int CTESKQueuedUpdateExecutor::installAgentItem(const QSharedPointer<CHIntent> &item, int timeoutMs)
{
    bool ok = false;
    // The checks, the download and the deployment follow one another, and each refusal leaves a
    // filled payload and returns. The component is an object of its own inside the item, and the
    // values read from here on are the component's.
    const HSharedPtr component = item->getHIntent(QStringLiteral("component"), ok);
    if (!component) {
        VYN_LOG(CLogger::Error, QStringLiteral("%1 entry is NULL").arg(QStringLiteral("component")));
        return refuseItem("UpdateBadParameter");
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Component Content  : %1").arg(component->toJsonText()));
    // The item and its component each carry a role list, and both have to name the agent.
    // walkItem() has only looked at the item's.
    if (!isUpdatableByAgent(component)) {
        VYN_LOG(CLogger::Info, QStringLiteral("Component state is set to %1, Component not to be updated by Agent")
                                   .arg(QStringLiteral("Exception")));
        return refuseItem("UpdateBadParameter");
    }
    const QString fileName = textOf(*component, "filename");
    const QString parametersText = textOf(*component, "executionparameters");
    // The name is the controller's: it and the folder it unpacks into become paths below the staging directory.
    if (!CInstall::isUnpackableName(fileName)) {
        displayAndLog(QStringLiteral("Component file name %1 is not a plain file name").arg(fileName), true, true,
                      KindError);
        return refuseItem("UpdateBadParameter");
    }
    // The refusal is already in m_payload when this fails; the caller only has to stop.
    if (downloadItemComponent(fileName) != 0)
        return kItemException;
    // The test minds case and finds ".zip" anywhere in the name.
    if (!fileName.contains(QLatin1String(".zip"))) {
        displayAndLog(QStringLiteral("The component is not a VMWARE component : %1").arg(fileName), true, true, KindError);
        writeAudit(QStringLiteral("%1 does not apply to VMWARE").arg(fileName));
        return refuseItem("UpdateInvalidOS");
    }
    int upToDate = 0;
    const bool selfUpdate = isSelfUpdateAccepted(*component, fileName, upToDate);
    // 0 means that the agent's own package is not newer: the payload already says "Complete", and
    // there is nothing to deploy. With 1 the deployment goes on, for other packages as well.
    if (upToDate == 0)
        return 0;
    QStringList parameters;
    if (parametersText.isEmpty()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Execution Parameters is empty"));
    } else {
        VYN_LOG(CLogger::Info, QStringLiteral("Execution Parameters is [%1]").arg(parametersText));
        // Quotes have no meaning here, so a single parameter cannot contain a blank.
        parameters = parametersText.split(QLatin1Char(' '));
    }
    bool sizeRead = false;
    const qlonglong size = component->getLongLong(QStringLiteral("sizebytes"), sizeRead);
    VYN_LOG(CLogger::Info, QStringLiteral("component size is [%1]").arg(size));
    if (prepareConfiguration(*component) != 0) {
        // The flag was set when the self-update was accepted. It has to go when the deployment
        // does not start, or a later run would take the item for a running self-update.
        if (selfUpdate)
            clearSelfUpdate();
        return kItemException;
    }
    displayAndLog(QStringLiteral("Deploying component (%1) with parameters (%2)").arg(fileName, parameters.join(QLatin1Char(' '))),
                  true, true, KindInfo, 7);
    QString log;
    QString messageId;
    const int outcome =
        m_install->deployComponent(CGlobal::hostPath(m_stagingdirectory), fileName, parameters, selfUpdate, log, messageId,
                                   timeoutMs, size);
    return finishInstall(fileName, textOf(*component, "name").simplified(), outcome, log, messageId);
}

int CTESKQueuedUpdateExecutor::refuseItem(const char *messageId, const QString &cause)
{
    displayAndLog(cause, true, true, KindError);
    // Stored before the call below, which sets the state and the result but leaves the log alone.
    m_payload->setString(QStringLiteral("ResultLog"), truncateResultLog(cause));
    return refuseItem(messageId);
}

// Fills m_payload and sends nothing; the patch is the caller's. The ResultLog stays as it is, so
// the marker of the claim remains unless a cause was stored first. The fixed return value lets a
// caller refuse and return in one statement.
int CTESKQueuedUpdateExecutor::refuseItem(const char *messageId)
{
    m_payload->setString(QStringLiteral("State"), QStringLiteral("Exception"));
    m_payload->setHIntent(QStringLiteral("Result"), messageIdObject(QLatin1String(messageId)));
    m_failureseen = true;
    return kItemException;
}

int CTESKQueuedUpdateExecutor::downloadItemComponent(const QString &fileName)
{
    displayAndLog(QStringLiteral("Downloading component %1 to staging directory").arg(fileName), true, true, KindInfo, 7);
    const QString target = QDir(m_stagingdirectory).filePath(fileName);
    // The checks on disk use the path mapped by hostPath(), while downloadComponent() is given the
    // path as the metadata holds it.
    const QString hostTarget = CGlobal::hostPath(target);
    bool downloaded = false;
    // A missing directory leaves downloaded false and so ends in the same refusal as a failed
    // transfer.
    if (!QDir(CGlobal::hostPath(m_stagingdirectory)).exists())
        displayAndLog(QStringLiteral("Component %1 could not be downloaded as staging directory %2 does not exist.")
                          .arg(fileName, m_stagingdirectory),
                      true, true, KindInfo, 7);
    else
        downloaded = m_updatetask->downloadComponent(fileName, target) == 0;
    if (downloaded) {
        displayAndLog(QStringLiteral("Downloading component %1 to staging directory successful").arg(fileName), true,
                      true, KindInfo);
        return 0;
    }
    displayAndLog(QStringLiteral("Downloading component %1 to staging directory failed").arg(fileName), true, true,
                  KindError);
    VYN_LOG(CLogger::Info, QStringLiteral("Component state is set to %1, Component download failed").arg(QStringLiteral("Exception")));
    // A partial file must not stay behind under the component's name. If it cannot be removed this
    // is only logged, and the item is refused all the same.
    if (QFileInfo::exists(hostTarget) && !QFile::remove(hostTarget))
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to delete partially downloaded file %1").arg(target));
    return refuseItem("UpdateRepositoryUnavailable");
}

bool CTESKQueuedUpdateExecutor::isSelfUpdateAccepted(const CHIntent &component, const QString &fileName, int &result)
{
    // The return value says whether this is a self-update to carry out, and result says whether to
    // go on at all. Another vendor's or product's package gives false with 1; the agent's own
    // package that is not newer gives false with 0.
    result = 1;
    if (!isOwnPackage(component))
        return false;
    VYN_LOG(CLogger::Info, QStringLiteral("Self Update is detected"));
    const QString available = textOf(component, "version").simplified();
    VYN_LOG(CLogger::Info, QStringLiteral("Available version is %1 and Installed version is %2.")
                               .arg(available, QLatin1String(kInstalledVersion)));
    if (isUpgradeAllowed(available, QLatin1String(kInstalledVersion))) {
        // Stored before the deployment starts, so that a later run can recognise the item it finds
        // "InProgress" as the agent's own update.
        m_metadataInterface->setBool(kRootNs, QStringLiteral("IsSelfUpdate"), true);
        return true;
    }
    const QString text = QStringLiteral("Component (%1) is already up to date. skipping the update").arg(fileName);
    m_payload->setString(QStringLiteral("State"), QStringLiteral("Complete"));
    m_payload->setString(QStringLiteral("ResultLog"), text);
    m_payload->setHIntent(QStringLiteral("Result"), messageIdObject(QStringLiteral("AlreadyUpToDate")));
    VYN_LOG(CLogger::Info, QStringLiteral("Component state to be set to %1").arg(QStringLiteral("Complete")));
    VYN_LOG(CLogger::Info, QStringLiteral("Component results set to %1").arg(QStringLiteral("AlreadyUpToDate")));
    displayAndLog(text, true, true, KindInfo);
    if (CLogger *logger = globalLogger())
        logger->writeAuditRecord(text, 101, QStringLiteral("Application Log"), true, 3, 1);
    result = 0;
    return false;
}

int CTESKQueuedUpdateExecutor::prepareConfiguration(const CHIntent &component)
{
    // An empty configuration, one that is not JSON and one of another type than "File" give 0, and
    // the deployment goes on without it. A file name that leads out of the staging directory
    // refuses the item.
    const QString encoded = textOf(component, "configuration");
    if (encoded.isEmpty()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Component configuration is empty"));
        return 0;
    }
    QByteArray decoded = QByteArray::fromBase64(encoded.toLatin1());
    // The text ends at the first zero byte; what follows it would not belong to the JSON text.
    const int zero = decoded.indexOf('\0');
    if (zero >= 0)
        decoded.truncate(zero);
    const HSharedPtr configuration = CHIntent::fromJson(QString::fromUtf8(decoded));
    if (!configuration) {
        VYN_LOG(CLogger::Error, QStringLiteral("Component configuration data can not be converted to JSON data"));
        return 0;
    }
    if (!equalsWord(textOf(*configuration, "Type"), "File")) {
        VYN_LOG(CLogger::Error, QStringLiteral("Only file variable type is supported for component configuration"));
        return 0;
    }
    // A component installed without the configuration it carries is no success.
    const QString fileName = textOf(*configuration, "FileName");
    if (!isInsideDirectory(CGlobal::hostPath(m_stagingdirectory), fileName))
        return refuseItem(vynconst::kResultBadParameter, placementRefusal(fileName));
    if (!writeComponentConfiguration(configuration))
        VYN_LOG(CLogger::Error, QStringLiteral("Component Configuration file generation failed."));
    return 0;
}

void CTESKQueuedUpdateExecutor::clearSelfUpdate()
{
    VYN_LOG(CLogger::Info,
            QStringLiteral("Setting isselfupdate flag to false as VYN component went into exception state"));
    m_metadataInterface->setBool(kRootNs, QStringLiteral("IsSelfUpdate"), false);
}

int CTESKQueuedUpdateExecutor::finishInstall(const QString &fileName, const QString &name, int outcome,
                                             const QString &log, const QString &messageId)
{
    // An installer that understood a failure reports it by its identifier.
    const bool failed = outcome == kItemException || isFailureIdentifier(messageId);
    const QString state = QLatin1String(failed ? "Exception" : "Complete");
    m_payload->setString(QStringLiteral("State"), state);
    // Only the controller's copy is shortened; writeComponentLog() below gets the whole log.
    m_payload->setString(QStringLiteral("ResultLog"), truncateResultLog(log));
    m_payload->setHIntent(QStringLiteral("Result"), messageIdObject(messageId));
    VYN_LOG(CLogger::Info, QStringLiteral("Component state to be set to %1").arg(state));
    VYN_LOG(CLogger::Info, QStringLiteral("Component results set to %1").arg(messageId));
    if (CInstall::writeComponentLog(fileName, log) == 1)
        VYN_LOG(CLogger::Warn, QStringLiteral("Writing component log failed for component %1").arg(fileName));
    // Only "SystemResetRequired" asks for a reboot of the server. "DeviceResetRequired" and
    // "ResetRequired" count as success but leave the flag alone. The flag is only raised here, so
    // a later item cannot undo an earlier one's request.
    if (!m_rebootneeded && messageId.contains(QLatin1String("SystemResetRequired"), Qt::CaseInsensitive))
        m_rebootneeded = true;
    const QString done = QStringLiteral("Component (%1) deployment completed with (%2)").arg(fileName, messageId);
    displayAndLog(done, true, true, KindInfo, 7);
    writeAudit(done);
    if (failed && name.contains(QLatin1String(kOwnPackage), Qt::CaseInsensitive))
        clearSelfUpdate();
    // A failure told by the identifier alone may come with another outcome, such as 0. It is
    // turned into kItemException because that is the value pendingAgentItem() stops the walk on.
    return failed ? kItemException : outcome;
}

bool CTESKQueuedUpdateExecutor::writeComponentConfiguration(const QSharedPointer<CHIntent> &configuration)
{
    if (!configuration)
        return false;
    const QString fileName = textOf(*configuration, "FileName");
    const QString content = textOf(*configuration, "Content");
    const QString staging = CGlobal::hostPath(m_stagingdirectory);
    // The check is made here again, so that it holds for each caller before anything below the
    // staging directory is removed or created.
    if (!isInsideDirectory(staging, fileName)) {
        VYN_LOG(CLogger::Error, placementRefusal(fileName));
        return false;
    }
    const QString path = QDir(staging).filePath(fileName);
    // exists() follows a link and is false for a dangling one, hence the separate test. Removing
    // the name deletes the link and not its target, and it leaves nothing for the append mode
    // below to add to.
    if (QFileInfo(path).isSymLink() || QFileInfo::exists(path))
        QFile::remove(path);
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir(folder).exists() && !CGlobal::makePath(QDir(), folder)) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to create directory for generating component configuration files %1")
                                    .arg(fileName));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::Append | QIODevice::Text)) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to open component configuration file for edit %1.").arg(fileName));
        return false;
    }
    // The temporary stream writes out its buffer when it is destroyed at the end of this
    // statement, which is before the file is closed.
    QTextStream(&file) << content;
    file.close();
    return true;
}

CTESKQueuedUpdateExecutor::Step CTESKQueuedUpdateExecutor::pendingControllerItem(const QString &link,
                                                                                  const QSharedPointer<CHIntent> &item,
                                                                                  CWalk &walk)
{
    const int schedule = checkSchedule(item);
    // An expired item of the controller is passed over and not patched, since its state is not the
    // agent's to set. An expired agent item, in contrast, stops the walk.
    if (schedule == ScheduleExpired)
        return StepNext;
    if (schedule != ScheduleDue) {
        m_rebootneeded = false;
        return StepStop;
    }
    if (parseTaskCommand(textOf(*item, "command")) == ResetServer) {
        // Recorded although the agent does not reboot: once the server has come up again, a later
        // run compares this time with the new boot time and sees that the reboot is done.
        recordActualBootTime();
        m_rebootneeded = false;
        displayAndLog(QStringLiteral("There is a Reboot action to be performed but not owned by VYN"), true, true, KindInfo);
        displayAndLog(QStringLiteral("VYN is not performing the reboot, user needs to wait till the system is rebooted"),
                      true, true, KindInfo);
        return StepStop;
    }
    // Such an item can only be installed during a boot, so waiting for it here would never end in
    // success. The walk stops, and uefiStop makes endWalk() ask for the reboot; the items behind
    // it are left to a later run.
    if (isUpdatableByUefi(item)) {
        displayAndLog(QStringLiteral("Updating the component %1 requires reboot").arg(textOf(*item, "Filename")), true,
                      true, KindInfo);
        m_rebootneeded = true;
        walk.uefiStop = true;
        return StepStop;
    }
    return waitForItem(link, item, walk);
}

CTESKQueuedUpdateExecutor::Step CTESKQueuedUpdateExecutor::inProgressAgentItem(const QString &link,
                                                                                const QSharedPointer<CHIntent> &item,
                                                                                CWalk &walk)
{
    // An agent item found "InProgress" was left so by an earlier run. It is not carried out again;
    // this method only works out how it ended and reports that.
    const QString commandText = textOf(*item, "command");
    VYN_LOG(CLogger::Info, QStringLiteral("Command is %1").arg(commandText));
    switch (parseTaskCommand(commandText)) {
    case ApplyUpdate:
        // Without the deploy finish's return code the agent's own update did not end.
        if (isSelfUpdateItem(item) && !m_returncodetext.trimmed().isEmpty()) {
            VYN_LOG(CLogger::Info, QStringLiteral("Component state is %1 : updatable by agent, self update mode").arg(QStringLiteral("InProgress")));
            walk.result = buildItemResultPayload(item);
        } else {
            VYN_LOG(CLogger::Info, QStringLiteral("Component state is %1 : updatable by agent, needs recovery").arg(QStringLiteral("InProgress")));
            walk.result = buildItemExceptionPayload(item);
        }
        break;
    case Wait:
        // Only this agent completes a Wait item it claimed; it was stopped in it.
        if (!isClaimedByAgent(*item)) {
            displayAndLog(QStringLiteral("Wait for the Wait task to be completed"), true, true, KindInfo);
            walk.result = waitForControllerItem(link);
            return StepNext;
        }
        // The wait is not taken up again: the item counts as completed whatever time was left.
        m_payload->clear();
        setPayload("Complete", "Success");
        walk.result = 0;
        break;
    case ResetServer: {
        m_payload->clear();
        QDateTime bootTime;
        const QString recorded = m_metadataInterface->getString(kRootNs, kLastBootUptime);
        // processResetServerRequest() recorded the boot time before the reboot. If the host has
        // booted later than that, the reset took place. With 10:00:00 recorded, a boot at 10:07:00
        // completes the item and one read as 10:00:02 does not.
        if (recordedBootInstant(recorded) < hostBootInstant(bootTime)) {
            setPayload("Complete", "Success");
            break;
        }
        // The reset did not happen: the items behind it wait.
        walk.result = refuseItem(vynconst::kResultUpdateFailed,
                                 QStringLiteral("Reset server request was interrupted and the server has not been "
                                                "rebooted since"));
        patchItem(link);
        return StepStop;
    }
    default:
        setPayload("Exception", "UpdateNotApplicable");
        VYN_AUDIT(CLogger::Info, QStringLiteral("Command is %1 : command execution is not implemented").arg(commandText));
        walk.result = kItemException;
        break;
    }
    patchItem(link);
    return StepNext;
}

CTESKQueuedUpdateExecutor::Step CTESKQueuedUpdateExecutor::waitForItem(const QString &link,
                                                                        const QSharedPointer<CHIntent> &item, CWalk &walk)
{
    displayAndLog(QStringLiteral("Wait for the component %1 to be updated").arg(textOf(*item, "Filename")), true, true,
                  KindInfo);
    walk.result = waitForControllerItem(link);
    // 1 means that the wait ran out. An item that ended as "Expired" or "Exception" gives 0 and
    // the walk goes on; its failure is kept in m_failureseen.
    return walk.result == 1 ? StepStop : StepNext;
}

void CTESKQueuedUpdateExecutor::completedItem(const QSharedPointer<CHIntent> &item, CWalk &walk)
{
    // After a failure no completed item may bring the reboot request back.
    if (m_failureseen) {
        m_rebootneeded = false;
        return;
    }
    // The flag may already be true from an earlier item; the item's own result is read only when
    // it is not.
    if (!m_rebootneeded)
        m_rebootneeded = readItemResult(item);
    if (!m_rebootneeded)
        return;
    // Completed items stay in the queue, so a reboot they needed may already lie behind them. Once
    // one check has shown this, requestedRebootSeen spares the others the comparison, and the same
    // reboot is not asked for again.
    if (walk.requestedRebootSeen) {
        m_rebootneeded = false;
    } else if (isRequestedRebootDone()) {
        walk.requestedRebootSeen = true;
        m_rebootneeded = false;
    }
}

void CTESKQueuedUpdateExecutor::endWalk(const CWalk &walk)
{
    if (m_metadataInterface->syncFromZEP(true, true, true, true) == 0)
        m_metadataInterface->syncMXToNVTools(true);
    int code = kCompletedMessage;
    bool reboot = false;
    // Tested first: firmware that waits for a boot outranks a failure seen earlier in the walk,
    // which is cleared here.
    if (walk.uefiStop) {
        if (m_rebootallowed)
            displayAndLog(QStringLiteral("There is a Component exists in the Tesk Repository which will be deployed by UEFI "
                                         "after a reboot."),
                          true, true, KindInfo);
        m_failureseen = false;
        m_rebootneeded = true;
        code = kRebootRequiredMessage;
        reboot = true;
    } else if (m_failureseen) {
        // An item before the failing one needed a reboot. None is requested after a failure, but
        // the boot time is recorded so that a reboot done by hand can be recognised later.
        if (walk.result == kItemException && m_rebootneeded)
            recordActualBootTime();
        m_rebootneeded = false;
    } else if (m_rebootneeded) {
        // The need may come from an update whose reboot has already happened; then the queue
        // counts as completed.
        reboot = !isRequestedRebootDone();
        m_rebootneeded = reboot;
        code = reboot ? kRebootRequiredMessage : kCompletedMessage;
    } else if (isAlwaysRebootRequested()) {
        m_rebootneeded = true;
        code = kRebootRequiredMessage;
        reboot = true;
    }
    // With false the request obeys m_rebootallowed. A refusal does not change the code chosen
    // above, so the message still says that a reboot is required.
    if (reboot)
        VYN_LOG(CLogger::Info, QStringLiteral("The reboot action return code [%1]").arg(processResetServerRequest(false)));
    m_messagecode = code;
    // Written last, so it replaces the MessageID that processResetServerRequest() may have stored
    // on its way.
    m_metadataInterface->setString(kSettingsNs, QStringLiteral("MessageID"), CGlobal::messageName(m_messagecode));
}

// The administrator asked for a reboot after every update ("Action" exactly "Always"), none since.
bool CTESKQueuedUpdateExecutor::isAlwaysRebootRequested()
{
    const QString requestor = m_metadataInterface->getString(kRootNs, QStringLiteral("OperationRequestor"));
    const HSharedPtr options = m_metadataInterface->getHIntent(kSettingsNs, QStringLiteral("RebootOptions"));
    const QString action = options ? textOf(*options, "Action") : QString();
    return equalsWord(requestor, kAdministrator) && action == QLatin1String("Always") && !isRequestedRebootDone();
}

void CTESKQueuedUpdateExecutor::setPayload(const char *state, const char *messageId)
{
    m_payload->setString(QStringLiteral("State"), QLatin1String(state));
    m_payload->setString(QStringLiteral("ResultLog"), QLatin1String(kVynMarker));
    m_payload->setHIntent(QStringLiteral("Result"), messageIdObject(QLatin1String(messageId)));
}

// An item whose start or result the controller did not take stays as the controller holds it: the
// walk ends failed with the patch's result, never as a queue completed.
CTESKQueuedUpdateExecutor::Step CTESKQueuedUpdateExecutor::stopOnUntakenPatch(int patched, CWalk &walk)
{
    m_failureseen = true;
    walk.result = patched;
    return StepStop;
}

int CTESKQueuedUpdateExecutor::patchItem(const QString &link)
{
    const int result = m_updatetask->patchTaskItem(link, m_payload);
    if (result != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Updating task queue item failed with return code %1").arg(result));
    return result;
}

void CTESKQueuedUpdateExecutor::recordActualBootTime()
{
    QDateTime bootTime;
    // recordBootTime() takes bootTime by reference, so the value filled in by the second argument
    // is there when its body runs.
    recordBootTime(bootTime, CGlobal::getLastBootTime(bootTime) && bootTime.isValid());
}

// ---- item rules ----

int CTESKQueuedUpdateExecutor::parseTaskCommand(const QString &command)
{
    // Case does not matter. An empty or unknown text gives OtherCommand, which ends an agent's
    // item as an exception.
    for (int code = ApplyUpdate; code < OtherCommand; ++code)
        if (equalsWord(command, kCommands[code]))
            return code;
    return OtherCommand;
}

int CTESKQueuedUpdateExecutor::checkSchedule(const QSharedPointer<CHIntent> &item)
{
    // Measured on the controller's clock, not the host's, because the schedule is the controller's
    // too.
    const qint64 now = instantOf(m_metadataInterface->getControllerDateTime());
    const QString startAfter = textOf(*item, "StartAfter");
    const QString expireText = textOf(*item, "Expire");
    const bool expired = !expireText.isEmpty() && instantOf(expireText) < now;
    // Expiry outranks a start that has not come. With a start at 10:00 and an expiry at 12:00,
    // 09:00 is not due, 11:00 and exactly 12:00 are due, and 13:00 is expired. Unreadable texts
    // count as the earliest time: such a start is due at once, and such an expiry has passed.
    if (!startAfter.isEmpty() && now < instantOf(startAfter))
        return expired ? ScheduleExpired : ScheduleNotDue;
    return expired ? ScheduleExpired : ScheduleDue;
}

bool CTESKQueuedUpdateExecutor::isSelfUpdateItem(const QSharedPointer<CHIntent> &item)
{
    bool ok = false;
    const HSharedPtr component = item ? item->getHIntent(QStringLiteral("component"), ok) : HSharedPtr();
    // The name alone is not enough. The flag shows that an earlier run accepted the package as
    // newer and began to install it.
    return component && isOwnPackage(*component)
           && m_metadataInterface->getBool(kRootNs, QStringLiteral("IsSelfUpdate"));
}

bool CTESKQueuedUpdateExecutor::isUpdatableByAgent(const QSharedPointer<CHIntent> &record)
{
    if (!record)
        return false;
    // One matching role among several is enough, unlike the UEFI test below.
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
    // Only an item that nobody but UEFI can update needs the reboot. With the roles "Uefi" and
    // "Bmc" the controller may install it, so it is waited for instead.
    return roles.size() == 1 && equalsWord(roles.first(), "Uefi");
}

bool CTESKQueuedUpdateExecutor::isUpgradeAllowed(const QString &available, const QString &installed)
{
    const QStringList offered = available.split(QLatin1Char('.'));
    const QStringList present = installed.split(QLatin1Char('.'));
    // The first difference from the left decides. Against 2024.01.00, "2024.02.00" is an upgrade
    // and "2023.12.09" is not. "2024.1.0.7" is equal in the three parts compared, so the fourth
    // does not count and the answer is no.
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
    // The end is kept because a refusal's cause stands last in the log. Of 3000 characters the
    // first 952 go. Latin-1 has one byte per character, so the cut cannot split one; characters
    // outside it are lost in the conversion.
    if (text.size() > kResultLogLimit)
        text = text.right(kResultLogLimit);
    // Searched after the shortening, so only a zero byte within the kept part ends the text.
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
    // The self-update is over: without this reset a later item of the same package would be taken
    // for one still running.
    m_metadataInterface->setBool(kRootNs, QStringLiteral("IsSelfUpdate"), false);
    m_metadataInterface->setInteger(kRootNs, QStringLiteral("NVKOLPID"), 0);
    const QString fileName = item ? textOf(*item, "Filename") : QString();
    if (CInstall::writeComponentLog(fileName, log) == 1)
        VYN_LOG(CLogger::Warn, QStringLiteral("Writing compont log failed for component %1").arg(fileName));
    // From here on the stored setting decides about a reboot, in place of the value given to the
    // constructor.
    m_rebootallowed = m_metadataInterface->getBool(kSettingsNs, QStringLiteral("RebootAllowed"));
    return 0;
}

int CTESKQueuedUpdateExecutor::buildItemExceptionPayload(const QSharedPointer<CHIntent> &item)
{
    m_payload->clear();
    const QString resultLog = item ? textOf(*item, "resultlog").trimmed() : QString();
    // An item without the marker was not claimed here, so no outcome is made up for it: the
    // payload stays empty and the answer is 1.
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
    // An item without a result has not failed. One whose result carries an empty identifier has,
    // because no word of success is in it.
    if (!result)
        return false;
    return isFailureIdentifier(textOf(*result, vynconst::kKeyMessageId));
}

// ---- controller-deployed items ----

int CTESKQueuedUpdateExecutor::waitForControllerItem(const QString &link)
{
    CClockTimer timer;
    timer.start();
    // The limit is counted from the start of the timer, not from the latest read, so good reads do
    // not prolong the wait beyond the hour.
    qint64 limit = kWaitLimitMs;
    bool grace = false;
    int lastState = CTESKUpdateTask::StateUnknown;
    QString fileName;
    QSharedPointer<CHIntent> lastRead;
    for (int polls = 1;; ) {
        QSharedPointer<CHIntent> item;
        const int result = m_updatetask->readTaskItem(link, item);
        // The last good read is kept in lastState, fileName and lastRead, so a single failed read
        // neither ends the wait nor loses the name for the messages.
        if (result == 0) {
            lastRead = item;
            lastState = stateOf(*item);
            fileName = textOf(*item, "Filename");
            limit = kWaitLimitMs;
        } else if (result == kItemGone && !grace) {
            // The first "gone" moves the end to five minutes from now: an item that vanishes after
            // 10 minutes is given up after 15. This happens once; if the item comes back the full
            // hour applies again, and a second disappearance does not change the limit.
            limit = timer.elapsed() + kGoneGraceMs;
            grace = true;
        }
        // Relies on the order of the enumeration, with "Expired" and "Exception" among the states
        // from StateComplete to StateException and StateUnknown outside. A state in this range
        // comes from a good read, so lastRead is not null here.
        if (lastState >= CTESKUpdateTask::StateComplete && lastState <= CTESKUpdateTask::StateException) {
            finishControllerItem(lastRead, lastState);
            return 0;
        }
        CGlobal::sleepMilliseconds(kPollMs);
        // The count starts at 1 and rises after each sleep. At 20 the text says 20 * 30 / 60 = 10
        // minutes.
        if (++polls % kProgressPolls == 0)
            displayAndLog(QStringLiteral("Waited for the Tesk task queue for %1 minutes").arg(polls * (kPollMs / 1000) / 60),
                          true, true, KindInfo);
        // Checked after the sleep and the read, so the wait can run past the limit by about one
        // poll.
        if (timer.elapsed() <= limit)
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
    // Once a failure is known, another item's outcome changes neither flag.
    if (m_failureseen)
        return;
    if (state != CTESKUpdateTask::StateComplete)
        m_failureseen = true;
    VYN_LOG(CLogger::Info,
            QStringLiteral("Non type D Component state is %1.").arg(CTESKUpdateTask::taskStateToString(state)));
    // The result is asked for a reset only while no failure is known, so a failed item cannot
    // cause a reboot.
    if (m_failureseen)
        m_rebootneeded = false;
    else if (!m_rebootneeded)
        m_rebootneeded = readItemResult(item);
}

// ---- reset-server requests ----

void CTESKQueuedUpdateExecutor::recordBootTime(const QDateTime &bootTime, bool read)
{
    // An empty text stands for a boot time that could not be read, and isRecorded() then answers
    // no.
    m_metadataInterface->setString(kRootNs, kLastBootUptime, read ? bootTime.toString(kBootTimeFormat) : QString());
}

int CTESKQueuedUpdateExecutor::processResetServerRequest(bool overrideSettings)
{
    // Each way out but an accepted reboot leaves its cause here, and runResetServerItem() sends it
    // to the controller as the item's log. Clearing it first keeps an earlier request's cause from
    // being reported.
    m_resetrefusal.clear();
    QDateTime bootTime;
    const bool read = CGlobal::getLastBootTime(bootTime) && bootTime.isValid();
    // Has to be stored before the reboot, because it is what the next run compares the new boot
    // time with. If the time cannot be read the request is refused: the reboot could not be
    // recognised afterwards.
    recordBootTime(bootTime, read);
    if (!read) {
        m_resetrefusal = QStringLiteral("Reset server request is not processed by VYN as server uptime is empty or "
                                        "cannot be read");
        displayAndLog(m_resetrefusal, true, true, KindInfo);
        return 1;
    }
    const QString messageId = QStringLiteral("MessageID");
    // Only the request at the end of a walk is bound by this setting; a "ResetServer" item passes
    // true and goes ahead.
    if (!overrideSettings && !m_rebootallowed) {
        m_messagecode = kRebootRequiredMessage;
        m_metadataInterface->setString(kSettingsNs, messageId, CGlobal::messageName(kRebootRequiredMessage));
        const bool again = CGlobal::getLastBootTime(bootTime) && bootTime.isValid();
        recordBootTime(bootTime, again);
        m_resetrefusal = QStringLiteral("Reset server request is not processed by VYN");
        displayAndLog(m_resetrefusal, true, true, KindInfo);
        displayAndLog(QStringLiteral("Set the vyn service mode to autodeployreboot using command vyn -set "
                                     "mode=autodeployreboot or issue vyn -deployreboot ondemand command"),
                      true, true, KindInfo);
        return 1;
    }
    const QString requestor = m_metadataInterface->getString(kRootNs, QStringLiteral("OperationRequestor"));
    bool appliance = false;
    for (const char *name : kApplianceRequestors)
        appliance = appliance || equalsWord(requestor, name);
    // A request from one of these requestors has to reach the state "InstalledPendingReboot"
    // before the server may be reset; others need no such state.
    if (appliance) {
        if (checkApplianceRequest(requestor) != 0)
            return 1;
    } else {
        displayAndLog(QStringLiteral("Processing reset server request"), true, true, KindInfo);
        m_messagecode = kRebootRequiredMessage;
        m_metadataInterface->setString(kSettingsNs, messageId, CGlobal::messageName(kRebootRequiredMessage));
    }
    if (!m_rebootexecutor) {
        m_resetrefusal = QStringLiteral("Reset server request is not processed by VYN as there is no reboot step");
        return 1;
    }
    // Set before execute(), and only for a request that came as a queue item.
    if (overrideSettings)
        m_rebootexecutor->setOverrideFlag(true);
    const int result = m_rebootexecutor->execute();
    // Any other result, 0 included, is passed on as a refusal with its number in the cause.
    if (result != kRebootAccepted)
        m_resetrefusal = QStringLiteral("The reboot step did not reboot the server, return code %1").arg(result);
    return result;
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
        // One wait and no loop. The synchronisation after it is needed because the state is read
        // from the metadata, which would otherwise still hold the old value.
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
    // The text shown to the user also becomes the item's log when the request came from the queue.
    m_resetrefusal = refused;
    QList<int> none;
    QList<QStringList> noArgs;
    setStateAndMessage(state, kRebootNotHonoredMessage, none, false, noArgs, QString());
    return 1;
}

// ---- reboot detection ----

bool CTESKQueuedUpdateExecutor::isRequestedRebootDone()
{
    const QString recorded = m_metadataInterface->getString(kRootNs, kLastBootUptime);
    // Without a recorded time no reboot was requested, so none can have been done.
    if (!isRecorded(recorded)) {
        VYN_LOG(CLogger::Info, QStringLiteral("Last reboot time is not set, reboot is not yet performed"));
        return false;
    }
    QDateTime bootTime;
    // With 20240501100000 recorded, a host boot at 10:07:00 is later than 10:00:05 and counts as
    // the requested reboot; one at 10:00:04 does not. The comparison also fills bootTime for the
    // log lines below.
    if (!(recordedBootInstant(recorded) < hostBootInstant(bootTime)))
        return false;
    VYN_LOG(CLogger::Info, QStringLiteral("Requested reboot is already performed"));
    VYN_LOG(CLogger::Info, QStringLiteral("Recorded last boot time : %1").arg(recorded));
    VYN_LOG(CLogger::Info, QStringLiteral("Actual last boot time   : %1").arg(bootTime.toString(kBootTimeFormat)));
    return true;
}

bool CTESKQueuedUpdateExecutor::isRebootDetected()
{
    // True means that a reboot is still outstanding; a reboot that has been seen gives false. In
    // the pending mode the boot times decide, in other modes the queue does.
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
    // The stored list only supplies the links; each state is read from the controller again.
    for (int i = 0; i < members.size(); ++i) {
        QSharedPointer<CHIntent> item;
        // An unreadable item leaves previous as it was, so the next item is judged by the last one
        // that could be read.
        if (!members[i] || m_updatetask->readTaskItem(textOf(*members[i], "@odata.id"), item) != 0)
            continue;
        const int state = stateOf(*item);
        const bool firstOrAfterComplete = i == 0 || previous == CTESKUpdateTask::StateComplete;
        // Firmware is next in line only when nothing unfinished stands before it: "Complete" then
        // "Pending" waits for the reboot, "InProgress" then "Pending" does not.
        if (isUpdatableByUefi(item) && state == CTESKUpdateTask::StatePending && firstOrAfterComplete)
            return true;
        previous = state;
    }
    displayAndLog(QStringLiteral("Current deploy status is %1. Activation cannot be performed.")
                      .arg(m_metadataInterface->getString(kSettingsNs, QStringLiteral("RequestStatus"))),
                  true, true, KindInfo);
    return false;
}
