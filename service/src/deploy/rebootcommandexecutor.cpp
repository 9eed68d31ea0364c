/*
 * Requests the host's reboot through esxcli and keeps the request state in step with it. execute
 * passes the gate, syncs the settings, takes the reboot options from them, asks for confirmation
 * where that applies, and records "Activating" before esxcli is called; a refused request ends as
 * "ActivateFailed". The gate weighs the override flag, the requestor, the request state, the mode
 * and the allowed sub-operation. esxcli's output goes to a log file, which is read back after a
 * failure to explain it.
 */
#include "deploy/rebootcommandexecutor.h"

#include "app/command.h"

#include "constants/constants.h"
#include "global/global.h"
#include "hintent/cvynrebootoptions.h"
#include "logger/logger.h"
#include "state/vynmetadatainterface.h"

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QStringList>

#include <unistd.h>

#include <cstdlib>

namespace {

// The numbers serve both as message numbers for the recorded state and as results: execute returns
// 34 or 56 to its caller. Changing one therefore changes both.
enum RebootMessage {
    kStateChangedInServerSettings = 17,
    kSuccess = 34,
    kRebootError = 56,
    kWaitingForUpdateManagerInstruction = 82,
    kHigherVYNModeIsNeeded = 83,
    kSystemNotInMaintenanceMode = 109,
    kRebootingSystem = 123
};

constexpr int kDefaultDelaySeconds = 60;
constexpr int kLongestDelaySeconds = 3600;

const QString kRootNs = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kSettingsNs = QLatin1String(vynconst::kNamespaceSettings);
const QString kRebootOptions = QStringLiteral("RebootOptions");
const QString kProgram = QStringLiteral("esxcli");
// The reboot request and the maintenance-mode query return at once (the reboot comes after its delay):
// one that has not ended by then never will, and is killed as a failed request.
constexpr int kEsxcliLimitMs = 5 * 60 * 1000;

QString env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? QString::fromLocal8Bit(value) : QString();
}

bool isMiniIsoBoot()
{
    bool ok = false;
    // An unset variable arrives as empty text, which toInt rejects, so only a value that parses to
    // 1 counts.
    return env("MINISOSOLVANE").toInt(&ok) == 1 && ok;
}

void writeAudit(const QString &text)
{
    if (CLogger *logger = globalLogger())
        logger->writeAuditRecord(text, 0, QString(), false, 3, 1);
}

// The command as a shell would read it, its output going to the file.
QString shownCommand(const QStringList &arguments, const QString &outputFile)
{
    // Text for the log only. runToFile hands over the argument list itself, so a reboot message
    // with spaces or quotes stays one argument however it is displayed here.
    QStringList words{kProgram};
    for (const QString &argument : arguments)
        words << CGlobal::quoteShellWord(argument);
    return words.join(QLatin1Char(' ')) + QStringLiteral(" > ") + CGlobal::quoteShellWord(outputFile)
           + QStringLiteral(" 2>&1");
}

// Runs esxcli with the arguments, its output going to the file; the exit status (SIGKILL when the
// limit passed).
int runToFile(const QStringList &arguments, const QString &outputFile)
{
    return CGlobal::runProgramToFile(kProgram, arguments, outputFile, false, kEsxcliLimitMs);
}

QString contentsOf(const QString &file, bool &read)
{
    QString text;
    // Nothing is kept on the null device, so it is reported as not read; callers then skip their
    // console entry instead of logging an empty one.
    read = file != QProcess::nullDevice() && CGlobal::readFileContents(text, file);
    return text;
}

// A console log of the host tool: the file written, and its name as the log shows it.
struct CConsoleLog
{
    QString file;
    QString shown;
};

