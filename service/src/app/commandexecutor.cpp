/*
 * Records how far an operation has come and passes it on to the appliance side.
 * setStateAndMessage() is the main path: it drops old additional messages, adds numbers for a
 * missed schedule or failed dependencies, writes message, state, list and mode to the settings
 * namespace, and ends with the sync in copyToAppliance(). updateGranularStatus() replaces the
 * additional messages with one and does not call that sync, while setAdditionalMessageIds()
 * replaces the list and does. These paths use m_metadataInterface without a null test, so it must
 * be set. displayAndLog() serves console and log.
 */
#include "app/commandexecutor.h"

#include "app/command.h"

#include "constants/constants.h"
#include "global/global.h"
#include "logger/logger.h"
#include "rest/zepadapter.h"
#include "rest/zepinterface.h"
#include "state/vynmetadatainterface.h"

#include <stdexcept>

// The service flag has two effects later: it keeps displayAndLog() off the console and makes
// setInstallOrStageMode() record an auto mode instead of an on-demand one.
CCommandExecutor::CCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface)
    : m_runningAsService(runningAsService), m_silent(silent), m_metadataInterface(metadataInterface)
{
}

CCommandExecutor::~CCommandExecutor() = default;

void CCommandExecutor::setOverrideFlag(bool) {}

void CCommandExecutor::setParameterList(HIntentList) {}

void CCommandExecutor::setIsRebootAllowedFlag(bool) {}

bool CCommandExecutor::isRebootDetected()
{
    return false;
}

bool CCommandExecutor::isCommandAllowed()
{
    throw std::runtime_error("isCommandAllowed() is not implemented");
}

namespace {

// The log level and audit mask of a message kind; false for a kind that is not logged.
bool logLevelOfKind(int kind, int auditTargets, int &level, int &targets)
{
    switch (kind) {
    // Info alone carries the caller's audit targets; for errors and warnings they are replaced by
    // 0.
    case CCommandExecutor::KindInfo:
        level = CLogger::Info;
        targets = auditTargets;
        return true;
    case CCommandExecutor::KindError:
        level = CLogger::Error;
        targets = 0;
        return true;
    case CCommandExecutor::KindWarn:
        level = CLogger::Warn;
        targets = 0;
        return true;
    default:
        return false;
    }
}

} // namespace

void CCommandExecutor::displayAndLog(const QString &message, bool simplify, bool newline, int kind, int auditTargets)
{
    // An empty message is neither printed nor logged. The service and silent flags affect the
    // console alone, and a kind without a log level is still printed.
    if (message.isEmpty())
        return;
    // simplified() trims the text and turns inner runs of white space, line breaks included, into
    // one blank. Console and log get the same text.
    const QString text = simplify ? message.simplified() : message;
    if (!m_runningAsService && !m_silent)
        CGlobal::printMessage(text, newline);
    int level = 0;
    int targets = 0;
    if (!logLevelOfKind(kind, auditTargets, level, targets))
        return;
    // Without a global logger the entry is dropped and the caller is not told.
    if (CLogger *logger = globalLogger())
        logger->log(globalLogFilePath(), level, __FILE__, __LINE__, text, targets);
}

