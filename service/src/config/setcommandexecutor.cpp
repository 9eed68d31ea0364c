/*
 * Applies a list of numbered settings to working copies of two namespaces, the agent's and the
 * settings', and stores each copy at most once, at the end. A parameter must pass a precondition,
 * often one on the stored request state; then a setter chosen by index changes a copy and may add
 * its report to one of two texts. The run state carries copies, texts, codes and requests for
 * follow-up work between these steps. After the last parameter the texts are shown, the copies
 * written, and only then come directory removal and service steps. List order matters: some
 * parameters unlock or override others.
 */
#include "config/setcommandexecutor.h"

#include "app/command.h"

#include "constants/constants.h"
#include "global/global.h"
#include "logger/logger.h"
#include "rest/zepadapter.h"
#include "state/vynmetadatainterface.h"

#include <QDir>
#include <QFileInfo>

#include <vector>

namespace {

// The members read from a parameter record. The value is text even for numbers and flags; it is
// converted on the way to the setters or inside them.
const char kParameterIndex[] = "parameter_index";
const char kParameterValue[] = "parameter_value";
const char kRequestStatus[] = "RequestStatus";
const char kOperationRequestor[] = "OperationRequestor";
const char kOsAdministrator[] = "OS Administrator";
const char kUpdateSubOperationAllowed[] = "UpdateSubOperationAllowed";
const char kEnableQueuedUpdates[] = "EnableTeskQueuedUpdates";
const char kStagingDirectory[] = "StagingDirectory";

// Both ends are accepted: 2 and 1440 pass, 1 and 1441 are refused with the range in the message.
const int kPollingMinimum = 2;
const int kPollingMaximum = 1440;
const int kRetryMinimum = 0;
const int kRetryMaximum = 10;

// Words given by the user and words stored in the namespaces may differ in case, so "staged" here
// matches a stored "Staged".
bool equals(const QString &text, const char *word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

QString trueFalse(bool flag)
{
    return flag ? QStringLiteral("true") : QStringLiteral("false");
}

QString ns(const char *name)
{
    return QLatin1String(name);
}

// None, or an http or https address of an ISO image, all without regard to case.
bool isValidBaselineUri(const QString &value)
{
    // None is how a baseline is cleared, so it passes without being an address.
    if (equals(value, "None"))
        return true;
    const bool web = value.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
                     || value.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    // The suffix has to end the whole text: an address with a query after .iso is refused, and so
    // is an empty value.
    return web && value.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive);
}

// The stored spelling of a reboot action, the one the namespace's check and ACTIVATE compare with;
// any other text as passed.
QString canonicalRebootAction(const QString &action)
{
    // "ifneeded" comes back as "IfNeeded". A word outside this list is not refused here.
    for (const char *word : {"Always", "Never", "Yes", "No", "IfNeeded"}) {
        if (equals(action, word))
            return QLatin1String(word);
    }
    return action;
}

// One keyword of an option list: the flags it sets, to that value.
struct COptionKeyword
{
    // Looked for anywhere in the value, without regard to separators, so a keyword that is part of
    // another one in the same table would match along with it.
    const char *keyword;
    std::vector<const char *> flags;
    bool value;
};

// Maps the keywords of one option list to the flags of the nested settings record that stores
// them, with the notes to show after a change.
struct COptionRecord
{
    // The member of the settings namespace that holds the flags; the name below is used for the
    // report only.
    const char *record;
    const char *name;
    std::vector<COptionKeyword> keywords;
    const char *stagedLine;
    const char *otherLine;
};

// None has to stay the last entry, because entries are applied in order and the last one wins:
// "DOWNGRADE,None" first sets Downgrade to true, then all four flags to false.
const COptionRecord kForceOptions = {
    "InstallationOptions",
    "ForceOptions",
    {{"DOWNGRADE", {"Downgrade"}, true},
     {"REWRITE", {"Rewrite"}, true},
     {"FIRMWARE", {"FirmwareOnly"}, true},
     {"SOFTWARE", {"SoftwareOnly"}, true},
     {"ALL", {"Downgrade", "Rewrite", "FirmwareOnly", "SoftwareOnly"}, true},
     {"None", {"Downgrade", "Rewrite", "FirmwareOnly", "SoftwareOnly"}, false}},
    "Current deploy status is staged. For force options to take effect reissue the stage command\n",
    "Force options will take effect during next stage/deploy operation\n"};

// Flags not named in the value keep what is stored: with SNMP already true, a value of "WBEM"
// leaves both true, and None is the way to switch them off.
const COptionRecord kOptionalComponents = {
    "OptionalComponents",
    "OptionalComponents",
    {{"QDA", {"QDA"}, true},
     {"SNMP", {"SNMP"}, true},
     {"WBEM", {"WBEM"}, true},
     {"None", {"QDA", "SNMP", "WBEM"}, false}},
    "Current deploy status is staged. For OptionalComponents to take effect reissue the stage command\n",
    "OptionalComponents settings will take effect during next stage/deploy operation\n"};

// The keywords found in the value set their flags in the record, in the table's order, while every
// set succeeds.
bool applyOptionKeywords(const COptionRecord &table, const QString &value, CHIntent &record)
{
    for (const COptionKeyword &keyword : table.keywords) {
        // More than one keyword may match the same value. Words that are in no entry match nothing
        // and do not make the call fail.
        if (!value.contains(QLatin1String(keyword.keyword), Qt::CaseInsensitive))
            continue;
        for (const char *flag : keyword.flags) {
            if (!record.setBool(QLatin1String(flag), keyword.value))
                return false;
        }
    }
    return true;
}

// Takes the nested record out of the settings copy, changes its flags and puts it back. False
// means a failure line was added and the caller must not count the settings as changed.
bool setOptionRecord(const COptionRecord &table, const QString &value, const QString &state, CHIntent &settings,
                     QString &text)
{
    const QString name = QLatin1String(table.name);
    // An empty value yields a null record on purpose of the test below: it takes the same failure
    // path as a record that cannot be had.
    const HSharedPtr record = value.isEmpty() ? HSharedPtr() : settings.getHIntent(QLatin1String(table.record));
    if (!record || !applyOptionKeywords(table, value, *record)
        || !settings.setHIntent(QLatin1String(table.record), record)) {
        text += QStringLiteral("Failed to set %1\n").arg(name);
        return false;
    }
    text += QStringLiteral("Set %1: %2\n").arg(name, value);
    // "Staged" adds the line that asks for a new stage, "Idle" adds the other one, and "Pending"
    // adds neither.
    if (equals(state, "staged"))
        text += QLatin1String(table.stagedLine);
    else if (!equals(state, "pending"))
        text += QLatin1String(table.otherLine);
    return true;
}

// Which states allow a change from an automatic mode to another mode, beyond "Idle".
enum StateRule { AnyState, AnyButStaging, ListedStates };

// One row of the mode transition table: a stored mode, the modes it may change to, and the rule on
// the request state for doing so.
struct CModeRule
{
    const char *storedMode;
    std::vector<const char *> newModes;
    StateRule rule;
    // Read under ListedStates only, and empty for the other two rules.
    std::vector<const char *> states;
};

// Built once, on first use. A pair of modes should stand in one row only, since the first match
// decides. The two deploying modes differ in one state: in InstalledPendingReboot, autodeploy may
// change to ondemand while autodeployreboot may not. A stored ondemand has no row because
// checkModeTransition() judges it by the state alone.
const std::vector<CModeRule> &modeRules()
{
    static const std::vector<CModeRule> rules = {
        {"autostage", {"ondemand"}, AnyButStaging, {}},
        {"autostage", {"AutoDeploy", "AutoDeployReboot"}, AnyState, {}},
        {"autodeploy",
         {"ondemand", "AutoStage", "AutoDeployReboot"},
         ListedStates,
         {"Pending", "StageFailed", "InstallFailed", "InstalledPendingReboot", "Activated", "ActivateFailed",
          "Scheduled", "ScheduleFailed"}},
        {"autodeployreboot",
         {"ondemand", "AutoStage", "AutoDeploy"},
         ListedStates,
         {"Pending", "StageFailed", "InstallFailed", "Activated", "ActivateFailed", "Scheduled", "ScheduleFailed"}},
    };
    return rules;
}

bool isOneOf(const QString &text, const std::vector<const char *> &words)
{
    for (const char *word : words) {
        if (equals(text, word))
            return true;
    }
    return false;
}

bool ruleAllows(const CModeRule &rule, const QString &state)
{
    switch (rule.rule) {
    case AnyState:
        return true;
    case AnyButStaging:
        return !equals(state, "Staging");
    // ListedStates: a state missing from the row's list is refused, so a new request state has to
    // be added there to permit a change.
    default:
        return isOneOf(state, rule.states);
    }
}

// The first row that holds both modes decides, even when it refuses. A pair without a row is
// refused too, which leaves it the other conditions in checkModeTransition().
bool transitionTableAllows(const QString &storedMode, const QString &newMode, const QString &state)
{
    for (const CModeRule &rule : modeRules()) {
        if (equals(storedMode, rule.storedMode) && isOneOf(newMode, rule.newModes))
            return ruleAllows(rule, state);
    }
    return false;
}

// The states in which the staging directory holds components that a new one takes over.
bool hasStagedComponents(const QString &state)
{
    return isOneOf(state, {"Staged", "Scheduled", "InstalledPendingReboot"});
}

bool isAutomaticMode(const QString &mode)
{
    // The shared "auto" makes AutoStage, AutoDeploy and AutoDeployReboot automatic and leaves out
    // OnDemand. Another mode name containing it would count as automatic as well.
    return mode.contains(QLatin1String("auto"), Qt::CaseInsensitive);
}

// Whether one path lies inside the other, or is it, by their canonical forms.
bool isInside(const QString &inner, const QString &outer)
{
    // The added slash keeps siblings apart: /data/stage2 begins with /data/stage but does not lie
    // inside it. An empty outer path contains nothing.
    return !outer.isEmpty() && (inner == outer || inner.startsWith(outer + QLatin1Char('/')));
}

// A relative path against the working directory of the command that sets it; a path that begins with a
// backslash as given, for its refusal.
QString absoluteStagingPath(const QString &path)
{
    if (path.startsWith(QLatin1Char('\\')) || QDir::isAbsolutePath(path))
        return path;
    // The stored path may be read by a process with another working directory, so it is made
    // absolute now. cleanPath() also folds the dots: "../b" given in /opt/a becomes /opt/b.
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

// A text that may end in a line break, shown as one console line.
bool needsNewline(const QString &text)
{
    return !text.endsWith(QLatin1Char('\n'));
}

} // namespace

// Only stores the steps. The register or deregister step runs when a mode change asks for it; the
// backup export is called without a null check after a run that ends with result 0, so it has to
// be given.
CSetCommandExecutor::CSetCommandExecutor(bool runningAsService, bool silent, CVYNMetadataInterface *metadataInterface,
                                         const HIntentList &parameters,
                                         const QSharedPointer<CCommandExecutor> &registerStep,
                                         const QSharedPointer<CCommandExecutor> &deregisterStep,
                                         const QSharedPointer<CCommandExecutor> &backupExport,
                                         const QString &executablePath, bool importForm)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_parameters(parameters)
    , m_registerStep(registerStep)
    , m_deregisterStep(deregisterStep)
    , m_backupExport(backupExport)
    , m_executablePath(executablePath)
    , m_importForm(importForm)
{
}

// Replaces the whole list rather than adding to it. execute() walks it from front to back.
void CSetCommandExecutor::setParameterList(HIntentList parameters)
{
    m_parameters = parameters;
}

// ---- the run ----

int CSetCommandExecutor::execute()
{
    // The setters change these copies, while storedString() goes on reading the stored namespaces.
    // A change made earlier in the list is therefore visible through the copy but not through
    // storedString().
    CRunState run;
    run.agent = m_metadataInterface->getNVToolsNS();
    run.settings = m_metadataInterface->getNVToolsSettingsNS();
    for (const HSharedPtr &parameter : m_parameters) {
        if (parameter)
            applyParameter(run, *parameter);
    }
    // Shown before anything is stored, so these lines report what went into the copies; a failed
    // write is reported after them.
    displayAndLog(run.firstText, false, needsNewline(run.firstText), KindInfo);
    displayAndLog(run.secondText, false, needsNewline(run.secondText), KindInfo);
    writeBack(run);
    // A successful write resets the result. A polling interval of 5 with a malformed baseline URI:
    // the result is 16, turns 0 when the agent's namespace is stored, the backup is exported, and
    // a SET returns 16 from the refusal. The malformed URI alone writes nothing, so 16 is returned
    // here and no backup is made.
    if (run.result != 0)
        return run.result;
    // The export's own code is not looked at and does not change the outcome of the run.
    m_backupExport->execute();
    // Refused parameters do not fail an import that got this far. SET returns the code of the last
    // refusal.
    return m_importForm ? 0 : run.refusal;
}

// Takes one parameter through reading, gate, validation and dispatch. A refusal is noted in the
// run and ends this parameter only; the next one in the list is still tried.
void CSetCommandExecutor::applyParameter(CRunState &run, const CHIntent &parameter)
{
    bool ok = false;
    const qlonglong number = parameter.getLongLong(QLatin1String(kParameterIndex), ok);
    if (!ok)
        return;
    // The range is tested on the wide number before the cast, so a huge one cannot wrap into a
    // valid index. Whatever lies outside becomes -1, which has no case in checkPrecondition() and
    // is refused with 15.
    const int index = number >= 0 && number <= KeywordUpdateSubOperationAllowed ? int(number) : -1;
    const QString value = parameter.getString(QLatin1String(kParameterValue), ok);
    // Has to be set before the gate, as IsSelfUpdate itself is let through only once this is set:
    // "true" passes, "false" passes only after an earlier "true". The other parameters that depend
    // on it must come later in the list too.
    if (index == KeywordIsSelfUpdate && equals(value, "true"))
        m_selfUpdateSeen = true;
    if (!ok)
        return;
    // A backup holds the baseline URI masked; restoring the mask would lose the working URI.
    if (m_importForm && index == KeywordBaselineUri && value.contains(QLatin1String(vynconst::kUriMask))) {
        VYN_LOG(CLogger::Info, QStringLiteral("Masked baseline URI not imported; the stored baseline URI is kept"));
        return;
    }
    if (!checkPrecondition(index, value)) {
        run.result = run.refusal = 15;
        return;
    }
    // Tested after the precondition, so a URI refused for the current state gives 15 and only an
    // otherwise permitted one gives 16.
    if (index == KeywordBaselineUri && !isValidBaselineUri(value)) {
        displayAndLog(QStringLiteral("Argument value provided is invalid %1").arg(index), true, true, KindError);
        run.result = run.refusal = 16;
        return;
    }
    dispatch(run, index, value);
}

// The dispatchers return whether the index is theirs, not whether the setter succeeded; otherwise
// a failed agent setter would be offered to the settings as well.
void CSetCommandExecutor::dispatch(CRunState &run, int index, const QString &value)
{
    if (!dispatchAgent(run, index, value))
        dispatchSettings(run, index, value);
}

bool CSetCommandExecutor::dispatchAgent(CRunState &run, int index, const QString &value)
{
    CHIntent &agent = run.agent;
    bool changed = false;
    // Cleared when a setter's false only says that the requested mode is already in force; the
    // run's code then stays as it was.
    bool unchangedIsRefusal = true;
    switch (index) {
    case KeywordPollingIntervalInMinutes:
        changed = setPollingInterval(value.toInt(), agent, run.secondText);
        break;
    case KeywordMode: {
        run.modeGiven = true;
        // The gate has judged the value as given; from here on the substituted mode counts, also
        // for the test on an unchanged mode.
        const QString mode = substitutedMode(run, value);
        changed = setMode(mode, agent, run.secondText, run.registerRequested, run.deregisterRequested);
        unchangedIsRefusal = mode.compare(storedString(vynconst::kNamespaceNvVyn, "Mode"), Qt::CaseInsensitive) != 0;
        break;
    }
    case KeywordStagingDirectory: {
        // Without this member the parameter counts as handled, with neither a change nor a
        // refusal.
        if (!agent.hasMember(QLatin1String(kStagingDirectory)))
            return true;
        bool ok = false;
        // Read from the copy, so a second staging directory in the same list is compared with the
        // first one and not with the stored one.
        const QString old = agent.getString(QLatin1String(kStagingDirectory), ok);
        bool removePrevious = false;
        changed = setStagingDirectory(old, absoluteStagingPath(value), agent, run.secondText, removePrevious);
        // Only remembered here. The old directory is dealt with in runSideSteps(), after the new
        // path is stored, so a failed write leaves it and its contents in place.
        if (removePrevious) {
            run.removePreviousStaging = true;
            run.previousStagingDirectory = old;
        }
        break;
    }
    case KeywordOperationRequestor:
        changed = setOperationRequestor(value, agent);
        // This reaches into the other namespace, so the settings have to be marked as changed by
        // hand; otherwise the value could stay in the copy without being stored.
        if (equals(value, kOsAdministrator)) {
            run.settings.setString(QLatin1String(kUpdateSubOperationAllowed), QStringLiteral("Ignore"));
            run.settingsChanged = true;
        }
        break;
    case KeywordIsSelfUpdate:
        changed = setIsSelfUpdate(value, agent);
        break;
    case KeywordSelfUpdateStatus:
        changed = setSelfUpdateStatus(value, agent);
        break;
    case KeywordVynCompName:
        changed = setComponentName(value, agent);
        break;
    case KeywordNvkolPid:
        changed = setUpdateManagerPid(value, agent);
        break;
    case KeywordVerify:
        changed = setVerify(value, agent);
        break;
    default:
        return false;
    }
    run.agentChanged |= changed;
    // Does not stop the run, and a later refusal replaces an earlier one: 15 followed by 1 makes
    // SET return 1.
    if (!changed && unchangedIsRefusal)
        run.refusal = 1;
    return true;
}

// The counterpart for the settings' copy. Here a setter that returns false is a refusal with 1 in
// every case, with no exception like that of the unchanged mode.
bool CSetCommandExecutor::dispatchSettings(CRunState &run, int index, const QString &value)
{
    CHIntent &settings = run.settings;
    QString &first = run.firstText;
    bool changed = false;
    switch (index) {
    case KeywordForce:
        changed = setForceOptions(value, settings, first);
        break;
    case KeywordIgnoreWarnings:
        changed = setIgnoreWarnings(value, settings, first);
        break;
    case KeywordOptionalComponents:
        changed = setOptionalComponents(value, settings, first);
        break;
    case KeywordAction:
        // Three keywords share one RebootOptions record. An empty text or -1 marks the parts that
        // this keyword leaves alone.
        changed = setRebootOptions(value, QString(), -1, settings, first);
        break;
    case KeywordRebootMessage:
        changed = setRebootOptions(QString(), value, -1, settings, first);
        break;
    case KeywordRebootDelay:
        changed = setRebootOptions(QString(), QString(), value.toInt(), settings, first);
        break;
    case KeywordBaselineUri:
        changed = setUriBaseline(value, settings, first, run.baselinePending, false);
        settings.setString(QLatin1String(kUpdateSubOperationAllowed), QStringLiteral("Ignore"));
        break;
    case KeywordSaveLogs:
        changed = setSaveLogs(value, settings, first);
        break;
    case KeywordStageRetryCount:
        changed = setStageRetryCount(value.toInt(), settings, run.secondText);
        break;
    case KeywordTpmBypassFlag:
        changed = setTpmBypassFlag(value, settings, first);
        break;
    case KeywordRequestStatus:
        changed = setRequestStatus(value, settings);
        break;
    case KeywordBaselineVersion:
        changed = setBaselineVersion(value, settings);
        break;
    case KeywordInstallStageOccurredMode:
        changed = setInstallStageOccurredMode(value, settings);
        break;
    case KeywordRebootAllowed:
        changed = setRebootAllowed(value, settings, first);
        break;
    case KeywordEnableTeskQueuedUpdates:
        changed = setEnableQueuedUpdates(value, settings, first);
        // Has to be raised before the call below, which does nothing while the run's settings
        // count as unchanged.
        run.settingsChanged |= changed;
        if (changed)
            clearBaselineForQueuedUpdates(run, value);
        break;
    case KeywordDirectDeploy:
        changed = setDirectDeploy(value, settings);
        break;
    case KeywordUpdateSubOperationAllowed:
        changed = setUpdateSubOperationAllowed(value, settings);
        break;
    default:
        return false;
    }
    run.settingsChanged |= changed;
    if (!changed)
        run.refusal = 1;
    return true;
}

// Queued updates switched on in SET itself leave no baseline of their own; a refused switch leaves it.
void CSetCommandExecutor::clearBaselineForQueuedUpdates(CRunState &run, const QString &value)
{
    if (!run.settingsChanged || m_importForm || !equals(value, "true"))
        return;
    // Drops the request that a baseline URI earlier in the list may have raised, so that
    // writeBack() neither sets the state to Pending for it nor changes the requestor.
    run.baselinePending = false;
    // setFlag() leaves its line open; the break puts the baseline's report on a line of its own.
    run.firstText += QLatin1Char('\n');
    // With None, setUriBaseline() also leaves the queued updates flag alone, which a real URI
    // could switch off again.
    setUriBaseline(QStringLiteral("None"), run.settings, run.firstText, run.baselinePending, true);
    run.settings.setString(QLatin1String(kUpdateSubOperationAllowed), QStringLiteral("Ignore"));
}

// A self-update's import on a Redfish controller after an on-demand deploy returns to automatic staging.
QString CSetCommandExecutor::substitutedMode(const CRunState &run, const QString &value) const
{
    const CZEPAdapter *adapter = m_metadataInterface->getZEPAdapter();
    // All conditions must hold, and the self-update has to be seen earlier in the imported list;
    // otherwise the mode is taken as given.
    if (!m_importForm || !m_selfUpdateSeen || !adapter || !adapter->isRedfish())
        return value;
    bool ok = false;
    // Read from the copy: an imported InstallStageOccurredMode counts here only when it precedes
    // the mode in the list. After it, the value read at the start of the run decides.
    const QString occurred = run.settings.getString(QStringLiteral("InstallOrStageOccurredViaMode"), ok);
    if (ok && (equals(occurred, "DeployedInOnDemandTeskQueuedMode") || equals(occurred, "DeployedInOnDemandMode")))
        return QStringLiteral("autostage");
    return value;
}

// The settings first: when they fail, neither the agent's namespace nor anything after it is written.
void CSetCommandExecutor::writeBack(CRunState &run)
{
    if (run.settingsChanged) {
        CNVToolsSettingsNS settings;
        settings = run.settings;
        run.result = m_metadataInterface->setNVToolsSettingsNS(settings);
        if (run.result != 0) {
            displayAndLog(QStringLiteral("Failed to write into VYN settings namespace"), true, true, KindError);
            return;
        }
        // Comes after the namespace write because the copy may still hold the request status read
        // at the start and would put it back over Pending.
        if (run.baselinePending)
            markBaselineRequest();
    }
    if (run.agentChanged) {
        CNVToolsNS agent;
        agent = run.agent;
        run.result = m_metadataInterface->setNVToolsNS(agent);
        // After a failure the stored mode and path are not known to be the new ones, so the old
        // staging directory is kept and no service step runs.
        if (run.result != 0)
            displayAndLog(QStringLiteral("Failed to write into VYN namespace"), true, true, KindError);
        else
            runSideSteps(run);
    }
    // Last, since the agent's copy may still hold the earlier requestor and would overwrite this
    // direct write.
    if (run.baselinePending)
        setRequestor();
}

// A failure here is logged but leaves the result of the settings write as it is.
void CSetCommandExecutor::markBaselineRequest()
{
    if (m_metadataInterface->setString(ns(vynconst::kNamespaceSettings), ns(kRequestStatus), QStringLiteral("Pending"))
        == 0)
        VYN_AUDIT(CLogger::Info, QStringLiteral("Install state set to pending"));
    else
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to set deploy state to pending"));
}

void CSetCommandExecutor::runSideSteps(CRunState &run)
{
    if (run.removePreviousStaging)
        removePreviousStagingDirectory(run);
    // The service mode was set in setMode() or changeServiceMode() when the mode changed:
    // AutoStage to OnDemand leaves it false, so "Disabled" is stored, which a later MODE reads
    // back as a disabled service.
    if (run.modeGiven && isEsxi700Host()) {
        const QString state = CGlobal::isServiceMode() ? QStringLiteral("Running") : QStringLiteral("Disabled");
        m_metadataInterface->setString(ns(vynconst::kNamespaceNvVyn), QStringLiteral("ServiceState"), state);
    }
    // The step's code replaces that of the namespace write, so a failed step ends the run before
    // the backup and becomes its return value.
    if (run.registerRequested)
        run.result = m_registerStep->execute();
    else if (run.deregisterRequested)
        run.result = m_deregisterStep->execute();
}

// Only a directory the agent made or took as its staging directory, never the current one however named.
void CSetCommandExecutor::removePreviousStagingDirectory(const CRunState &run)
{
    const QString &old = run.previousStagingDirectory;
    const QString path = CGlobal::hostPath(old);
    bool ok = false;
    const QString current = run.agent.getString(QLatin1String(kStagingDirectory), ok);
    if (!QDir(path).exists() || CGlobal::canonicalHostPath(old) == CGlobal::canonicalHostPath(current))
        return;
    const bool refused = CGlobal::isProtectedDirectory(old);
    // A directory without the agent's mark may hold files of others. It is kept with a warning,
    // and the run's code does not change.
    if (!refused && !CGlobal::isAgentStagingDirectory(old)) {
        displayAndLog(
            QStringLiteral("Previous staging directory %1 was not created by VYN and is left in place").arg(old), true,
            true, KindWarn);
        return;
    }
    // A protected directory gets the same failure message without the removal being tried, because
    // the first condition ends the test.
    if (refused || !CGlobal::removeDirectory(path)) {
        displayAndLog(QStringLiteral("Failed to remove previous staging directory %1").arg(old), true, true, KindError);
        return;
    }
    // The mark must go with the directory. Were it kept, a directory made later under the same
    // path by someone else would count as the agent's and could be removed.
    CGlobal::unmarkAgentStagingDirectory(old);
    displayAndLog(QStringLiteral("Previous staging directory %1 deleted").arg(old), true, true, KindInfo);
}

void CSetCommandExecutor::markAgentStagingDirectory(const QString &path)
{
    if (!CGlobal::markAgentStagingDirectory(path))
        VYN_LOG(CLogger::Warn,
                QStringLiteral("Staging directory %1 not recorded as the agent's; it will not be removed when replaced")
                    .arg(path));
}

void CSetCommandExecutor::setRequestor()
{
    if (m_metadataInterface->setString(ns(vynconst::kNamespaceNvVyn), ns(kOperationRequestor), ns(kOsAdministrator))
        != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to set operation requestor to OS Administrator"));
        return;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Set operation requestor to OS Administrator"));
    // Reached only once the requestor is stored. As a direct write after that of the settings
    // copy, it overrides a DirectDeploy given in the same list.
    m_metadataInterface->setBool(ns(vynconst::kNamespaceSettings), QStringLiteral("DirectDeploy"), false);
}

// ---- preconditions ----

bool CSetCommandExecutor::checkPrecondition(int index, const QString &value)
{
    // The first switch settles what needs no look at the request status here; only the remaining
    // indexes pay for reading it below.
    switch (index) {
    case KeywordPollingIntervalInMinutes:
    case KeywordIgnoreWarnings:
    case KeywordAction:
    case KeywordRebootMessage:
    case KeywordRebootDelay:
    case KeywordSaveLogs:
    case KeywordTpmBypassFlag:
    case KeywordRebootAllowed:
    case KeywordTeskUserName:
    case KeywordTeskPassword:
    case KeywordDirectDeploy:
    case KeywordUpdateSubOperationAllowed:
        return true;
    case KeywordMode:
        return checkModeTransition(value);
    case KeywordOperationRequestor:
    case KeywordIsSelfUpdate:
    case KeywordSelfUpdateStatus:
    case KeywordVynCompName:
    case KeywordNvkolPid:
    case KeywordRequestStatus:
    case KeywordBaselineVersion:
    case KeywordVerify:
        return m_selfUpdateSeen;
    default:
        break;
    }
    const QString state = storedString(vynconst::kNamespaceSettings, kRequestStatus);
    switch (index) {
    case KeywordStagingDirectory:
        return checkStagingDirectory(state);
    case KeywordForce:
        return checkNotStaging(state, "Failed to set ForceOptions: ForceOptions cannot be set in the %1 state");
    case KeywordOptionalComponents:
        return checkNotStaging(state,
                               "Failed to set OptionalComponents: OptionalComponents cannot be set in the %1 state");
    case KeywordBaselineUri:
        return checkBaselineUri(value, state);
    case KeywordStageRetryCount:
        // Refused without a message of its own; the run only gets code 15.
        return !equals(state, "Staging");
    case KeywordInstallStageOccurredMode:
        if (!equals(state, "Staging") && !equals(state, "Installing"))
            return true;
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to set StageDeployOccuredViaMode \n"));
        return false;
    case KeywordEnableTeskQueuedUpdates:
        return checkEnableQueuedUpdates(state);
    // An index without a case in either switch ends here, -1 included.
    default:
        return false;
    }
}

// A state ending in "ing" counts as work in progress, so Staging and Installing refuse the change.
// Pending has the same ending and is let through by name; InstalledPendingReboot ends differently
// and passes.
bool CSetCommandExecutor::checkStagingDirectory(const QString &state)
{
    if (equals(state, "Pending") || !state.endsWith(QLatin1String("ing"), Qt::CaseInsensitive))
        return true;
    return refuse(QStringLiteral("Failed to set StagingDirectory: Current deploy status is %1. Staging directory "
                                 "cannot be changed in this state.")
                      .arg(state));
}

// The refusal is shown only when the state is Staging, as the left side ends the test otherwise.
// Its text needs a %1 for the state.
bool CSetCommandExecutor::checkNotStaging(const QString &state, const char *refusal)
{
    return !equals(state, "Staging") || refuse(QString::fromLatin1(refusal).arg(state));
}

// None skips the queue check only: a baseline can be cleared while tasks are queued, but not while
// the state is Staging.
bool CSetCommandExecutor::checkBaselineUri(const QString &value, const QString &state)
{
    if (!equals(value, "None") && m_metadataInterface->hasTaskQueueEntries())
        return refuse(QStringLiteral("Set baselineuri can be set only when Tesk task queue is empty"));
    if (equals(state, "Staging"))
        return refuse(QStringLiteral("Failed to set Baseline URI: Baseline URI cannot be set in the %1 state").arg(state));
    // What follows asks who controls the server. A self-update's list is not asked that, though
    // the queue and the state have been checked for it too.
    if (m_selfUpdateSeen)
        return true;
    const QString requestor = storedString(vynconst::kNamespaceNvVyn, kOperationRequestor);
    if (equals(requestor, kOsAdministrator) || equals(requestor, "Tesk Relaykit"))
        return true;
    return refuse(QStringLiteral("Failed to set Baseline URI: Server is under Mexar control, Baseline URI cannot be "
                                 "changed. Contact your Mexar administrator to change baseline"));
}

// Needs both: the OS Administrator as stored requestor and none of the three listed states.
bool CSetCommandExecutor::checkEnableQueuedUpdates(const QString &state)
{
    const QString requestor = storedString(vynconst::kNamespaceNvVyn, kOperationRequestor);
    if (equals(requestor, kOsAdministrator) && !isOneOf(state, {"Pending", "Staging", "Installing"}))
        return true;
    // Only chooses the message; the change is refused on either path.
    if (equals(requestor, "NVMexar") || equals(requestor, "NVL Mexar"))
        return refuse(QStringLiteral("Setting enable Tesk queued update flag is not allowed when system is under %1 "
                                     "control. Contact your Mexar administrator to change the flag")
                          .arg(requestor));
    return refuse(QStringLiteral("Setting enable Tesk queued update flag is not allowed in state %1").arg(state));
}

// The same mode passes in any state, because setMode() may still have to bring back a disabled
// service. From OnDemand, any state that is not in progress will do: StageFailed passes, Staging
// does not. From an automatic mode it takes Idle, a row of the table, or a self-update in the
// Installing state.
bool CSetCommandExecutor::checkModeTransition(const QString &newMode)
{
    const QString storedMode = storedString(vynconst::kNamespaceNvVyn, "Mode");
    // The stored flag and not m_selfUpdateSeen, so an IsSelfUpdate given in the same list does not
    // count here yet.
    const bool selfUpdate = m_metadataInterface->getBool(ns(vynconst::kNamespaceNvVyn), QStringLiteral("IsSelfUpdate"));
    if (newMode.compare(storedMode, Qt::CaseInsensitive) == 0)
        return true;
    const QString state = storedString(vynconst::kNamespaceSettings, kRequestStatus);
    const bool inIdle = equals(storedMode, "ondemand")
                            ? equals(state, "Pending") || !state.endsWith(QLatin1String("ing"), Qt::CaseInsensitive)
                            : equals(state, "Idle");
    if (inIdle || transitionTableAllows(storedMode, newMode, state) || (selfUpdate && equals(state, "Installing")))
        return true;
    displayAndLog(QStringLiteral("Mode cannot be set from %1 to %2 in the %3 state").arg(storedMode, newMode, state),
                  true, true, KindWarn);
    return false;
}

// Shows the reason and yields false in one expression, so a check can return it directly.
bool CSetCommandExecutor::refuse(const QString &message)
{
    displayAndLog(message, true, true, KindError);
    return false;
}

QString CSetCommandExecutor::storedString(const char *nsName, const char *key)
{
    return m_metadataInterface->getString(ns(nsName), QLatin1String(key));
}

// ---- writers of the second text ----

bool CSetCommandExecutor::setPollingInterval(int value, CHIntent &agent, QString &text)
{
    // Text that is not a number arrives as 0 from toInt() and is refused as out of range.
    if (value < kPollingMinimum || value > kPollingMaximum) {
        text += QStringLiteral("Failed to set PollingIntervalInMinutes: Value given is out of range (%1-%2)\n")
                    .arg(kPollingMinimum)
                    .arg(kPollingMaximum);
        return false;
    }
    if (!agent.setLongLong(QStringLiteral("PollingIntervalInMinutes"), value))
        return false;
    text += QStringLiteral("Set PollingIntervalInMinutes : %1\n").arg(value);
    return true;
}

bool CSetCommandExecutor::setStageRetryCount(int value, CHIntent &settings, QString &text)
{
    if (value < kRetryMinimum || value > kRetryMaximum) {
        text += QStringLiteral("Failed to set StageRetryCount: Value given is out of range (%1-%2)\n")
                    .arg(kRetryMinimum)
                    .arg(kRetryMaximum);
        return false;
    }
    if (!settings.setLongLong(QStringLiteral("StageRetryCount"), value))
        return false;
    text += QStringLiteral("Set StageRetryCount: %1\n").arg(value);
    return true;
}

// Both compare with the stored mode, so a second MODE of the same run does too.
bool CSetCommandExecutor::setMode(const QString &value, CHIntent &agent, QString &text, bool &registerRequested,
                                  bool &deregisterRequested)
{
    const QString storedMode = storedString(vynconst::kNamespaceNvVyn, "Mode");
    const bool disabled = equals(storedString(vynconst::kNamespaceNvVyn, "ServiceState"), "Disabled");
    // Setting the same mode again does nothing unless it is automatic and the service is Disabled;
    // then the service is registered anew. The true returned for it marks the agent's copy as
    // changed, without which writeBack() might not reach the side steps.
    if (value.compare(storedMode, Qt::CaseInsensitive) == 0) {
        if (!isAutomaticMode(storedMode) || !disabled) {
            displayAndLog(QStringLiteral("Mode already set to %1").arg(value), true, true, KindInfo);
            return false;
        }
        registerRequested = true;
        CGlobal::setServiceMode(true);
        return true;
    }
    if (!agent.setString(QStringLiteral("Mode"), value)) {
        text += QStringLiteral("Failed to set Mode");
        return false;
    }
    text += QStringLiteral("Set Mode: %1\n").arg(value);
    // AutoStage to AutoDeploy with a service that is not Disabled matches no branch: the mode is
    // stored and the service left alone. A service step is asked for only when the change crosses
    // between OnDemand and automatic, or when the service is Disabled.
    if (equals(storedMode, "ondemand") && isAutomaticMode(value))
        changeServiceMode(true, QStringLiteral("VYN's mode of operation is changing from OnDemand to Automatic"), text,
                          registerRequested);
    else if (isAutomaticMode(storedMode) && equals(value, "ondemand"))
        changeServiceMode(false, QStringLiteral("VYN's mode of operation is changing from Automatic to OnDemand"), text,
                          deregisterRequested);
    else if (isAutomaticMode(storedMode) && disabled && isAutomaticMode(value))
        changeServiceMode(true, QStringLiteral("VYN's mode of operation is changing from %1 to %2").arg(storedMode, value),
                          text, registerRequested);
    return true;
}

// The service step is requested except on an ESXi 7.0.0 host, where SET records the service state instead.
void CSetCommandExecutor::changeServiceMode(bool serviceMode, const QString &change, QString &text, bool &requested)
{
    if (!isEsxi700Host()) {
        requested = true;
        text += serviceMode ? QStringLiteral("Service will be registered and started")
                            : QStringLiteral("Service will be stopped and unregistered");
    }
    VYN_AUDIT(CLogger::Info, change);
    // The audit record is written only if there is a global logger; the mode change goes on
    // without one.
    if (CLogger *logger = globalLogger())
        logger->writeAuditRecord(change, 0, QString(), false, 3, 1);
    CGlobal::setServiceMode(serviceMode);
}

bool CSetCommandExecutor::setStagingDirectory(const QString &oldPath, const QString &newPath, CHIntent &agent,
                                              QString &text, bool &removePrevious)
{
    // The same directory in another spelling is a success with nothing copied or stored anew.
    // removePrevious stays as the caller set it, false, which keeps the directory in use from
    // being removed.
    if (newPath.compare(oldPath, Qt::CaseInsensitive) == 0
        || CGlobal::canonicalHostPath(newPath) == CGlobal::canonicalHostPath(oldPath)) {
        displayAndLog(QStringLiteral("Set StagingDirectory: %1\n").arg(newPath), true, true, KindInfo);
        return true;
    }
    const QString state = storedString(vynconst::kNamespaceSettings, kRequestStatus);
    const QString refusal = stagingDirectoryRefusal(oldPath, newPath, state);
    // This check does work as well: when it returns an empty text, the target exists and any
    // staged components have already been copied there.
    if (!refusal.isEmpty()) {
        text += QStringLiteral("Failed to set StagingDirectory: %1\n").arg(refusal);
        return false;
    }
    // Up to here it is a copy. The old directory is removed in runSideSteps(), and only if it
    // carries the agent's mark.
    if (hasStagedComponents(state))
        text += QStringLiteral("Staged components moved to %1\n").arg(newPath);
    // One flag for both outcomes: the old directory may go only if the new path made it into the
    // copy.
    removePrevious = agent.setString(QLatin1String(kStagingDirectory), newPath);
    text += removePrevious ? QStringLiteral("Set StagingDirectory: %1\n").arg(newPath)
                           : QStringLiteral("Failed to set StagingDirectory\n");
    // Without the mark this directory would be left in place when it is replaced in its turn.
    if (removePrevious)
        markAgentStagingDirectory(newPath);
    return removePrevious;
}

// Why the new directory cannot take over; empty once it exists, may be used, and holds the staged
// components when the state has some.
QString CSetCommandExecutor::stagingDirectoryRefusal(const QString &oldPath, const QString &newPath,
                                                     const QString &state)
{
    // UNC, protected and nested paths are refused before makePath(), so that refusing them leaves
    // no new directory behind.
    if (newPath.startsWith(QLatin1Char('\\')))
        return QStringLiteral("Target directory cannot be a UNC path");
    if (CGlobal::isProtectedDirectory(newPath))
        return QStringLiteral("Target directory cannot be a system directory");
    const QString newCanonical = CGlobal::canonicalHostPath(newPath);
    const QString oldCanonical = CGlobal::canonicalHostPath(oldPath);
    // The old directory is removed after the switch and would take a new one inside it along.
    if (isInside(newCanonical, oldCanonical))
        return QStringLiteral("Target directory cannot lie inside the current staging directory");
    // The other way round, the old directory would be part of the new one's contents, and removing
    // it would delete from the directory just taken into use.
    if (isInside(oldCanonical, newCanonical))
        return QStringLiteral("Target directory cannot hold the current staging directory");
    const QString target = CGlobal::hostPath(newPath);
    if (!QDir(target).exists() && !CGlobal::makePath(QDir(), target))
        return QStringLiteral("Target directory could not be created");
    // Only a directory the agent knows as a staging directory is taken with what it holds.
    const bool takesContents = (m_importForm || m_selfUpdateSeen) && CGlobal::isAgentStagingDirectory(newPath);
    // QDir::System makes sockets, device files and broken links count as contents too.
    if (!takesContents && !QDir(target).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).isEmpty())
        return QStringLiteral("Target directory is not empty");
    // Copied only for the states that have staged components: Staged brings them along,
    // StageFailed copies nothing.
    if (hasStagedComponents(state)
        && !CGlobal::copyDirectory(CGlobal::hostPath(oldPath), target, QStringList(), true, false, false,
                                   QStringList(), 0))
        return QStringLiteral("Copy operation Failed");
    return QString();
}

// ---- writers of the first text ----

bool CSetCommandExecutor::setTrueFalse(const QString &value, const char *member, CHIntent &settings, QString &text)
{
    // Stricter than setFlag(): a word other than true or false is a failure and leaves the member
    // as it was. The report shows True or False whatever the case of the value.
    const bool isTrue = equals(value, "true");
    const QString name = QLatin1String(member);
    if ((isTrue || equals(value, "false")) && settings.setBool(name, isTrue)) {
        text += QStringLiteral("Set %1: %2\n").arg(name, isTrue ? QStringLiteral("True") : QStringLiteral("False"));
        return true;
    }
    text += QStringLiteral("Failed to set %1\n").arg(name);
    return false;
}

bool CSetCommandExecutor::setSaveLogs(const QString &value, CHIntent &settings, QString &text)
{
    return setTrueFalse(value, "SaveLogs", settings, text);
}

bool CSetCommandExecutor::setTpmBypassFlag(const QString &value, CHIntent &settings, QString &text)
{
    return setTrueFalse(value, "TpmByPassFlag", settings, text);
}

bool CSetCommandExecutor::setIgnoreWarnings(const QString &value, CHIntent &settings, QString &text)
{
    return setTrueFalse(value, "IgnoreWarnings", settings, text);
}

// Any text but TRUE is stored as false. The report ends without a line break, so whoever adds to
// the text after it has to start a new line.
bool CSetCommandExecutor::setFlag(const QString &value, const char *member, const char *what, CHIntent &settings,
                                  QString &text)
{
    const bool flag = equals(value, "TRUE");
    const bool ok = settings.setBool(QLatin1String(member), flag);
    text += QStringLiteral("%1 %2 to : %3")
                .arg(ok ? QStringLiteral("Successfully set") : QStringLiteral("Failed to set"), QLatin1String(what),
                     trueFalse(flag));
    return ok;
}

bool CSetCommandExecutor::setRebootAllowed(const QString &value, CHIntent &settings, QString &text)
{
    return setFlag(value, "RebootAllowed", "reboot allowed flag", settings, text);
}

bool CSetCommandExecutor::setEnableQueuedUpdates(const QString &value, CHIntent &settings, QString &text)
{
    const CZEPAdapter *adapter = m_metadataInterface->getZEPAdapter();
    // A missing adapter is treated like a controller without Redfish: the flag is not touched and
    // the run gets refusal code 1.
    if (!adapter || !adapter->isRedfish()) {
        text += QStringLiteral("Set enable Tesk queued flag is valid only on systems Mk10 and above");
        return false;
    }
    return setFlag(value, kEnableQueuedUpdates, "Enable Tesk queued update", settings, text);
}

// The stored state does not decide whether the options are set; it only selects the note added to
// the report.
bool CSetCommandExecutor::setForceOptions(const QString &value, CHIntent &settings, QString &text)
{
    return setOptionRecord(kForceOptions, value, storedString(vynconst::kNamespaceSettings, kRequestStatus), settings,
                           text);
}

bool CSetCommandExecutor::setOptionalComponents(const QString &value, CHIntent &settings, QString &text)
{
    return setOptionRecord(kOptionalComponents, value, storedString(vynconst::kNamespaceSettings, kRequestStatus),
                           settings, text);
}

bool CSetCommandExecutor::setRebootOptions(const QString &action, const QString &message, int delay,
                                           CHIntent &settings, QString &text)
{
    // Held back until the record is in the settings copy again, so a failure at any step shows the
    // failure text alone.
    QString lines;
    const HSharedPtr record = settings.getHIntent(QStringLiteral("RebootOptions"));
    bool ok = bool(record);
    if (ok && !action.isEmpty()) {
        const QString stored = canonicalRebootAction(action);
        ok = record->setString(QStringLiteral("Action"), stored);
        lines += QStringLiteral("Set RebootAction: %1\n").arg(stored);
    }
    if (ok && !message.isEmpty()) {
        ok = record->setString(QStringLiteral("RebootMessage"), message);
        lines += QStringLiteral("Set RebootMessage: %1\n").arg(message);
    }
    // Zero is a real delay; a negative number means that none was given.
    if (ok && delay >= 0) {
        ok = record->setLongLong(QStringLiteral("DelaySeconds"), delay);
        lines += QStringLiteral("Set RebootDelay: %1\n").arg(delay);
    }
    ok = ok && settings.setHIntent(QStringLiteral("RebootOptions"), record);
    text += ok ? lines + QStringLiteral("RebootOptions settings will take effect during the next activation operation\n")
               : QStringLiteral("Failed to set RebootOptions\n");
    return ok;
}

bool CSetCommandExecutor::setUriBaseline(const QString &value, CHIntent &settings, QString &text,
                                         bool &baselinePending, bool onBehalfOfQueuedUpdates)
{
    // Starts over with each URI in the list, so the last one decides whether a request is raised.
    baselinePending = false;
    bool written = settings.setString(QStringLiteral("UriBaseline"), value);
    if (!written) {
        text += QStringLiteral("Failed to set Baseline URI\n");
        return false;
    }
    // The report gets the masked form, while the settings copy holds the URI as given.
    text += QStringLiteral("Set Baseline URI: %1\n").arg(CGlobal::maskedUri(value));
    const QString state = storedString(vynconst::kNamespaceSettings, kRequestStatus);
    const QString mode = storedString(vynconst::kNamespaceNvVyn, "Mode");
    // No new request is raised when the baseline is cleared for queued updates, when one is
    // already Pending, or in an import. Otherwise the version of the earlier baseline is emptied,
    // and writeBack() later stores Pending and the requestor.
    if (!onBehalfOfQueuedUpdates && !equals(state, "pending") && !m_importForm) {
        baselinePending = true;
        written = settings.setString(QStringLiteral("UriBaselineVersion"), QString());
        VYN_LOG(CLogger::Info, written ? QStringLiteral("Cleared Baseline version")
                                       : QStringLiteral("Failed to clear Baseline version"));
        text += mode.startsWith(QLatin1String("Auto"), Qt::CaseInsensitive)
                    ? QStringLiteral("The Mode is already set to Auto. Service will pick up the new baseline setting "
                                     "automatically\n")
                    : QStringLiteral("Issue stage/deploy/deployreboot command for the new baseline setting to take "
                                     "effect\n");
    }
    // A baseline and queued updates exclude each other: a real URI switches the stored flag off,
    // and clearBaselineForQueuedUpdates() covers the other direction. None leaves the flag alone.
    if (m_metadataInterface->getBool(ns(vynconst::kNamespaceSettings), ns(kEnableQueuedUpdates))
        && !equals(value, "None")) {
        written = settings.setBool(ns(kEnableQueuedUpdates), false);
        VYN_LOG(CLogger::Info, written ? QStringLiteral("Succesfully disabled enableteskqueuedupdates flag")
                                       : QStringLiteral("Failed to disable enableteskqueuedupdates flag"));
    }
    return written;
}

// ---- writers without a report ----

bool CSetCommandExecutor::setOperationRequestor(const QString &value, CHIntent &agent)
{
    // If the same run raises a baseline request, setRequestor() later stores OS Administrator over
    // this value.
    return agent.setString(ns(kOperationRequestor), value);
}

bool CSetCommandExecutor::setIsSelfUpdate(const QString &value, CHIntent &agent)
{
    // Any other word is refused with code 1. It gets this far only after an earlier "true" in the
    // list, since the gate stops it otherwise.
    if (!equals(value, "true") && !equals(value, "false"))
        return false;
    return agent.setBool(QStringLiteral("IsSelfUpdate"), equals(value, "true"));
}

bool CSetCommandExecutor::setSelfUpdateStatus(const QString &value, CHIntent &agent)
{
    return agent.setString(QStringLiteral("SelfUpdateStatus"), value);
}

bool CSetCommandExecutor::setComponentName(const QString &value, CHIntent &agent)
{
    return agent.setString(QStringLiteral("VYNCompName"), value);
}

bool CSetCommandExecutor::setUpdateManagerPid(const QString &value, CHIntent &agent)
{
    return agent.setLongLong(QStringLiteral("NVKOLPID"), value.toLongLong());
}

bool CSetCommandExecutor::setVerify(const QString &value, CHIntent &agent)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Setting autoVerify=%1").arg(value));
    return agent.setString(QStringLiteral("Verify"), value);
}