// The staging directory when it takes the file, else the agent's log directory, else the null
// device, so that the command never depends on its log. The file is made afresh without following links.
CConsoleLog consoleLogFile(const QString &stagingDirectory, const QString &name)
{
    QList<CConsoleLog> places;
    if (!stagingDirectory.isEmpty())
        places << CConsoleLog{CGlobal::hostPath(stagingDirectory) + QLatin1Char('/') + name,
                              stagingDirectory + QLatin1Char('/') + name};
    // A relative log directory is passed over, because the file would land wherever the process
    // happens to be working.
    if (CGlobal::logDirectory().isAbsolute()) {
        const QString logFile = CGlobal::logDirectory().filePath(name);
        places << CConsoleLog{logFile, logFile};
    }
    for (const CConsoleLog &place : places) {
        // Opening the file is the test whether this place can be used. The descriptor is closed at
        // once, since the command is later given the file by its path.
        const int fd = CGlobal::openFileForWritingNoLinks(place.file);
        if (fd >= 0) {
            ::close(fd);
            return place;
        }
        VYN_LOG(CLogger::Warn, QStringLiteral("The console log %1 cannot be written").arg(place.shown));
    }
    return CConsoleLog{QProcess::nullDevice(), QProcess::nullDevice()};
}

// One line of standard input, read a byte at a time so that nothing past it is taken from a pipe.
QString readAnswerLine()
{
    // End of input and a read error end the line as well. A closed standard input thus gives empty
    // text, which isConfirmed takes as a refusal.
    QByteArray line;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
        line.append(c);
    return QString::fromLocal8Bit(line);
}

// The reboot options of the settings; the defaults, with a warning, when the record has none.
HSharedPtr rebootOptions(CVYNMetadataInterface &metadata)
{
    // A missing member and a null record both lead to the defaults, so the caller can dereference
    // the result without a check.
    HSharedPtr options =
        metadata.hasMember(kSettingsNs, kRebootOptions) ? metadata.getHIntent(kSettingsNs, kRebootOptions) : HSharedPtr();
    if (options)
        return options;
    VYN_LOG(CLogger::Warn, QStringLiteral("RebootOptions not found in VYN settings, using the default reboot options"));
    return HSharedPtr(new CVYNRebootOptions());
}

int delaySecondsOf(const CHIntent &options)
{
    bool ok = false;
    const qlonglong delay = options.getLongLong(QStringLiteral("DelaySeconds"), ok);
    // A value out of range becomes 60, not the nearest limit: 59 gives 60, 3600 stays, 3601 gives
    // 60. The test is made on the 64-bit value before the cast; 4294967596 cut down to 32 bits
    // would otherwise pass as 300.
    if (ok && delay >= kDefaultDelaySeconds && delay <= kLongestDelaySeconds)
        return int(delay);
    VYN_LOG(CLogger::Warn, QStringLiteral("Reboot delay %1 is outside %2 to %3 seconds, using %2 seconds")
                               .arg(ok ? QString::number(delay) : QStringLiteral("(missing)"))
                               .arg(kDefaultDelaySeconds)
                               .arg(kLongestDelaySeconds));
    return kDefaultDelaySeconds;
}

bool isRebootAction(const QString &action)
{
    // The comparison is exact, including case. "yes" or empty text matches nothing, and execute
    // then reports that a manual reboot is required.
    for (const char *allowed : {"Always", "IfNeeded", "Yes", "No"}) {
        if (action == QLatin1String(allowed))
            return true;
    }
    return false;
}

} // namespace

CRebootCommandExecutor::CRebootCommandExecutor(bool runningAsService, bool silent,
                                               CVYNMetadataInterface *metadataInterface, bool confirmation,
                                               bool taskQueueMode)
    : CCommandExecutor(runningAsService, silent, metadataInterface)
    , m_confirmation(confirmation)
    , m_taskQueueMode(taskQueueMode)
{
    CRebootCommandExecutor::setIsRebootAllowedFlag(true);
}