namespace {

// Message numbers this reporting uses by value.
enum ReportedMessage {
    // Returned by setStateAndMessage() in place of 34 when the state could not be written.
    kStateNotWritten = 1,
    // Compared with the result of the sync in copyToAppliance(); it is not reported as a message
    // here.
    kStateChangedInServerSettings = 17,
    kSuccess = 34,
    kScheduleMissed = 64,
    kStagedInOnDemandMode = 67,
    kStagedInAutoMode = 68,
    kDeployedInOnDemandMode = 69,
    kDeployedInAutoMode = 70,
    kWaitingForUpdateManagerInstruction = 82,
    kFailedDependencyComponent = 111
};

// Length of the list built by buildAdditionalMessages(), with the controller's and the KOL message
// counted in.
constexpr int kAdditionalMessageCount = 10;

const QString kSettingsNs = QLatin1String(vynconst::kNamespaceSettings);
const QString kSubOperationKey = QStringLiteral("UpdateSubOperationAllowed");
const QString kAdditionalMessagesKey = QStringLiteral("AdditionalMessageIDs");

bool isFinalState(const QString &state)
{
    // Reaching one of these states makes setStateAndMessage() reset the allowed sub-operation to
    // "Ignore".
    return isOneOfWords(state, {"Activated", "InstallFailed", "StageFailed", "ScheduleFailed", "ActivateFailed"});
}

bool isFailedDependencyState(const QString &state, bool skipWhenActivated)
{
    // "Activated" counts unless the caller asks to skip it; the other three states count in either
    // case.
    return isOneOfWords(state, {"InstallFailed", "InstalledPendingReboot", "ActivateFailed"})
           || (!skipWhenActivated && isOneOfWords(state, {"Activated"}));
}

HSharedPtr additionalMessage(const QString &messageId, const QStringList &args = QStringList())
{
    HSharedPtr object(new CHIntent());
    object->setString(QStringLiteral("MessageID"), messageId);
    // Without arguments the "MessageArgs" member is left out, not written as an empty list.
    if (!args.isEmpty())
        object->setStringList(QStringLiteral("MessageArgs"), args);
    return object;
}

QString fullMessageId(int number)
{
    // Additional messages carry the text from getMessageId(), whereas the main "MessageID" is
    // written with messageName().
    QString id;
    CGlobal::getMessageId(number, id);
    return id;
}

} // namespace

int CCommandExecutor::setStateAndMessage(const QString &state, int messageNumber, QList<int> &additionalNumbers,
                                         bool skipDependencyCheckWhenActivated, QList<QStringList> &additionalArgs,
                                         const QString &kolAdditionalMessageId)
{
    // Both lists passed by reference may grow here, so the caller sees the added numbers and
    // arguments. The result is the message number if it has no name or a write failed, with 34
    // turned into 1 on a failed write; otherwise it is the result of the sync.
    const QString messageName = CGlobal::messageName(messageNumber);
    VYN_LOG(CLogger::Info, QStringLiteral("retCode=%1").arg(messageNumber));
    VYN_LOG(CLogger::Info, QStringLiteral("messageID=%1").arg(messageName));
    VYN_LOG(CLogger::Info, QStringLiteral("AdditionalMessageID count=%1").arg(additionalNumbers.size()));
    m_metadataInterface->clearAdditionalMessageIds();
    // Must run before the "Ignore" below: "ScheduleFailed" is a final state, and the
    // missed-schedule test still needs the sub-operation stored until then.
    addMissedScheduleMessage(state, messageNumber, additionalNumbers);
    const QString ignore = QStringLiteral("Ignore");
    if (isFinalState(state) && m_metadataInterface->setString(kSettingsNs, kSubOperationKey, ignore) == 0)
        VYN_LOG(CLogger::Info, QStringLiteral("Update sub operation allowed successfully set to %1").arg(ignore));
    if (messageName.isEmpty())
        return messageNumber;
    // setString() returns 0 on success. If the message cannot be written, the state is not
    // attempted.
    if (m_metadataInterface->setString(kSettingsNs, QStringLiteral("MessageID"), messageName) != 0
        || m_metadataInterface->setString(kSettingsNs, QStringLiteral("RequestStatus"), state) != 0) {
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to set state & message\n"));
        // Success's own number would read as success to the caller.
        return messageNumber == kSuccess ? int(kStateNotWritten) : messageNumber;
    }
    VYN_AUDIT(CLogger::Info, QStringLiteral("State successfully set to %1").arg(state));
    VYN_AUDIT(CLogger::Info, QStringLiteral("MessageID successfully set to %1").arg(messageName));
    if (isFailedDependencyState(state, skipDependencyCheckWhenActivated))
        addFailedDependencyMessage(additionalNumbers, additionalArgs);
    if (!additionalNumbers.isEmpty() || !kolAdditionalMessageId.isEmpty()) {
        m_metadataInterface->setHIntentList(
            kSettingsNs, kAdditionalMessagesKey,
            buildAdditionalMessages(additionalNumbers, additionalArgs, kolAdditionalMessageId));
        VYN_LOG(CLogger::Info,
                QStringLiteral("RetCode for messageArgs for additional message id is %1").arg(messageName));
    }
    // Set before the sync so that the mode is already in the settings when they are copied.
    setInstallOrStageMode(state);
    return copyToAppliance();
}