bool CSetCommandExecutor::setRequestStatus(const QString &value, CHIntent &settings)
{
    // Goes out with the settings copy; a baseline request raised in the same run then replaces it
    // with Pending.
    return settings.setString(ns(kRequestStatus), value);
}

bool CSetCommandExecutor::setBaselineVersion(const QString &value, CHIntent &settings)
{
    // A baseline URI later in the list can empty this member again, so the version should follow
    // the URI.
    return settings.setString(QStringLiteral("UriBaselineVersion"), value);
}

bool CSetCommandExecutor::setInstallStageOccurredMode(const QString &value, CHIntent &settings)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Setting occuredmode=%1").arg(value));
    return settings.setString(QStringLiteral("InstallOrStageOccurredViaMode"), value);
}

bool CSetCommandExecutor::setDirectDeploy(const QString &value, CHIntent &settings)
{
    // Any text but "true" switches direct deployment off.
    const bool flag = equals(value, "true");
    VYN_LOG(CLogger::Info, QStringLiteral("Setting DIRECT_DEPLOY=%1").arg(flag ? 1 : 0));
    return settings.setBool(QStringLiteral("DirectDeploy"), flag);
}

bool CSetCommandExecutor::setUpdateSubOperationAllowed(const QString &value, CHIntent &settings)
{
    VYN_LOG(CLogger::Info, QStringLiteral("Setting updatesuboperationallowed = %1").arg(value));
    // A baseline URI or an OS Administrator requestor later in the list sets this member back to
    // Ignore, so the last of them counts.
    return settings.setString(ns(kUpdateSubOperationAllowed), value);
}