void CRebootCommandExecutor::setOverrideFlag(bool overrideFlag)
{
    // Once set, the gate returns true before it looks at request state, mode or sub-operation. The
    // mode and sub-operation logged below are the settings being passed over. The flag also
    // selects the audit text in execute.
    m_override = overrideFlag;
    VYN_LOG(CLogger::Info,
            QStringLiteral("Overriding the present VYN settings to perform reboot action due to reset server task"));
    VYN_LOG(CLogger::Info, QStringLiteral("The present VYN mode value is (%1)")
                               .arg(m_metadataInterface->getString(kRootNs, QStringLiteral("Mode"))));
    VYN_LOG(CLogger::Info,
            QStringLiteral("The present suboperation allowed value is (%1)")
                .arg(m_metadataInterface->getString(kSettingsNs, QStringLiteral("UpdateSubOperationAllowed"))));
}

bool CRebootCommandExecutor::isCommandAllowed()
{
    const QString requestor = m_metadataInterface->getString(kRootNs, QStringLiteral("OperationRequestor"));
    if (m_override)
        return true;
    const bool miniIso = isMiniIsoBoot();
    if (miniIso)
        VYN_LOG(CLogger::Info, QStringLiteral("MINISOSOLVANE flag is enabled\n"));
    const QString requestStatus = m_metadataInterface->getString(kSettingsNs, QStringLiteral("RequestStatus"));
    // The order of the tests matters. A task-queue request of the OS Administrator depends on
    // m_rebootAllowed alone, whatever the request state. "InstalledPendingReboot" comes before the
    // mini ISO test, so its stricter checks apply there too. The mini ISO then admits any other
    // state, which would be refused elsewhere.
    if (isOneOfWords(requestor, {"OS Administrator"}) && m_taskQueueMode && !miniIso)
        return m_rebootAllowed;
    if (isOneOfWords(requestStatus, {"InstalledPendingReboot"}))
        return isPendingRebootAllowed(requestStatus);
    if (miniIso) {
        VYN_LOG(CLogger::Info, QStringLiteral("MINISOSOLVANE flag is enabled\n"));
        return true;
    }
    displayAndLog(QStringLiteral("Current deploy status is %1. Activation cannot be performed.").arg(requestStatus),
                  true, true, KindInfo);
    return false;
}

bool CRebootCommandExecutor::isRebootDetectedSinceDeploy()
{
    const QString saved = m_metadataInterface->getString(kRootNs, QStringLiteral("LastBootUptime"));
    // The tolerance is added to the saved time, so that the same boot, computed a little
    // differently on a later occasion, is not taken for a new one. Only a boot time strictly later
    // than the sum counts. Text that does not parse stays invalid through addSecs and is caught
    // below.
    const QDateTime savedBoot =
        QDateTime::fromString(saved, QStringLiteral("yyyyMMddhhmmss")).addSecs(CGlobal::kSameBootToleranceSeconds);
    QDateTime currentBoot;
    // Without both times no reboot counts as detected.
    if (!savedBoot.isValid() || !CGlobal::getLastBootTime(currentBoot) || !currentBoot.isValid())
        return false;
    return savedBoot < currentBoot;
}

bool CRebootCommandExecutor::isPendingRebootAllowed(const QString &requestStatus)
{
    const QString subOperation = m_metadataInterface->getString(kSettingsNs, QStringLiteral("UpdateSubOperationAllowed"));
    const QString mode = m_metadataInterface->getString(kRootNs, QStringLiteral("Mode"));
    // A reboot since the deploy has already done what this command is for, so a second one is
    // refused and the user is pointed to the verification.
    if (isRebootDetectedSinceDeploy()) {
        displayAndLog(QStringLiteral("Reboot detected. Use -verify command to move the state to activated"), true,
                      true, KindInfo, 7);
        return false;
    }
    // A mode without "Auto", such as "ondemand", needs no permission from the sub-operation, and
    // "Ignore" lifts the requirement for the automatic modes.
    if (!mode.contains(QLatin1String("Auto"), Qt::CaseInsensitive)
        || subOperation.contains(QLatin1String("Ignore"), Qt::CaseInsensitive))
        return true;
    int message = 0;
    // Here the mode is automatic, and both settings must name the reboot. Mode "AutoStage" with
    // sub-operation "Stage" gives 82; with "Reboot" as sub-operation it gives 83, since the mode
    // itself does not reach that far.
    if (!subOperation.contains(QLatin1String("Reboot"), Qt::CaseInsensitive))
        message = kWaitingForUpdateManagerInstruction;
    else if (!mode.contains(QLatin1String("Reboot"), Qt::CaseInsensitive))
        message = kHigherVYNModeIsNeeded;
    else
        return true;
    QList<int> none;
    QList<QStringList> noArgs;
    // The state is written back as it was; only the message with the reason is new. Its result is
    // not looked at, as the gate refuses in any case.
    setStateAndMessage(requestStatus, message, none, false, noArgs, QString());
    return false;
}

int CRebootCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    // Runs before the options are read, so that a change it brings to the stored settings counts
    // in this run. The gate above has worked with the values from before the sync.
    m_metadataInterface->syncFromZEP(true, false, false, true);
    const HSharedPtr options = rebootOptions(*m_metadataInterface);
    bool ok = false;
    const QString action = options->getString(QStringLiteral("Action"), ok);
    // Must be set before the first reportState call. In task-queue mode reportState then does
    // nothing and returns 0, so the reboot goes ahead without touching the request state.
    m_reportStates = !m_taskQueueMode;
    if (!isRebootAction(action)) {
        displayAndLog(QStringLiteral("Manual reboot is required as Operation requestor requested a manual reboot"),
                      true, true, KindError);
        return 1;
    }
    // A service has nobody at its standard input, so it never asks, even when a confirmation was
    // requested.
    if (m_confirmation && !m_runningAsService && !isConfirmed()) {
        displayAndLog(QStringLiteral("Activate aborted"), true, true, KindError);
        return 1;
    }
    // Any result but 0 stops the command while no reboot has been requested yet; a host must not
    // go down with its activation unrecorded.
    if (const int result = reportActivating())
        return result;
    const int delay = delaySecondsOf(*options);
    writeAudit(m_override ? QStringLiteral("VYN is requesting system reboot in order to perform reset server task")
                          : QStringLiteral("VYN is requesting system reboot"));
    // Audit entries still held in memory could be lost when the host goes down, so they are
    // written out before the request.
    if (CLogger *logger = globalLogger())
        logger->flushAuditLog();
    if (requestReboot(options->getString(QStringLiteral("RebootMessage"), ok), delay)) {
        displayAndLog(QStringLiteral("System is going to be rebooted in %1 seconds").arg(delay), true, true, KindInfo);
        return kSuccess;
    }
    // If the failure itself cannot be recorded, that result is returned in place of 56.
    if (const int result = reportState(QStringLiteral("ActivateFailed"), kRebootError))
        return result;
    displayAndLog(QStringLiteral("Reboot Failed"), true, true, KindError);
    return kRebootError;
}

bool CRebootCommandExecutor::isConfirmed()
{
    displayAndLog(QStringLiteral("Ready to activate\nneed to reboot the server\nproceed with reboot?[yes/no]:"), true,
                  false, KindInfo);
    // Any line containing "yes" confirms, in upper or lower case; "y" or an empty line aborts.
    return readAnswerLine().contains(QLatin1String("yes"), Qt::CaseInsensitive);
}

int CRebootCommandExecutor::reportState(const QString &state, int messageNumber)
{
    if (!m_reportStates)
        return 0;
    QList<int> none;
    QList<QStringList> noArgs;
    return setStateAndMessage(state, messageNumber, none, false, noArgs, QString());
}