// A schedule missed in an auto mode whose appliance allowed staging next waits for the appliance.
void CCommandExecutor::addMissedScheduleMessage(const QString &state, int messageNumber,
                                                QList<int> &additionalNumbers)
{
    if (!isOneOfWords(state, {"ScheduleFailed"}) || messageNumber != kScheduleMissed)
        return;
    const QString mode =
        m_metadataInterface->getString(QLatin1String(vynconst::kNamespaceNvVyn), QStringLiteral("Mode"));
    if (!mode.contains(QLatin1String("Auto"), Qt::CaseInsensitive))
        return;
    const QString subOperation = m_metadataInterface->getString(kSettingsNs, kSubOperationKey);
    // A wait means that the mode goes further than the appliance has allowed so far. AutoDeploy
    // with "Stage" waits, with "StageDeploy" it does not; AutoDeployReboot waits in both cases, as
    // the reboot is still to be allowed. AutoStage matches neither.
    const bool deployWaits = isOneOfWords(mode, {"autodeploy"}) && isOneOfWords(subOperation, {"Stage"});
    const bool rebootWaits =
        isOneOfWords(mode, {"autodeployreboot"}) && isOneOfWords(subOperation, {"Stage", "StageDeploy"});
    if (!deployWaits && !rebootWaits)
        return;
    // Appended at the end, so the caller's numbers keep their positions and stay paired with their
    // arguments.
    additionalNumbers.append(kWaitingForUpdateManagerInstruction);
    VYN_LOG(CLogger::Warn, QStringLiteral("Schedule is missed due to %1")
                               .arg(CGlobal::messageName(kWaitingForUpdateManagerInstruction)));
}

// Components that failed for dependency reasons: 111, with their file names as its one argument.
void CCommandExecutor::addFailedDependencyMessage(QList<int> &additionalNumbers,
                                                  QList<QStringList> &additionalArgs)
{
    const QString inventoryNs = QLatin1String(vynconst::kNamespaceSystemInventory);
    if (!m_metadataInterface->getBool(inventoryNs, QStringLiteral("HasFailedDependencies")))
        return;
    QStringList names;
    for (const HSharedPtr &component :
         m_metadataInterface->getHIntentList(inventoryNs, QStringLiteral("FailedDependencyComponents"))) {
        bool ok = false;
        // A null component or one without a file name is passed over; the message is still added
        // for the rest.
        const QString name = component ? component->getString(QStringLiteral("ComponentFileName"), ok) : QString();
        if (ok)
            names << name;
    }
    additionalNumbers.append(kFailedDependencyComponent);
    // The names pair with the 111 by position, whatever argument lists the caller gave.
    while (additionalArgs.size() < additionalNumbers.size() - 1)
        additionalArgs.append(QStringList());
    additionalArgs.append(names.isEmpty() ? QStringList() : QStringList{names.join(QLatin1Char(','))});
}

