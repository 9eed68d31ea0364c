#include "app/errorcommandexecutor.h"

#include "app/command.h"

#include "constants/constants.h"
#include "global/global.h"
#include "state/vynmetadatainterface.h"

namespace {

// The two refusals that come with a message of their own.
constexpr int kLegacyAndTeskQueuedUpdatesRequested = 90;
constexpr int kTeskQueuedUpdateDisabled = 91;

const QString kSettingsNs = QLatin1String(vynconst::kNamespaceSettings);

// The failed state that follows a request state; empty when none does.
QString failedStateOf(const QString &state)
{
    if (isOneOfWords(state, {"Pending", "Staging"}))
        return QStringLiteral("StageFailed");
    if (isOneOfWords(state, {"Staged", "Installing"}))
        return QStringLiteral("InstallFailed");
    if (isOneOfWords(state, {"InstalledPendingReboot", "Activating"}))
        return QStringLiteral("ActivateFailed");
    return QString();
}

} // namespace

CErrorCommandExecutor::CErrorCommandExecutor(bool runningAsService, bool silent,
                                             CVYNMetadataInterface *metadataInterface, int messageNumber)
    : CCommandExecutor(runningAsService, silent, metadataInterface), m_messageNumber(messageNumber)
{
}

CErrorCommandExecutor::~CErrorCommandExecutor() = default;

bool CErrorCommandExecutor::isCommandAllowed()
{
    return true;
}

bool CErrorCommandExecutor::refusalApplies(const QString &requestor) const
{
    if (isOneOfWords(requestor, {"NVMexar", "Tesk Relaykit"}))
        return true;
    return isOneOfWords(requestor, {"OS Administrator"}) && m_messageNumber == kLegacyAndTeskQueuedUpdatesRequested;
}

void CErrorCommandExecutor::showRefusal()
{
    if (m_messageNumber == kLegacyAndTeskQueuedUpdatesRequested)
        displayAndLog(QStringLiteral("Both legacy mode of update and Tesk task update are requested at the same time"),
                      true, true, KindError, 7);
    else if (m_messageNumber == kTeskQueuedUpdateDisabled)
        displayAndLog(QStringLiteral("There are components in the Tesk task queue but enable Tesk queue update flag "
                                     "is disabled"),
                      true, true, KindInfo, 7);
}

int CErrorCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 0;
    const QString requestor =
        m_metadataInterface->getString(QLatin1String(vynconst::kNamespaceNvVyn), QStringLiteral("OperationRequestor"));
    const QString state = m_metadataInterface->getString(kSettingsNs, QStringLiteral("RequestStatus"));
    if (!refusalApplies(requestor)) {
        m_metadataInterface->setString(kSettingsNs, QStringLiteral("MessageID"), CGlobal::messageName(m_messageNumber));
        return 0;
    }
    showRefusal();
    const QString failedState = failedStateOf(state);
    if (failedState.isEmpty())
        return 0;
    QList<int> additionalNumbers{m_messageNumber};
    QList<QStringList> additionalArgs;
    const int result =
        setStateAndMessage(failedState, m_messageNumber, additionalNumbers, false, additionalArgs, QString());
    displayAndLog(failedState, true, true, KindError);
    return result;
}