int CRebootCommandExecutor::reportActivating()
{
    // Both values are saved before the attempt, because a failed reportState may already have
    // changed one of them.
    const QStringList keys{QStringLiteral("RequestStatus"), QStringLiteral("MessageID")};
    QStringList before;
    for (const QString &key : keys)
        before << m_metadataInterface->getString(kSettingsNs, key);
    const int result = reportState(QStringLiteral("Activating"), kSuccess);
    // 17 is handed on without putting the old values back; execute still stops on it, as on any
    // result but 0.
    if (result == 0 || result == kStateChangedInServerSettings)
        return result;
    VYN_LOG(CLogger::Warn, QStringLiteral("Activating was not recorded; no reboot is requested and the request "
                                          "goes back to %1")
                               .arg(before.first()));
    // Each value is restored on its own, so a failed write of the state does not keep the message
    // from being restored. The caller gets the original failure, not that of the restoration.
    for (int i = 0; i < keys.size(); ++i) {
        if (m_metadataInterface->setString(kSettingsNs, keys.at(i), before.at(i)) != 0)
            VYN_LOG(CLogger::Error, QStringLiteral("Failed to set %1 back to %2").arg(keys.at(i), before.at(i)));
    }
    return result;
}

bool CRebootCommandExecutor::requestReboot(const QString &message, int delaySeconds)
{
    updateGranularStatus(kRebootingSystem, QString(), true);
    return rebootSystem(message, delaySeconds);
}

bool CRebootCommandExecutor::rebootSystem(QString message, int delaySeconds)
{
    const QString stagingDirectory = m_metadataInterface->getString(kRootNs, QStringLiteral("StagingDirectory"));
    const CConsoleLog consoleLog = consoleLogFile(stagingDirectory, QStringLiteral("vynsystemreboot.log"));
    // With a delay of 60 this runs "esxcli system shutdown reboot -d 60 -r" followed by the
    // message as the reason.
    const QStringList arguments{QStringLiteral("system"), QStringLiteral("shutdown"), QStringLiteral("reboot"),
                                QStringLiteral("-d"),     QString::number(delaySeconds), QStringLiteral("-r"),
                                message};
    const QString command = shownCommand(arguments, consoleLog.shown);
    VYN_LOG(CLogger::Info, QStringLiteral("Rebooting the system using command (%1)").arg(command));
    // Exit status 0 means that the request was accepted; the reboot itself follows after the
    // delay, while this process goes on. Any other status, including that of a run killed at the
    // limit, leads to the failure records below.
    if (runToFile(arguments, consoleLog.file) == 0)
        return true;
    const QString failed = QStringLiteral("Rebooting the system using command (%1) failed").arg(command);
    VYN_LOG(CLogger::Error, failed);
    writeAudit(failed);
    bool read = false;
    const QString contents = contentsOf(consoleLog.file, read);
    if (read) {
        const QString shown = QStringLiteral("Console log content for the command is : [%1]").arg(contents);
        VYN_LOG(CLogger::Info, shown);
        writeAudit(shown);
    }
    // esxcli refuses this reboot on a host that is not in maintenance mode, so that is looked into
    // as a likely cause. The outcome is still false, whatever the query finds.
    recordMaintenanceMode(stagingDirectory);
    return false;
}

void CRebootCommandExecutor::recordMaintenanceMode(const QString &stagingDirectory)
{
    const CConsoleLog queryLog = consoleLogFile(stagingDirectory, QStringLiteral("vynmaintenancemode.log"));
    const QStringList arguments{QStringLiteral("system"), QStringLiteral("maintenanceMode"), QStringLiteral("get")};
    // The exit status is ignored, since the text decides: without readable output, or without
    // "Disabled" in it, no message is recorded.
    runToFile(arguments, queryLog.file);
    bool read = false;
    const QString contents = contentsOf(queryLog.file, read);
    if (!read)
        return;
    VYN_LOG(CLogger::Info, QStringLiteral("Console log content for the command (%1) is : %2")
                               .arg(shownCommand(arguments, queryLog.shown), contents));
    if (!contents.contains(QLatin1String("Disabled"), Qt::CaseInsensitive))
        return;
    m_metadataInterface->setString(kSettingsNs, QStringLiteral("MessageID"),
                                   CGlobal::messageName(kSystemNotInMaintenanceMode));
    // Passes the maintenance-mode message on straight away, before control returns to execute,
    // which goes on to report "ActivateFailed" with its own number 56.
    if (m_metadataInterface->syncNVToolsToMX(true, false) != 0)
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to patch Maintenance mode information to MX"));
}