void CCommandExecutor::setInstallOrStageMode(const QString &state)
{
    int mode = 0;
    // Compared with regard to case, unlike the state tests above. Both "Installing" and
    // "Activated" count as deployed; other states leave 0, and the mode stored earlier stays.
    if (state == QLatin1String("Staging"))
        mode = m_runningAsService ? kStagedInAutoMode : kStagedInOnDemandMode;
    else if (state == QLatin1String("Installing") || state == QLatin1String("Activated"))
        mode = m_runningAsService ? kDeployedInAutoMode : kDeployedInOnDemandMode;
    if (mode)
        m_metadataInterface->setString(kSettingsNs, QStringLiteral("InstallOrStageOccurredViaMode"),
                                       CGlobal::messageName(mode));
}

int CCommandExecutor::copyToAppliance()
{
    const int result = m_metadataInterface->syncNVToolsToMX(false, false);
    // This conflict is also shown on the console, while other failures are just logged. Either way
    // the number goes back to the caller, so setStateAndMessage() can return 17 after its own
    // writes succeeded.
    if (result == kStateChangedInServerSettings) {
        displayAndLog(QStringLiteral("Operation request was changed unexpectedly while processing previous request"),
                      true, true, KindError);
    } else if (result != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to sync data from VYN namespace to MX namespace\n"));
    }
    return result;
}

void CCommandExecutor::updateGranularStatus(int messageNumber, const QString &args, bool splitArgs)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Clearing previous Additional Message ID's from VYN Settings \n"));
    // Cleared first so that messages of an earlier step do not stand beside the new one. A failure
    // to set the new one is logged and not returned.
    m_metadataInterface->clearAdditionalMessageIds();
    const QString messageId = fullMessageId(messageNumber);
    const int result = m_metadataInterface->setAdditionalMessage(messageId, args, splitArgs);
    VYN_AUDIT(CLogger::Info, QStringLiteral("Granular status update  is : %1").arg(messageId));
    if (!args.isEmpty())
        VYN_AUDIT(CLogger::Info, QStringLiteral("Granular status Args are : %1").arg(args));
    if (result != 0)
        VYN_LOG(CLogger::Info, QStringLiteral("Unable to set granular message \n"));
}

HIntentList CCommandExecutor::buildAdditionalMessages(const QList<int> &numbers, const QList<QStringList> &args,
                                                      const QString &kolAdditionalMessageId)
{
    HIntentList messages;
    // The controller's error and the KOL message come first, so they keep their place when there
    // are many numbers.
    const QString controllerError = CZEPAdapter::teskErrorMessageId();
    if (!controllerError.isEmpty())
        messages << additionalMessage(controllerError);
    if (!kolAdditionalMessageId.isEmpty()) {
        VYN_LOG(CLogger::Info, QStringLiteral("KOLadditionalMessageID = %1").arg(kolAdditionalMessageId));
        messages << additionalMessage(kolAdditionalMessageId);
    }
    // With both leading messages present, 8 places remain: three numbers fill three and five are
    // padded with empty IDs. Numbers beyond the room are dropped from the end.
    const int room = kAdditionalMessageCount - messages.size();
    for (int i = 0; i < room; ++i) {
        if (i >= numbers.size()) {
            messages << additionalMessage(QString());
            continue;
        }
        const QString messageId = fullMessageId(numbers.at(i));
        VYN_LOG(CLogger::Info, QStringLiteral("additionalMessageID = %1").arg(messageId));
        // value() gives an empty list when there are fewer argument lists than numbers, so the
        // lists may be shorter.
        messages << additionalMessage(messageId, args.value(i));
    }
    return messages;
}

int CCommandExecutor::setAdditionalMessageIds(const QList<int> &numbers)
{
    // 1 is returned both for an empty list, which leaves the stored messages untouched, and for a
    // failed write; otherwise the sync's result is returned.
    if (numbers.isEmpty())
        return 1;
    if (m_metadataInterface->setHIntentList(kSettingsNs, kAdditionalMessagesKey,
                                            buildAdditionalMessages(numbers, {}, QString()))
        != 0) {
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to set additional message\n"));
        return 1;
    }
    return copyToAppliance();
}
