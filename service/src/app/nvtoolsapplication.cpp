/*
 * Implements the application object behind both ways of running the agent: the service's polling
 * tick and the single on-demand command. A tick reloads unread credentials, recreates absent local
 * records, follows a running self-update and, on the first tick or once the polling limit has
 * passed, starts the auto mode, which recovers, synchronises with the controller and then deploys
 * according to the update mode it finds. An on-demand run parses the arguments, applies the
 * controller credentials, does much the same recovery and synchronising, and then executes the one
 * command. Both paths share the metadata object and the adapter, and hand their work to executors
 * from the command factory. The order matters throughout: recovery comes before synchronising, and
 * synchronising before any decision that reads the request state, the mode or the requestor.
 */
#include "app/nvtoolsapplication.h"

#include "app/command.h"
#include "app/commandexecutor.h"
#include "app/commandexecutorfactory.h"
#include "app/commandlineparser.h"
#include "app/nvtools.h"
#include "constants/constants.h"
#include "deploy/installcommandexecutor.h"
#include "global/clock.h"
#include "global/global.h"
#include "hintent/chintent.h"
#include "hintent/crecordslock.h"
#include "logger/logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <exception>
#include <initializer_list>

namespace {

const QString kNvVyn = QLatin1String(vynconst::kNamespaceNvVyn);
const QString kSettings = QLatin1String(vynconst::kNamespaceSettings);
const char kVYNData[] = "CVYNData";
const char kVYNSettingsData[] = "CVYNSettingsData";
const char kSystemInventory[] = "CSystemInventory";
const char kTeskDetails[] = "CVYNTeskDetails";
const char kIsRead[] = "isread";
const char kOsAdministrator[] = "OS Administrator";

// Relative to the bin directory: programFile puts the install directory and "bin/" in front and
// cleanPath folds the "..", so the file is looked for in data/ beside bin/.
const char kSettingsDefaultsFile[] = "../data/VYNSettings.json";
// Marker of an initialisation that has not finished. While it exists, the auto mode and most
// on-demand commands go through recoverInitialisation first, and failStalledSelfUpdate takes it as
// a sign that an installation is still under way.
const char kRecoveryFile[] = "/usr/local/vyn/vyn_recovery.dat";
const char kLogDirectory[] = "/opt/vyn/tmp/";
const char kVitalBackup[] = "/opt/vyn/vital/backup_cfg.dat";
const char kBackupName[] = "backup_cfg.dat";
const char kSelfUpdateBackupName[] = "backup_cfg_selfupdate.dat";
// Configuration kept across an installation, relative to bin/ like the defaults file.
// restoreSettingsFromInstallingBackup imports it once and then removes or renames it.
const char kInstallingBackup[] = "../config/backup_cfg_installing.dat";
const char kFailedSuffix[] = ".failed";

// The two bounds serve only the text of the warning in readPollingInterval; the range test itself
// is in pollingIntervalInRange, so a changed range has to be changed in both places.
const int kMinimumInterval = 2;
const int kMaximumInterval = 1440;
const int kDefaultInterval = 5;
// Stays in effect for a tick whose read of the stored interval throws, giving a limit of two
// minutes.
const int kIntervalOnReadFailure = 2;
const qint64 kMinuteMs = 60000;
// Ten minutes, the limit that pollLimit uses while a schedule is active and the stored interval is
// 15 minutes or longer.
const qint64 kScheduleLimitMs = 600000;
const int kScheduleIntervalThreshold = 15;
const qint64 kSelfUpdateRefreshMs = 30000;
// Six hours: 6 x 60 x 60 x 1000 ms.
const qint64 kSelfUpdateLimitMs = 21600000;
// One byte less than 1 MiB. The comparison is a strict "greater than", so a log of 1,048,575 bytes
// stays and one of 1,048,576 bytes is removed.
const qint64 kComponentLogLimit = 1048575;
const int kBoxWidth = 100;

// Compares the whole text, not a part of it, so "autodeploy" does not match "autodeployreboot".
// The tests for any auto mode use contains() instead.
bool sameText(const QString &text, const char *word)
{
    return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

bool isOsAdministrator(const QString &requestor)
{
    return sameText(requestor, kOsAdministrator);
}

// A file of the program's directory as the agent names it; host paths go through CGlobal::hostPath.
QString programFile(const char *relative)
{
    return QDir::cleanPath(QLatin1String(vynconst::kInstallDirectory) + QStringLiteral("bin/")
                           + QLatin1String(relative));
}

QString logDirectoryFile(const char *name)
{
    return QLatin1String(kLogDirectory) + QLatin1String(name);
}

// Takes the path as the agent names it and maps it through hostPath itself, so callers pass the
// unmapped path. A symbolic link whose target is gone counts as absent, because QFileInfo::exists
// follows links.
bool hostFileExists(const QString &path)
{
    return QFileInfo::exists(CGlobal::hostPath(path));
}

// A command parameter of that name, without a value.
HSharedPtr namedParameter(const QString &name)
{
    HSharedPtr object(new CHIntent);
    object->setString(QStringLiteral("parameter_name"), name);
    return object;
}

HSharedPtr parameter(const QString &name, const QString &value)
{
    HSharedPtr object = namedParameter(name);
    object->setString(QStringLiteral("parameter_value"), value);
    return object;
}

// The executor of the command, null when the factory builds none.
QSharedPointer<CCommandExecutor> buildExecutor(CCommandExecutorFactory factory, int index,
                                               const HIntentList &parameters = HIntentList())
{
    // The factory is a copy, so callers can pass a temporary or a const one although
    // createCommandExecutor is called on it here.
    QSharedPointer<CCommandExecutor> executor;
    // The last argument is the installer flag, which is false for whatever is built through this
    // helper; executeCommand calls the factory directly because it has a real flag to pass.
    if (!factory.createCommandExecutor(index, parameters, executor, false))
        return {};
    return executor;
}

// Runs one step of a tick and turns anything it throws into a log line. The caller carries on
// after it, which pollOnce relies on to restart its timer even when an auto mode run has thrown.
template <class Step>
void guarded(Step step)
{
    try {
        step();
    } catch (const std::exception &error) {
        VYN_LOG(CLogger::Error, QStringLiteral("Application error: %1\n").arg(QString::fromUtf8(error.what())));
    } catch (...) {
        VYN_LOG(CLogger::Info, QStringLiteral("Unknown application error\n"));
    }
}

// Asks for the global logger at each call and keeps no pointer, since runAutoMode destroys and
// recreates it on every run. Without a logger the record is dropped.
void writeAuditRecord(const QString &text)
{
    if (CLogger *logger = globalLogger())
        logger->writeAuditRecord(text, 0, QString(), false, 3, 1);
}

void flushAuditLog()
{
    if (CLogger *logger = globalLogger())
        logger->flushAuditLog();
}

// ---- the credentials record's "isread" ----

bool sameCredentials(const CHIntent &first, const CHIntent &second)
{
    // Compares the returned texts and ignores whether a member was present. "isread" is left out
    // on purpose: it is the member saveReadFlag is about to change and says nothing about which
    // credentials these are.
    for (const char *member : {"passphrase", "username", "password", "certificatepath", "privatekeypath",
                               "privatekeypassword", "providertype"}) {
        bool ok = false;
        if (first.getString(QLatin1String(member), ok) != second.getString(QLatin1String(member), ok))
            return false;
    }
    return true;
}

// "isread" set in the record as it stands under the records lock, so that credentials another
// process stored meanwhile are kept; with `loaded`, only while the record still holds those.
bool saveReadFlag(bool read, const CHIntent *loaded)
{
    // Held until the function returns, so that loading, comparing and saving form one step.
    // Released earlier, a record stored by another process between the load and the save would be
    // overwritten with the old one.
    const CRecordsLock lock;
    if (!lock.isHeld())
        return false;
    bool ok = false;
    const HSharedPtr record = CHIntent::loadFromJsonFile(QLatin1String(kTeskDetails), ok);
    // Suppose the tick reloaded after seeing credentials A and another process has stored B since.
    // The comparison fails, "isread" stays as B's writer left it, and an unread B is picked up by
    // the next tick. A null `loaded` skips the comparison, which the stop of the service uses.
    if (!record || (loaded && !sameCredentials(*record, *loaded)))
        return false;
    record->setClassName(QLatin1String(kTeskDetails));
    record->setBool(QLatin1String(kIsRead), read);
    CHIntent::saveToJsonFile(record, QLatin1String(kTeskDetails), ok);
    return ok;
}

// ---- the system-details box ----

QString boxRow(const QString &label, const QString &value)
{
    // Pads to 99 columns and adds the bar as the 100th, matching the rule line of kBoxWidth
    // dashes. leftJustified does not cut, so a longer value pushes the bar outwards and stays
    // readable in full.
    return QStringLiteral("|          %1: %2").arg(label, value).leftJustified(kBoxWidth - 1) + QLatin1Char('|');
}

// Gives no rows when the controller does not report its version, so the box shows just the
// operating system. The firmware is printed with two decimals: 2.1 appears as "2.10".
QString controllerRows(CZEPAdapter &adapter)
{
    int generation = 0;
    float firmware = 0;
    if (adapter.getTeskVersion(generation, firmware, false) != 0)
        return {};
    return boxRow(QStringLiteral("TESK Type"), QStringLiteral("Tesk%1").arg(generation))
         + boxRow(QStringLiteral("Firmware Version"), QString::number(double(firmware), 'f', 2));
}

QString operatingSystemRows()
{
    QString name;
    QString version;
    if (!CGlobal::getOsVersion(name, version))
        return {};
    return boxRow(QStringLiteral("OS Name"), name) + boxRow(QStringLiteral("OS Version"), version);
}

// Removes the whole log when it has grown too large; no older copy is kept. QFileInfo reports size
// 0 for an absent file, so that case needs no test of its own.
void removeOversizedComponentLog()
{
    const QString path = CGlobal::hostPath(QLatin1String(vynconst::kComponentLog));
    if (QFileInfo(path).size() > kComponentLogLimit)
        QFile::remove(path);
}

// The request states in which an automatic deploy of that command goes ahead for the appliance.
bool deployAllowed(int index, const QString &state)
{
    if (isOneOfWords(state, {"Staged", "Installing", "Scheduled"}))
        return true;
    // An appliance request that is installed and waiting for its reboot goes ahead in
    // autodeployreboot mode, and is refused in autodeploy mode.
    return index == CommandDeployReboot && sameText(state, "InstalledPendingReboot");
}

// The scheduled deploy's results that ran no stage or deploy: nothing to do, no step, or a step refused.
bool isScheduleResultWithoutRun(int result)
{
    return result == 0 || result == 1 || result == 15 || result == 50;
}

// A DEPLOYFINISH at work in another process holds the run lock; the marker is then left to it.
bool isInitialisationAtWork()
{
    if (!CGlobal::isOnDemandLockHeld())
        return false;
    VYN_LOG(CLogger::Info, QStringLiteral("VYN initialization is in progress in another process"));
    return true;
}

// Moves a backup that could not be imported out of the way under the name plus ".failed".
// restoreSettingsFromInstallingBackup looks for the plain name, so the same file is not imported
// again by the next command; if the rename fails, the plain name remains and the next command
// tries it again.
void setAsideFailedBackup(const QString &path)
{
    const QString failed = path + QLatin1String(kFailedSuffix);
    const QString file = CGlobal::hostPath(path);
    const QString target = CGlobal::hostPath(failed);
    // QFile::rename does not replace an existing file, so the ".failed" copy of an earlier attempt
    // has to go first.
    QFile::remove(target);
    if (QFile::rename(file, target))
        VYN_LOG(CLogger::Error, QStringLiteral("The configuration import from %1 failed; the file is kept as %2")
                                    .arg(path, failed));
    else
        VYN_LOG(CLogger::Error, QStringLiteral("The configuration import from %1 failed and the file could not be "
                                               "renamed to %2")
                                    .arg(path, failed));
}

} // namespace

// ---- the object ----

CNVTOOLSApplication::CNVTOOLSApplication(int &argc, char **argv, bool bootEnvironment, bool supportedController,
                                         bool miniIso)
    : QCoreApplication(argc, argv)
    , m_adapter(QCoreApplication::applicationDirPath(), bootEnvironment, supportedController)
    , m_metadata(&m_zepInterface, &m_jsonInterface)
    , m_zepInterface(&m_adapter, bootEnvironment, miniIso)
    , m_jsonInterface(bootEnvironment, supportedController, &m_adapter)
    , m_bootEnvironment(bootEnvironment)
    , m_supportedController(supportedController)
    , m_miniIso(miniIso)
    , m_argc(argc)
    , m_argv(argv)
{
    CGlobal::setLockDirectory(CGlobal::programDirectory());
}

CNVTOOLSApplication::~CNVTOOLSApplication() = default;

// Decodes the argument vector afresh at each call, with the program's own name as the first entry;
// cleanArguments takes that entry off.
QStringList CNVTOOLSApplication::getArguments() const
{
    QStringList arguments;
    for (int index = 0; index < m_argc; ++index)
        arguments << QString::fromLocal8Bit(m_argv[index]);
    return arguments;
}

// Looks for the process recorded under "NVKOLPID". A stored value of zero or below means no
// process and is answered without asking the system.
bool CNVTOOLSApplication::isUpdateManagerRunning()
{
    const int processId = m_metadata.getInteger(kNvVyn, QStringLiteral("NVKOLPID"));
    return processId > 0 && CGlobal::isProcessAlive(processId);
}

// Reads the stored records only, so its answer is as fresh as the last synchronisation. A
// "SelfUpdateStatus" other than "None" settles the question alone: "InProgress" is true, any other
// text, an empty one included, is false. With "None" the answer comes from the "IsSelfUpdate" flag
// together with a living update manager process.
bool CNVTOOLSApplication::isSelfUpdateInProgress()
{
    const QString status = m_metadata.getString(kNvVyn, QStringLiteral("SelfUpdateStatus"));
    if (!sameText(status, "None"))
        return sameText(status, "InProgress");
    if (!m_metadata.getBool(kNvVyn, QStringLiteral("IsSelfUpdate")))
        return false;
    const QString requestor = m_metadata.getString(kNvVyn, QStringLiteral("OperationRequestor"));
    // With a Redfish controller, an OS Administrator request and at least one task in the queue, a
    // living update manager is enough. In the other cases the request must also stand at
    // "Installing".
    if (m_adapter.isRedfish() && isOsAdministrator(requestor)
        && m_metadata.getInteger(QLatin1String(vynconst::kNamespaceUpdateTaskQueue),
                                 QLatin1String(vynconst::kKeyMembersCount))
               > 0)
        return isUpdateManagerRunning();
    return sameText(m_metadata.getString(kSettings, QStringLiteral("RequestStatus")), "Installing")
        && isUpdateManagerRunning();
}

void CNVTOOLSApplication::deleteControllerSession()
{
    QString session;
    m_adapter.deleteSession(session);
}

// Only major and minor decide: "2.4.1-3" gives 2 and 4 and counts as below, "2.5.0" gives 2 and 5
// and does not. The third number is just logged. An empty or unreadable version converts to 0 and
// so counts as below, which makes migrationBackup look for the older backup too.
bool CNVTOOLSApplication::isProviderVersionBelow250(const QString &version)
{
    const int major = version.section(QLatin1Char('.'), 0, 0).toInt();
    const int minor = version.section(QLatin1Char('.'), 1, 1).toInt();
    const int submajor = version.section(QLatin1Char('.'), 2, 2).section(QLatin1Char('-'), 0, 0).toInt();
    VYN_LOG(CLogger::Info, QStringLiteral("major = %1 minor=%2 submajor=%3 ").arg(major).arg(minor).arg(submajor));
    return major <= 1 || (major == 2 && minor <= 4);
}

// ---- the tick ----

void CNVTOOLSApplication::pollOnce()
{
    // Credentials come first, because the steps after it may need to reach the controller with
    // them.
    reloadUnreadCredentials();
    initialiseDatabases();
    // Set before the guarded block so that a usable value remains when the read inside it throws.
    int interval = kIntervalOnReadFailure;
    guarded([&] {
        interval = readPollingInterval();
        followSelfUpdate(interval);
    });
    // Zero marks the first tick: the assignment at the end of this method adds 1, so the field
    // stays above zero from then on. Without that addition a tick ending within the same
    // millisecond as the timer's start would look like the first one again.
    if (m_storedElapsed == 0) {
        guarded([&] { runFirstAutoMode(); });
        VYN_LOG(CLogger::Info, QStringLiteral("PollingIntervalInMinutes=%1 minutes\n").arg(interval));
        m_pollTimer.start();
    }
    // Compares the time noted at the end of the previous tick. On the first tick that is 0 and the
    // limit is at least two minutes, so the auto mode does not run twice there. With an interval
    // of 5 the limit is 300,000 ms.
    if (m_storedElapsed >= pollLimit(interval)) {
        guarded([&] {
            VYN_LOG(CLogger::Info, QStringLiteral("Polling interval reached\n"));
            // Leaves just the lambda. The timer below is restarted all the same, so the log line
            // above appears once per interval during a self-update and not on every tick.
            if (m_selfUpdateWait)
                return;
            VYN_LOG(CLogger::Info, QStringLiteral("Running automode\n"));
            runAutoMode();
        });
        // Started after the run and outside the guarded block: the next interval counts from the
        // end of the run, and a run that threw waits a full interval instead of being repeated on
        // the next tick.
        m_pollTimer.start();
    }
    m_storedElapsed = m_pollTimer.elapsed() + 1;
}

// Picks up credentials that another process stored since the last reload. A record with "isread"
// set, or no record at all, leaves the credentials in use as they are.
void CNVTOOLSApplication::reloadUnreadCredentials()
{
    bool ok = false;
    const HSharedPtr record = CHIntent::loadFromJsonFile(QLatin1String(kTeskDetails), ok);
    if (!record || record->getBool(QLatin1String(kIsRead), ok))
        return;
    // The reload comes before the flag is saved. If the save fails or the process ends in between,
    // the record still counts as unread and is simply loaded again.
    m_metadata.reloadTeskCredentials();
    if (saveReadFlag(true, record.data()))
        VYN_LOG(CLogger::Info, QStringLiteral("Successfully set the isread flag to true"));
}

// An interval outside 2 to 1440 minutes (a missing record or member among them) counts as 5, with
// one WARN for each such value read.
int CNVTOOLSApplication::readPollingInterval()
{
    const int stored = m_metadata.getInteger(kNvVyn, QStringLiteral("PollingIntervalInMinutes"));
    // pollingIntervalInRange returns its argument when that is in range, so equality serves as the
    // range test: 1440 gives 1440 and passes, 1441 gives 5 and does not.
    if (pollingIntervalInRange(stored) == stored) {
        // Forgetting the warned value lets the same bad value be reported again if it returns
        // after a good one.
        m_warnedInterval.reset();
        return stored;
    }
    // An empty m_warnedInterval differs from any number, so the first bad value is logged; while
    // the same one stays stored, later ticks are silent.
    if (m_warnedInterval != stored) {
        VYN_LOG(CLogger::Warn, QStringLiteral("PollingIntervalInMinutes %1 is outside %2 to %3 minutes; %4 minutes "
                                              "are used")
                                   .arg(stored)
                                   .arg(kMinimumInterval)
                                   .arg(kMaximumInterval)
                                   .arg(kDefaultInterval));
        m_warnedInterval = stored;
    }
    return kDefaultInterval;
}

// Holds the auto mode back while a self-update runs, for at most six hours; an end seen at the
// 30-second refresh sets the interval to 0, so that the auto mode runs on this tick.
void CNVTOOLSApplication::followSelfUpdate(int &interval)
{
    const bool inProgress = isSelfUpdateInProgress();
    // The first sighting of a self-update only notes it and starts the six-hour timer; the
    // controller is not asked until a later tick.
    if (!m_selfUpdateWait) {
        if (inProgress) {
            m_selfUpdateTimer.start();
            m_selfUpdateWait = true;
        }
        return;
    }
    // An end that shows in the local records alone clears the wait and leaves the interval
    // untouched, so the auto mode resumes at its usual limit and not on this tick.
    if (!inProgress || m_selfUpdateTimer.elapsed() >= kSelfUpdateLimitMs) {
        m_selfUpdateWait = false;
        if (inProgress)
            failStalledSelfUpdate();
        return;
    }
    // This time runs on the poll timer, which is restarted below while the self-update goes on, so
    // the controller is asked about once in 30 seconds and not on every tick.
    if (m_storedElapsed < kSelfUpdateRefreshMs)
        return;
    m_metadata.syncFromZEP(true, false, false, false);
    // Asked a second time because the synchronisation above may have changed the very records the
    // answer is read from.
    if (isSelfUpdateInProgress()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Self update is in progress; waiting for completion before resuming "
                                              "normal auto mode execution.\n"));
        m_pollTimer.start();
        return;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Self update process is completed and VYN Service is going to resume the "
                                          "normal mode of operation"));
    m_selfUpdateWait = false;
    // A limit of 0 minutes is reached by any elapsed time, so pollOnce runs the auto mode in this
    // same tick. Zero also lies below the schedule threshold, so an active schedule cannot stretch
    // it to ten minutes.
    interval = 0;
}

// A baseline self-update still "InProgress" at the limit with no installation to be seen: no
// marker of an installation and no update manager at work.
void CNVTOOLSApplication::failStalledSelfUpdate()
{
    // Each of these is a reason to leave the state alone. A self-update known just by its
    // "IsSelfUpdate" flag has the status "None" and is not failed here. The caller has already
    // cleared the wait, so one that still counts as in progress starts a new six-hour wait on the
    // next tick.
    if (!sameText(m_metadata.getString(kNvVyn, QStringLiteral("SelfUpdateStatus")), "InProgress")
        || hostFileExists(QLatin1String(kRecoveryFile)) || isUpdateManagerRunning()
        || CGlobal::isUpdateManagerServiceRunning())
        return;
    // The deploy executor is built for its method that records the failure and is not executed.
    // Should the factory return another type, the cast gives null and nothing is recorded.
    const QSharedPointer<CInstallCommandExecutor> deploy = qSharedPointerDynamicCast<CInstallCommandExecutor>(
        buildExecutor(CCommandExecutorFactory(&m_metadata, &m_adapter, &m_zepInterface, true, m_bootEnvironment, false,
                                              false),
                      CommandDeploy));
    if (deploy)
        deploy->failSelfUpdateNotCarriedOut();
}

// The run made at service start, with the system details put in the audit log ahead of it. When a
// self-update holds it back, it is not made up for here: the regular polling, or the end of the
// self-update, brings the next run.
void CNVTOOLSApplication::runFirstAutoMode()
{
    if (m_selfUpdateWait) {
        VYN_LOG(CLogger::Info, QStringLiteral("Self update is in progress; skipping automode execution\n"));
        return;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Running automode on service start\n"));
    printSystemDetails();
    runAutoMode();
}

// An interval of 60 with a schedule active gives 600,000 ms instead of 3,600,000, so that the
// schedule's time is not overshot by up to an hour. Below 15 minutes the schedule is not even
// looked up.
qint64 CNVTOOLSApplication::pollLimit(int interval)
{
    if (interval >= kScheduleIntervalThreshold && m_metadata.isScheduleActive()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Polling interval is %1 and there is a schedule deploy pending, sync "
                                              "will happen in every 10 minutes.")
                                   .arg(interval));
        return kScheduleLimitMs;
    }
    return interval * kMinuteMs;
}

// ---- the auto mode ----

void CNVTOOLSApplication::runAutoMode()
{
    // Drops the error that an earlier run may have left, so that what is found afterwards belongs
    // to this run.
    CZEPAdapter::clearTeskErrorMessageId();
    m_metadata.beginRun();
    CGlobal::destroyGlobalLogger();
    CGlobal::initGlobalLogger(QStringLiteral("vynservice"));
    removeOversizedComponentLog();
    // Without the marker nothing on the right is evaluated. With it, the run ends here if another
    // process is finishing the initialisation or if the recovery returns anything but 0, since the
    // steps below would work on half-initialised records.
    if (QFileInfo::exists(CGlobal::hostPath(QLatin1String(kRecoveryFile)))
        && (isInitialisationAtWork() || recoverInitialisation() != 0)) {
        flushAuditLog();
        return;
    }
    // The result is not used: the method returns 1 even when the provider is current. What matters
    // is its effect on the records, which has to come before the full synchronisation.
    syncProviderInfo(true);
    const bool onDemand = sameText(m_metadata.getString(kNvVyn, QStringLiteral("Mode")), "ondemand");
    // In on-demand mode the service keeps ticking but reports itself as "Disabled";
    // refreshBeforeCommand later reads this state.
    setServiceState(onDemand ? QStringLiteral("Disabled") : QStringLiteral("Running"));
    if (isOsAdministrator(m_metadata.getString(kNvVyn, QStringLiteral("OperationRequestor"))))
        m_metadata.validateStagingDirectory();
    m_metadata.syncFromZEP(true, true, true, true);
    // The order of the two calls matters: an interrupted run is repaired before a schedule may
    // start a new one. A failed repair ends the tick, and so does a schedule that carried out a
    // stage or deploy.
    if (!repairInterruptedRun() || runActiveSchedule()) {
        flushAuditLog();
        return;
    }
    const int updateMode = m_metadata.checkUpdateMode();
    const QString detected = QStringLiteral("Mode of update is detected as %1.").arg(updateMode);
    VYN_LOG(CLogger::Info, detected);
    writeAuditRecord(detected);
    if (m_bootEnvironment)
        m_metadata.importApplianceTaskSettings();
    actOnUpdateMode(updateMode);
    flushAuditLog();
}

// Turns the update mode into an action. The queue states first copy the controller's task data
// into the agent's records, because the deploy and the request state that follow are decided from
// those records.
void CNVTOOLSApplication::actOnUpdateMode(int updateMode)
{
    switch (updateMode) {
    case CZEPInterface::NotChecked:
        VYN_LOG(CLogger::Info, QStringLiteral("A legacy update is initiated on a VMWare system. Skipping the request"));
        return;
    case 1:
        VYN_LOG(CLogger::Error, QStringLiteral("Not able to determine the update mode"));
        return;
    case CZEPInterface::QueuedUpdatesOff:
        m_metadata.syncMXToNVTools(true);
        VYN_LOG(CLogger::Info, QStringLiteral("No action needed, firmware deployment request is empty and Tesk queue "
                                              "is empty."));
        return;
    case CZEPInterface::QueuedUpdatePending:
    case CZEPInterface::QueuedUpdateRebootRequired:
    case CZEPInterface::QueuedUpdateInProgress:
        m_metadata.syncMXToNVTools(true);
        // Done after the copy above and before the deploy, which reads "RequestStatus". It applies
        // to a pending queue of an OS Administrator request; a queue awaiting a reboot or in
        // progress keeps its state.
        if (updateMode == CZEPInterface::QueuedUpdatePending
            && isOsAdministrator(m_metadata.getString(kNvVyn, QStringLiteral("OperationRequestor"))))
            m_metadata.resetRequestStatus();
        runAutoModeDeploy();
        return;
    case CZEPInterface::QueuedUpdateCompleted:
        m_metadata.syncMXToNVTools(true);
        VYN_LOG(CLogger::Info, QStringLiteral("No action needed, Tesk queued firmware/software update is completed."));
        // "None" does not parse as a time, so isRebootDetectedSinceLastBoot answers false until a
        // new boot time is stored.
        m_metadata.setString(kNvVyn, QStringLiteral("LastBootUptime"), QStringLiteral("None"));
        repairRebootOptions();
        return;
    default:
        return;
    }
}

// Puts the reboot options back to a mild default once the queue is completed. Absent options are
// left absent; a stored action other than the two accepted words, compared with regard to case, is
// replaced together with its delay and message.
void CNVTOOLSApplication::repairRebootOptions()
{
    const HSharedPtr options = m_metadata.getHIntent(kSettings, QStringLiteral("RebootOptions"));
    if (!options)
        return;
    bool ok = false;
    const QString action = options->getString(QStringLiteral("Action"), ok);
    if (action == QLatin1String("IfNeeded") || action == QLatin1String("No"))
        return;
    options->setString(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
    options->setLongLong(QStringLiteral("DelaySeconds"), 60);
    options->setString(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server"));
    m_metadata.setHIntent(kSettings, QStringLiteral("RebootOptions"), options);
}

// Deploys from the auto mode. Returns 0 for autostage, where there is nothing to do, 1 when the
// mode, the request state or the factory stands in the way, and otherwise the executor's own
// result.
int CNVTOOLSApplication::runAutoModeDeploy()
{
    const QString mode = m_metadata.getString(kNvVyn, QStringLiteral("Mode"));
    if (!mode.contains(QLatin1String("auto"), Qt::CaseInsensitive)) {
        VYN_LOG(CLogger::Error, QStringLiteral("Mode is not auto mode, exiting"));
        return 1;
    }
    if (sameText(mode, "autostage")) {
        VYN_LOG(CLogger::Info, QStringLiteral("auto mode is %1 : nothing to be done").arg(mode));
        VYN_LOG(CLogger::Info, QStringLiteral("Execute deploy or deployreboot command to deploy the components in the "
                                              "task queue or change the auto mode to autodeploy or autodeployreboot."));
        return 0;
    }
    // Whole-word comparisons, so "autodeployreboot" cannot be taken for "autodeploy". A mode that
    // merely contains "auto" and matches neither ends as unknown.
    const int index = sameText(mode, "autodeploy")         ? CommandDeploy
                    : sameText(mode, "autodeployreboot") ? CommandDeployReboot
                                                          : CommandNone;
    if (index == CommandNone) {
        VYN_LOG(CLogger::Error, QStringLiteral("Unknown Auto mode : %1").arg(mode));
        return 1;
    }
    // The last argument selects the task queue mode, which is right here because this method is
    // reached for the queue states alone.
    const CCommandExecutorFactory factory(&m_metadata, &m_adapter, &m_zepInterface, true, m_bootEnvironment, false,
                                          true);
    const QString state = m_metadata.getString(kSettings, QStringLiteral("RequestStatus"));
    const QString requestor = m_metadata.getString(kNvVyn, QStringLiteral("OperationRequestor"));
    // An OS Administrator request goes ahead whatever its state. For any other requestor,
    // "Pending" for example is refused in both modes, while "Staged" passes in both.
    if (!isOsAdministrator(requestor) && !deployAllowed(index, state)) {
        VYN_LOG(CLogger::Info, QStringLiteral("Operation Requestor is %1 and Request state is %2, not starting "
                                              "deployment")
                                   .arg(requestor, state));
        return 1;
    }
    const QSharedPointer<CCommandExecutor> executor = buildExecutor(factory, index);
    if (!executor)
        return 1;
    VYN_LOG(CLogger::Info, QStringLiteral("Performing deployment\n"));
    return executor->execute();
}

// Writes the state when it differs from the stored one, without regard to case, and returns 0
// without a write when it does not. Credentials are reloaded first, so the write uses those stored
// last.
int CNVTOOLSApplication::setServiceState(const QString &state)
{
    m_metadata.reloadTeskCredentials();
    const int result = m_metadata.getString(kNvVyn, QStringLiteral("ServiceState")).compare(state, Qt::CaseInsensitive)
                           ? m_metadata.setString(kNvVyn, QStringLiteral("ServiceState"), state)
                           : 0;
    // Marks the stored credentials as unread when the service stops, so that the first tick after
    // the next start loads them. This happens even if the state write failed, and without
    // comparing credentials, whoever stored them.
    if (state == QLatin1String("Stopped") && saveReadFlag(false, nullptr))
        VYN_LOG(CLogger::Info, QStringLiteral("Successfully set the isread flag to false"));
    return result;
}

// Either half may be empty, when the controller or the operating system gives no answer; with both
// empty no box is written.
void CNVTOOLSApplication::printSystemDetails()
{
    const QString rows = controllerRows(m_adapter) + operatingSystemRows();
    if (rows.isEmpty())
        return;
    const QString rule(kBoxWidth, QLatin1Char('-'));
    VYN_AUDIT(CLogger::Info, QStringLiteral("OS and Tesk details:\n") + rule + QLatin1Char('\n') + rows + rule);
}

// ---- the older auto-mode state machine ----

int CNVTOOLSApplication::runCommand(int index, bool runningAsService)
{
    // A missing executor gives 1, which callers cannot tell from an executor that itself returned
    // 1.
    const QSharedPointer<CCommandExecutor> executor = buildExecutor(
        CCommandExecutorFactory(&m_metadata, &m_adapter, &m_zepInterface, runningAsService, m_bootEnvironment, false,
                                false),
        index);
    return executor ? executor->execute() : 1;
}

int CNVTOOLSApplication::runRecovery(bool runningAsService)
{
    return runCommand(CommandRecovery, runningAsService);
}

int CNVTOOLSApplication::runScheduledDeploy()
{
    return runCommand(CommandScheduledDeploy, true);
}

// Only a request left "Staging" or "Installing" with the run lock free is a run that ended without
// its outcome; nothing else asks for the recovery.
bool CNVTOOLSApplication::isRunInterrupted()
{
    return isOneOfWords(m_metadata.getString(kSettings, QStringLiteral("RequestStatus")), {"Staging", "Installing"})
        && !CGlobal::isOnDemandLockHeld();
}

// True when the run may go on, either because nothing was interrupted or because the recovery
// settled it.
bool CNVTOOLSApplication::repairInterruptedRun()
{
    if (!isRunInterrupted())
        return true;
    const int recovery = runRecovery(true);
    // These three results let the caller carry on; any other, 0 included, counts as a failed
    // recovery and stops the tick or the command.
    if (recovery == 57 || recovery == 58 || recovery == 28)
        return true;
    VYN_LOG(CLogger::Error, QStringLiteral("VYN Recovery failed"));
    return false;
}

// True ends the auto mode run that called it. A schedule that is active but did not stage or
// deploy gives false, so the run goes on to the update mode.
bool CNVTOOLSApplication::runActiveSchedule()
{
    if (!m_metadata.isScheduleActive())
        return false;
    const int result = runScheduledDeploy();
    return !isScheduleResultWithoutRun(result);
}

// Starts this same program again, with the verify word as its one argument, as a process of its
// own, so that the verification does not hold up the caller. The new process's id comes back
// through the parameter.
bool CNVTOOLSApplication::runVerifyDetached(qint64 &processId)
{
    const QString program = CGlobal::programDirectory().filePath(QLatin1String(vynconst::kProgramName));
    VYN_LOG(CLogger::Info, QStringLiteral("In verify; programName=%1 ").arg(program));
    return CGlobal::startDetachedProcess(CGlobal::programDirectory().path(), program,
                                         {QLatin1String(vynconst::kVerifyWord)}, processId);
}

// Compares the stored boot time with the system's. "None", or any text not in the format, is
// invalid and gives false, as does a boot time that cannot be read. A difference of up to five
// seconds counts as the same boot: 5 s later is false, 6 s later is true.
bool CNVTOOLSApplication::isRebootDetectedSinceLastBoot()
{
    const QDateTime last = QDateTime::fromString(m_metadata.getString(kNvVyn, QStringLiteral("LastBootUptime")),
                                                 QStringLiteral("yyyyMMddhhmmss"));
    QDateTime boot;
    return last.isValid() && CGlobal::getLastBootTime(boot) && boot > last.addSecs(5);
}

// Decides one step from the mode and the request state alone, without the update mode that
// runAutoMode uses. Returns 0 when there is nothing to do, also after a scheduled deploy whatever
// its result was.
int CNVTOOLSApplication::runAutoModeStep()
{
    if (!repairInterruptedRun())
        return 1;
    const QString mode = m_metadata.getString(kNvVyn, QStringLiteral("Mode"));
    const QString state = m_metadata.getString(kSettings, QStringLiteral("RequestStatus"));
    VYN_LOG(CLogger::Info, QStringLiteral("mode=%1\n").arg(mode));
    VYN_LOG(CLogger::Info, QStringLiteral("requestStatus=%1\n").arg(state));
    const bool awaitingReboot = isOneOfWords(state, {"InstalledPendingReboot", "Activating"});
    if (!mode.contains(QLatin1String("auto"), Qt::CaseInsensitive)) {
        qint64 processId = 0;
        // In on-demand mode an installed request is still verified, in a detached process; 0 says
        // that the process was started, not that the verification passed.
        if (awaitingReboot)
            return runVerifyDetached(processId) ? 0 : 1;
        VYN_LOG(CLogger::Info, QStringLiteral("Mode is set to ondemand; nothing to do"));
        return 0;
    }
    if (m_metadata.isScheduleActive()) {
        runScheduledDeploy();
        return 0;
    }
    if (sameText(mode, "autostage"))
        return sameText(state, "Pending") ? runCommand(CommandStage, true) : 0;
    // autostage has returned above, so of the auto modes autodeploy deploys without a reboot and
    // any other takes the deploy with reboot.
    if (isOneOfWords(state, {"Pending", "Staged", "Scheduled"}))
        return runCommand(sameText(mode, "autodeploy") ? CommandDeploy : CommandDeployReboot, true);
    if (!awaitingReboot)
        return 0;
    // Checked before the activation: once the machine has rebooted, the request needs verifying,
    // and activating it again would be the wrong step. Without a reboot only autodeployreboot goes
    // on to activate; autodeploy waits.
    if (isRebootDetectedSinceLastBoot()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Current boot uptime is more than last boot uptime; Reboot detected"));
        return runCommand(CommandVerify, true);
    }
    return sameText(mode, "autodeployreboot") ? runCommand(CommandActivate, true) : 0;
}

// ---- start-up and recovery ----

void CNVTOOLSApplication::initialiseDatabases()
{
    // The three records are judged one by one, so a single missing one is rebuilt without touching
    // the others. This runs on every tick and in syncProviderInfo, and costs three existence tests
    // when all are there.
    if (!m_jsonInterface.hasRecordFile(QLatin1String(kVYNData)))
        initialiseRootRecord();
    if (!m_jsonInterface.hasRecordFile(QLatin1String(kVYNSettingsData)))
        initialiseSettingsRecord();
    if (!m_jsonInterface.hasRecordFile(QLatin1String(kSystemInventory))) {
        VYN_LOG(CLogger::Info, QStringLiteral("initializing System Inventory Db"));
        m_jsonInterface.initSystemInventoryDB();
    }
}

// A record rebuilt while the run had already initialised its class: the record store is told to
// initialise it afresh, and the save carries no ETag, which the write-sync rule would judge.
void CNVTOOLSApplication::initialiseRootRecord()
{
    CNVToolsNS root;
    // A true result means the defaults could not be loaded; nothing is reset or saved then, and
    // the next call tries again.
    if (loadDefaultsFromSchemaFile(CGlobal::hostPath(programFile(vynconst::kRootDefaultsFile)), root))
        return;
    // Replaces whatever the defaults hold, so that the staging directory lies under the agent's
    // log directory.
    root.setString(QStringLiteral("StagingDirectory"), logDirectoryFile(vynconst::kStagingDirectoryName));
    m_jsonInterface.resetRecord(QLatin1String(kVYNData));
    if (m_jsonInterface.saveNVToolsNS(root, QString()) == 0)
        VYN_LOG(CLogger::Info, QStringLiteral("The VYN DB has been initialized with default Schema values"));
    else
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to initialize DB with default Schema values"));
}

void CNVTOOLSApplication::initialiseSettingsRecord()
{
    CNVToolsSettingsNS settings;
    if (loadDefaultsFromSchemaFile(CGlobal::hostPath(programFile(kSettingsDefaultsFile)), settings)) {
        VYN_LOG(CLogger::Info, QStringLiteral("Could not get the HIntent content from schema file"));
        return;
    }
    m_jsonInterface.resetRecord(QLatin1String(kVYNSettingsData));
    if (m_jsonInterface.saveNVToolsSettingsNS(settings, QString()) == 0)
        VYN_LOG(CLogger::Info, QStringLiteral("The VYN Settings DB has been initialized with default Schema values"));
    else
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to initialize DB with default Schema values"));
}

// Returns true on failure, the reverse of what most loaders do: the text could not be read or is
// not valid for fromJson. The object is changed on success alone.
bool CNVTOOLSApplication::loadDefaultsFromSchemaFile(const QString &path, CHIntent &object)
{
    QString text;
    if (!CGlobal::readFileContents(text, path))
        return true;
    const HSharedPtr defaults = CHIntent::fromJson(text);
    if (!defaults)
        return true;
    object = *defaults;
    return false;
}

// Finishes an interrupted initialisation by running the deploy-finish command. The factory is told
// it runs as a service even when an on-demand command asks for the recovery. Anything but 0 makes
// both callers stop.
int CNVTOOLSApplication::recoverInitialisation()
{
    VYN_LOG(CLogger::Info, QStringLiteral("In CNVTOOLSApplication::recoverInitialisation()"));
    const QSharedPointer<CCommandExecutor> executor = buildExecutor(
        CCommandExecutorFactory(&m_metadata, &m_adapter, &m_zepInterface, true, m_bootEnvironment, false, false),
        CommandDeployFinish);
    if (!executor)
        return 1;
    VYN_LOG(CLogger::Info, QStringLiteral("Performing recovery of initialisation"));
    return executor->execute();
}

// Brings the agent's records and the controller's registered provider into line: synchronises when
// the tags differ, migrates when the provider is of another version, and writes the local records
// out when offline. The return value carries little, as 1 also stands for "provider is current";
// the callers here ignore it.
int CNVTOOLSApplication::syncProviderInfo(bool runningAsService)
{
    QString controllerEtag;
    const QString type = m_metadata.getNVVYNProviderType(controllerEtag);
    // Read before initialiseDatabases, which may replace the record this tag belongs to.
    const QString localEtag = m_metadata.getString(QLatin1String(kVYNData), QStringLiteral("etag"));
    initialiseDatabases();
    // Outside the boot environment, offline mode turns the direction round: nothing is fetched
    // from the controller, and the local records are written to it further down.
    const bool offlineOutsideBoot = !m_bootEnvironment && sameText(m_metadata.getOperationMode(), "Offline");
    if (!offlineOutsideBoot && (!controllerEtag.isEmpty() || !localEtag.isEmpty())
        && controllerEtag.compare(localEtag, Qt::CaseInsensitive) != 0)
        m_metadata.syncFromZEP(true, true, true, true);
    if (type.isEmpty()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Could not read provider type from TESK"));
        return 1;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("The provider type from ZEP is %1 and the nvvynversion is %2")
                               .arg(type, QLatin1String(vynconst::kVersionUnderscored)));
    // The version is looked for in both spellings, plain and with underscores. A provider that
    // shows neither was registered by another version and has to be replaced.
    if (!type.contains(QLatin1String(vynconst::kVersion))
        && !type.contains(QLatin1String(vynconst::kVersionUnderscored)))
        return migrateProvider(runningAsService);
    // Offline, the local records are what the controller gets.
    if (offlineOutsideBoot)
        m_metadata.restoreZEPNamespaces();
    return 1;
}

// The backup that the migration imports: the self-update export, else the agent's own backup, or
// below 2.5 the old one of the log directory when present.
QString CNVTOOLSApplication::migrationBackup(const QString &serviceVersion)
{
    const QString selfUpdate = logDirectoryFile(kSelfUpdateBackupName);
    if (hostFileExists(selfUpdate))
        return selfUpdate;
    if (!isProviderVersionBelow250(serviceVersion))
        return QLatin1String(kVitalBackup);
    // Reached only for a service version below 2.5. The path returned may name a file that does
    // not exist; migrateProvider checks that before it removes anything.
    VYN_LOG(CLogger::Info, QStringLiteral("Provider version is lower than 250"));
    const QString old = logDirectoryFile(kBackupName);
    return hostFileExists(old) ? old : QLatin1String(kVitalBackup);
}

// Removes the older provider, resets the three records, registers anew and imports the saved
// configuration. Without any backup the configuration is exported first; a failed export leaves
// the provider and the records as they are.
int CNVTOOLSApplication::migrateProvider(bool runningAsService)
{
    // Read before the records are reset, which would lose the flag.
    const bool isSelfUpdate = m_metadata.getBool(kNvVyn, QStringLiteral("IsSelfUpdate"));
    VYN_LOG(CLogger::Info, QStringLiteral("Self Update flag on ZEP is %1").arg(isSelfUpdate ? 1 : 0));
    // This export has to come before migrationBackup is called, because its file is the first
    // choice there. Its result is not tested: if no file appears, the choice falls to the other
    // backups.
    if (isSelfUpdate)
        CCommandExecutorFactory::createBackupExportExecutor(runningAsService, true,
                                                            QLatin1String(kSelfUpdateBackupName), &m_metadata, true)
            ->execute();
    VYN_LOG(CLogger::Info, QStringLiteral("Provider Migration: Removing VYN external provider"));
    const QString backup = migrationBackup(m_metadata.getString(kNvVyn, QStringLiteral("ServiceVersion")));
    if (!hostFileExists(backup)
        && CCommandExecutorFactory::createBackupExportExecutor(runningAsService, true, QLatin1String(kBackupName),
                                                               &m_metadata, false)
                   ->execute()
               != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Provider Migration: no configuration backup exists and the export to "
                                               "%1 failed; the VYN external provider is not removed")
                                    .arg(backup));
        return 1;
    }
    QString etag;
    const int removed = m_adapter.deregisterProvider(etag);
    // Up to this point neither the provider nor the records have been changed, so a refused
    // removal can end the migration with the adapter's result and leave both in place.
    if (removed != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed to remove the VYN external Provider"));
        return removed;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Successfully removed VYN external Provider"));
    // The records are reset after the removal has succeeded and before the new registration, so
    // that the import starts from fresh records.
    for (const char *ns :
         {vynconst::kNamespaceNvVyn, vynconst::kNamespaceSettings, vynconst::kNamespaceSystemInventory})
        m_metadata.resetNamespace(QLatin1String(ns));
    VYN_LOG(CLogger::Info, QStringLiteral("Importing settings from backup"));
    m_metadata.initializeZEPNamespaces(true);
    const int result = importSettingsFromBackup(runningAsService, &m_metadata, &m_adapter, &m_zepInterface,
                                                m_bootEnvironment, backup, false);
    // Clears the flag once the self-update's own backup has been used, whatever the import
    // returned; otherwise the next migration would take the run for a self-update again.
    if (backup == logDirectoryFile(kSelfUpdateBackupName))
        m_metadata.setBool(kNvVyn, QStringLiteral("IsSelfUpdate"), false);
    return result;
}

// True when three things hold: the local record says on-demand, the self-update flag is set, and
// the controller already lists a provider of this version in its underscored spelling. An
// unreadable record or an empty provider type gives false.
bool CNVTOOLSApplication::isStartupSelfUpdate()
{
    bool ok = false;
    const HSharedPtr record = CHIntent::loadFromJsonFile(QLatin1String(kVYNData), ok);
    if (!record) {
        VYN_LOG(CLogger::Info, QStringLiteral("Mode value could not be retrieved. Setting the value to autostage."));
        return false;
    }
    if (!sameText(record->getString(QStringLiteral("Mode"), ok), "ondemand")
        || !m_metadata.getBool(kNvVyn, QStringLiteral("IsSelfUpdate")))
        return false;
    QString etag;
    const QString type = m_metadata.getNVVYNProviderType(etag);
    if (type.isEmpty())
        return false;
    VYN_LOG(CLogger::Info, QStringLiteral("The provider type from ZEP is %1 and the nvvynversion is %2")
                               .arg(type, QLatin1String(vynconst::kVersionUnderscored)));
    return type.contains(QLatin1String(vynconst::kVersionUnderscored));
}

// ---- commands run on the service's own behalf ----

void setAutoStageMode(CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter, CZEPInterface *zepInterface,
                      bool bootEnvironment, bool taskQueueMode)
{
    // Builds the command as though SET mode=autostage had been typed, so the value goes through
    // the same validation and executor as a user's command.
    CCommand command(CommandSet, QStringLiteral("SET"), QStringLiteral("mode=autostage"), metadataInterface);
    command.validateParameters();
    // A tree without a command name means that the validation produced no usable command; the mode
    // then stays as it is.
    const HSharedPtr tree = command.commandIntent();
    if (!tree || !tree->hasMember(QStringLiteral("command_name")))
        return;
    VYN_LOG(CLogger::Info, QStringLiteral("command object is created successfully \n"));
    bool ok = false;
    const HSharedPtr parameters = tree->getHIntent(QStringLiteral("parameters"), ok);
    const HIntentList list = parameters ? parameters->getHIntentList(QStringLiteral("parameter"), ok) : HIntentList();
    const QSharedPointer<CCommandExecutor> executor = buildExecutor(
        CCommandExecutorFactory(metadataInterface, adapter, zepInterface, false, bootEnvironment, false, taskQueueMode),
        CommandSet, list);
    if (executor)
        executor->execute();
}

// Runs the import command on the given file and returns its result, or 1 when no executor could be
// built. The bare "importeverything" parameter is added for the backup kept across an
// installation, not for a migration.
int importSettingsFromBackup(bool runningAsService, CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter,
                             CZEPInterface *zepInterface, bool bootEnvironment, const QString &path,
                             bool importEverything)
{
    HIntentList parameters{parameter(QStringLiteral("FILENAME"), path)};
    if (importEverything)
        parameters << namedParameter(QStringLiteral("importeverything"));
    const QSharedPointer<CCommandExecutor> executor = buildExecutor(
        CCommandExecutorFactory(metadataInterface, adapter, zepInterface, runningAsService, bootEnvironment, true,
                                false),
        CommandImportConfig, parameters);
    if (!executor) {
        VYN_LOG(CLogger::Info, QStringLiteral("Unable to create import command executor object"));
        VYN_LOG(CLogger::Info, QStringLiteral("Unable to import settings from backup"));
        return 1;
    }
    const int result = executor->execute();
    VYN_LOG(CLogger::Info, result == 0 ? QStringLiteral("Imported settings from backup successfully")
                                       : QStringLiteral("Unable to import settings from backup"));
    return result;
}

// Imports the installation's backup at most once. Returns 1 also when there is no such file or it
// is not needed, so a nonzero result does not by itself mean a failed import.
int restoreSettingsFromInstallingBackup(bool runningAsService, CVYNMetadataInterface *metadataInterface,
                                        CZEPAdapter *adapter, CZEPInterface *zepInterface, bool bootEnvironment)
{
    const QString path = programFile(kInstallingBackup);
    if (!hostFileExists(path))
        return 1;
    QString etag;
    // A registered provider means the configuration is already in place; the leftover backup is
    // removed without importing it, so that it cannot overwrite newer settings later.
    if (adapter->isProviderRegistered(etag)) {
        CGlobal::removeFile(CGlobal::hostPath(path));
        return 1;
    }
    const int result = importSettingsFromBackup(runningAsService, metadataInterface, adapter, zepInterface,
                                                bootEnvironment, path, true);
    if (result == 0)
        CGlobal::removeFile(CGlobal::hostPath(path));
    else
        setAsideFailedBackup(path);
    return result;
}

// Passes the return code on as the one parameter of the queued-update command. Returns the
// executor's result, or 1 when none could be built.
int runTeskQueuedUpdate(bool taskQueueMode, CVYNMetadataInterface *metadataInterface, CZEPAdapter *adapter,
                        CZEPInterface *zepInterface, bool bootEnvironment, const QString &returnCode)
{
    const QSharedPointer<CCommandExecutor> executor = buildExecutor(
        CCommandExecutorFactory(metadataInterface, adapter, zepInterface, false, bootEnvironment, false, taskQueueMode),
        CommandTeskQueuedUpdate, {parameter(QStringLiteral("vynreturncode"), returnCode)});
    if (!executor) {
        VYN_LOG(CLogger::Info, QStringLiteral("teskqueuedupdate command executor object creation failed"));
        return 1;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("teskqueuedupdate object creation successful"));
    return executor->execute();
}

// Completes names of exactly three parts: "a_b_c" becomes "a_b_c_0", while "a_b" and "a_b_c_1"
// stay as they are. Empty parts count too, so "a__c" also gets the suffix.
QString appendRevisionSuffix(const QString &text)
{
    return text.split(QLatin1Char('_')).size() == 3 ? text + QStringLiteral("_0") : text;
}

// A generation that cannot be read counts as 10 or later.
bool isServerGeneration10OrLater()
{
    QString generation;
    if (CGlobal::getServerGeneration(generation) != 0)
        return true;
    // Drops the first two characters and reads the rest as a number: a rest of "10" gives true,
    // "9" gives false. A rest that is not a number converts to 0 and gives false.
    return generation.mid(2).trimmed().toInt() >= 10;
}

// ---- the on-demand run ----

namespace {

// The result of a command that the update mode check turned down. exitStatusOf maps it to an exit
// status of 1, and repairInterruptedRun accepts the same number from the recovery.
const int kNoActionNeeded = 28;
const char kInvalidCommand[] =
    "Command or parameter(s) is invalid or out-of-range. Use vyn /help to get available commands and syntax.";
const char kNotSupported[] = "Command not supported";
const char kNoActionMessage[] = "No action needed, firmware deployment request and Tesk task queue both are empty.";
const char kLegacyUpdate[] = "A legacy update is initiated on a VMWare system. Skipping the request";
const char kPasswordPrompt[] = "Provide Tesk password for Tesk username: ";
const char kCredentialsRefused[] = "Tesk cannot be accessed with the username and password supplied.";

void printAndLog(const QString &message)
{
    CGlobal::printMessage(message, true);
    VYN_LOG(CLogger::Info, message);
}

bool isOneOfCommands(int index, std::initializer_list<int> commands)
{
    return std::find(commands.begin(), commands.end(), index) != commands.end();
}

// The parameter's value; false when it has none.
bool parameterValue(const CHIntent &parameter, QString &value)
{
    bool ok = false;
    value = parameter.getString(QStringLiteral("parameter_value"), ok);
    return ok;
}

} // namespace

// Runs the one command of this process and returns its result; a line that does not parse gives 1.
// The session with the controller is closed at the end, also after a failed parse, since the index
// is then still CommandNone and not among the commands exempted below.
int CNVTOOLSApplication::runOnDemandCommand()
{
    VYN_LOG(CLogger::Info, QStringLiteral("Executing OnDemand mode command"));
    CZEPAdapter::clearTeskErrorMessageId();
    QStringList arguments = getArguments();
    // Looks at the arguments as they were given, before cleanArguments changes them.
    syncOfflineProviderForServiceWord(arguments);
    bool installer = false;
    arguments = cleanArguments(arguments, installer);
    int index = CommandNone;
    HSharedPtr intent;
    HIntentList parameters;
    int result = 1;
    if (parseCommand(arguments, index, intent, parameters))
        result = dispatchCommand(index, intent, parameters, arguments, installer);
    flushAuditLog();
    if (!isOneOfCommands(index, {CommandHelp, CommandVersion, CommandClearTeskCreds}))
        deleteControllerSession();
    return result;
}

// A self-update that turned the service's start into an on-demand run of "/svc".
void CNVTOOLSApplication::syncOfflineProviderForServiceWord(const QStringList &arguments)
{
    if (!arguments.contains(QStringLiteral("/svc"), Qt::CaseInsensitive) || m_bootEnvironment)
        return;
    if (sameText(m_metadata.getOperationMode(), "Offline"))
        syncProviderInfo(false);
}

QStringList CNVTOOLSApplication::cleanArguments(QStringList arguments, bool &installer)
{
    // The first entry is the program's own name, which the parser must not see.
    if (!arguments.isEmpty())
        arguments.removeFirst();
    arguments.removeOne(QStringLiteral("--silent"));
    const QString installerWord = QStringLiteral("-installer");
    installer = arguments.contains(installerWord, Qt::CaseInsensitive);
    if (installer) {
        arguments.removeAll(installerWord);
        // Logged through maskArguments, because the list may hold a password from the command
        // line.
        VYN_LOG(CLogger::Info, QStringLiteral("Detected Installer parameter, truncating it to %1")
                                   .arg(maskArguments(arguments)));
    }
    return arguments;
}

// Fills the index, the command tree and its parameters, and prints the reason when it returns
// false. A command without parameters is a success with an empty list.
bool CNVTOOLSApplication::parseCommand(const QStringList &arguments, int &commandIndex, HSharedPtr &commandIntent,
                                       HIntentList &parameters)
{
    CCommandLineParser parser(&m_metadata);
    if (!parser.parse(arguments.join(QLatin1Char(' ')))) {
        // Affects just the wording: on this host the service and registration words are reported
        // as not allowed instead of as invalid. The parse has failed in either case.
        const bool refusedOnHost = isEsxi700Host()
            && std::any_of(arguments.begin(), arguments.end(), [](const QString &argument) {
                   return isOneOfWords(argument, {"/start", "-start", "/stop", "-stop", "/register", "-register"});
               });
        printAndLog(refusedOnHost ? QStringLiteral("Command not allowed.") : QLatin1String(kInvalidCommand));
        return false;
    }
    commandIntent = parser.getCommandIntent();
    if (!commandIntent) {
        printAndLog(QLatin1String(kNotSupported));
        return false;
    }
    bool ok = false;
    const qlonglong index = commandIntent->getLongLong(QStringLiteral("command_index"), ok);
    VYN_LOG(CLogger::Info, QStringLiteral("Executing command %1").arg(index));
    if (!ok) {
        CGlobal::printMessage(QLatin1String(kNotSupported), true);
        VYN_LOG(CLogger::Info, QStringLiteral("Failed to retrieve command index"));
        return false;
    }
    commandIndex = int(index);
    const HSharedPtr parametersIntent = commandIntent->getHIntent(QStringLiteral("parameters"), ok);
    if (parametersIntent)
        parameters = parametersIntent->getHIntentList(QStringLiteral("parameter"), ok);
    return true;
}

// Takes a parsed command through credentials, preparation, update mode check and execution. The
// result starts at 1, which is what a refused preparation returns.
int CNVTOOLSApplication::dispatchCommand(int commandIndex, const HSharedPtr &commandIntent, HIntentList &parameters,
                                         const QStringList &arguments, bool installer)
{
    // Set before the credentials are tried, so the logs are gathered for a refused login too.
    // executeCommand takes it back after a configure that succeeded.
    if (commandIndex == CommandDeploy || commandIndex == CommandConfigure)
        setLogGatheringRequested(true);
    // Has to come before the preparation, which already talks to the controller. It also takes the
    // credential parameters off the list, so the command's executor does not receive them.
    if (!handleTESKCredentials(commandIndex, commandIntent, parameters)) {
        printAndLog(QLatin1String(kCredentialsRefused));
        return 1;
    }
    int result = 1;
    bool taskQueueMode = false;
    const CPreparation preparation = prepareCommand(commandIndex, arguments);
    bool runs = preparation == CPreparation::Run;
    if (preparation == CPreparation::UpdateMode) {
        // Preset for a command the check turns down. It is also handed to executeCommand, which
        // returns it when no executor can be built.
        result = kNoActionNeeded;
        runs = checkUpdateModeForCommand(commandIndex, taskQueueMode);
    }
    if (runs)
        result = executeCommand(commandIndex, parameters, taskQueueMode, installer, result);
    // Reached after a refused or failed command as well as after a successful one.
    setOfflineAfterMiniIsoCommand(commandIndex);
    return result;
}

CNVTOOLSApplication::CPreparation CNVTOOLSApplication::prepareCommand(int commandIndex, const QStringList &arguments)
{
    // These run at once, even with an initialisation interrupted. The deploy-finish command has to
    // be among them, because it is what the recovery itself runs; the recovery ahead of it would
    // do its work first.
    if (isOneOfCommands(commandIndex, {CommandHelp, CommandVersion, CommandDeployFinish, CommandClearTeskCreds,
                                       CommandAddCertificate, CommandClearCertificate}))
        return CPreparation::Run;
    if (arguments.contains(QStringLiteral("offlinehighsecurity"), Qt::CaseInsensitive)
        || arguments.contains(QStringLiteral("serversettings"), Qt::CaseInsensitive))
        return CPreparation::Run;
    if (!recoverBeforeCommand())
        return CPreparation::Refused;
    // Registering and deregistering skip the refresh, since syncProviderInfo may itself remove and
    // register the provider.
    if (commandIndex == CommandRegister || commandIndex == CommandDeregister)
        return CPreparation::Run;
    // The refresh comes before the repair, which decides from "RequestStatus" and should see the
    // value fetched from the controller.
    refreshBeforeCommand(commandIndex);
    return repairBeforeCommand(commandIndex) ? CPreparation::UpdateMode : CPreparation::Refused;
}

// False when an interrupted initialisation stands in the command's way.
bool CNVTOOLSApplication::recoverBeforeCommand()
{
    if (!hostFileExists(QLatin1String(kRecoveryFile)))
        return true;
    // A running service does this recovery in its own auto mode, and a deploy-finish in another
    // process is already doing it. The command starts the recovery just when neither is there.
    if (CGlobal::isServiceRunning() || isInitialisationAtWork()) {
        CGlobal::printMessage(QStringLiteral("VYN initialization is in progress, please retry the command later."),
                              true);
        return false;
    }
    return recoverInitialisation() == 0;
}

// A stage or deploy that an ended process left "Staging" or "Installing" is repaired before the
// commands that such a state would refuse.
bool CNVTOOLSApplication::repairBeforeCommand(int commandIndex)
{
    if (!isOneOfCommands(commandIndex, {CommandStage, CommandDeploy, CommandDeployReboot, CommandClearStaging,
                                        CommandActivate, CommandVerify, CommandSet}))
        return true;
    if (repairInterruptedRun())
        return true;
    CGlobal::printMessage(QStringLiteral("VYN Recovery failed"), true);
    return false;
}

// The local records brought up to date with the controller, and an auto mode the service left disabled
// set back to autostage.
void CNVTOOLSApplication::refreshBeforeCommand(int commandIndex)
{
    // Comes first so that a configuration kept across an installation is back before the records
    // are compared and synchronised. Its result is ignored, as a missing backup is the usual case.
    restoreSettingsFromInstallingBackup(false, &m_metadata, &m_adapter, &m_zepInterface, m_bootEnvironment);
    syncProviderInfo(false);
    m_metadata.syncFromZEP(true, true, true, true);
    if (m_supportedController && !m_bootEnvironment && !m_miniIso) {
        const QString mode = m_metadata.getString(kNvVyn, QStringLiteral("Mode"));
        const QString serviceState = m_metadata.getString(kNvVyn, QStringLiteral("ServiceState"));
        VYN_LOG(CLogger::Info,
                QStringLiteral("current Mode is %1 current ServiceState  is %2 \n").arg(mode, serviceState));
        // The service reports "Disabled" in on-demand mode, so an auto mode beside that state
        // means that the two have drifted apart. The set, stop and start commands are exempt,
        // being the ones that deal with mode and service themselves.
        if (mode.contains(QLatin1String("auto"), Qt::CaseInsensitive) && sameText(serviceState, "Disabled")
            && !isOneOfCommands(commandIndex, {CommandSet, CommandStop, CommandStart}))
            setAutoStageMode(&m_metadata, &m_adapter, &m_zepInterface, m_bootEnvironment, false);
    }
    printSystemDetails();
}

// Decides whether the command goes ahead and whether its executor works in task queue mode. The
// branches for stage and deploy commands come first, so those below them see such a command just
// in the remaining modes; a completed queue, for instance, does not stop a deploy. A mode that no
// branch names lets the command run without task queue mode.
bool CNVTOOLSApplication::checkUpdateModeForCommand(int commandIndex, bool &taskQueueMode)
{
    const int mode = m_metadata.checkUpdateMode();
    VYN_LOG(CLogger::Info, QStringLiteral("Mode of update is detected as %1.").arg(mode));
    const bool deployCommand = isOneOfCommands(commandIndex, {CommandStage, CommandDeploy, CommandDeployReboot});
    bool runs = true;
    taskQueueMode = false;
    if (mode == CZEPInterface::QueuedUpdatesOff && deployCommand) {
        printAndLog(QLatin1String(kNoActionMessage));
        runs = false;
    } else if (mode == CZEPInterface::NotChecked && deployCommand) {
        VYN_LOG(CLogger::Info, QLatin1String(kLegacyUpdate));
        CGlobal::printMessage(QStringLiteral("Firmware update request is not supported"), true);
        runs = false;
    } else if (mode == CZEPInterface::NotChecked) {
        m_metadata.syncMXToNVTools(false);
    } else if (mode == CZEPInterface::QueuedUpdatesOff || mode == CZEPInterface::QueuedUpdateCompleted) {
        m_metadata.syncMXToNVTools(true);
        taskQueueMode = true;
    } else if (mode >= CZEPInterface::QueuedUpdatePending && mode <= CZEPInterface::QueuedUpdateInProgress) {
        // The range test above relies on the order of the enum values, with pending at the low end
        // and in progress at the high end.
        m_metadata.syncMXToNVTools(true);
        const QString requestor = m_metadata.getString(kNvVyn, QStringLiteral("OperationRequestor"));
        if (mode == CZEPInterface::QueuedUpdatePending && isOsAdministrator(requestor))
            m_metadata.resetRequestStatus();
        taskQueueMode = true;
    }
    // Done even for a command that was turned down just above.
    if (m_bootEnvironment)
        m_metadata.importApplianceTaskSettings();
    return runs;
}

// The result passed in is what comes back when no executor can be built; otherwise it is replaced
// by the executor's own.
int CNVTOOLSApplication::executeCommand(int commandIndex, const HIntentList &parameters, bool taskQueueMode,
                                        bool installer, int result)
{
    CCommandExecutorFactory factory(&m_metadata, &m_adapter, &m_zepInterface, false, m_bootEnvironment, false,
                                    taskQueueMode);
    QSharedPointer<CCommandExecutor> executor;
    // Tests the return value and the pointer, so a success that delivers no executor is handled
    // too.
    if (!factory.createCommandExecutor(commandIndex, parameters, executor, installer) || !executor) {
        VYN_LOG(CLogger::Info, QStringLiteral("Object creation failed for command command %1").arg(commandIndex));
        return result;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Object creation successfull, executing the command %1").arg(commandIndex));
    result = executor->execute();
    if (commandIndex == CommandConfigure && result == 0)
        setLogGatheringRequested(false);
    return result;
}

void CNVTOOLSApplication::setOfflineAfterMiniIsoCommand(int commandIndex)
{
    if (!m_miniIso || commandIndex == CommandDeregister)
        return;
    VYN_AUDIT(CLogger::Info, QStringLiteral("Setting operation mode to offline after command completion in MINI ISO"));
    m_metadata.setString(kSettings, QStringLiteral("OperationMode"), QStringLiteral("Offline"));
}

// ---- controller credentials from the command line ----

bool CNVTOOLSApplication::handleTESKCredentials(int commandIndex, const HSharedPtr &, HIntentList &parameters)
{
    VYN_LOG(CLogger::Info, QStringLiteral("In handleTESKCredentials()"));
    QString userName;
    QString password;
    // Erasing moves the iterator to the next parameter, so it is advanced by hand just for
    // parameters that stay. If a name is given twice, the later value wins. A certificate
    // parameter without a value is left on the list, while a user name or password without one is
    // removed and not used.
    for (auto it = parameters.begin(); it != parameters.end();) {
        bool ok = false;
        const QString name = (*it)->getString(QStringLiteral("parameter_name"), ok);
        QString value;
        const bool hasValue = parameterValue(**it, value);
        if (sameText(name, "TESKUSERNAME")) {
            if (hasValue)
                userName = value;
        } else if (sameText(name, "TESKPASSWORD")) {
            if (hasValue)
                password = value;
        } else if (sameText(name, "TESKCERTIFICATE") && hasValue) {
            setRunCertificate(value);
        } else {
            ++it;
            continue;
        }
        it = parameters.erase(it);
    }
    // Without a user name the stored credentials are used, and a password given alone is dropped.
    if (userName.isEmpty()) {
        m_metadata.reloadTeskCredentials();
        return true;
    }
    // Only a typed password is trimmed; one from the command line is taken as given. An empty
    // answer at the prompt refuses the command.
    if (password.isEmpty())
        password = CGlobal::promptPassword(QLatin1String(kPasswordPrompt)).trimmed();
    if (password.isEmpty()) {
        VYN_LOG(CLogger::Error, QStringLiteral("No Tesk password was given for Tesk username %1").arg(userName));
        return false;
    }
    m_metadata.setTeskCredentials(userName, password);
    // Asked after the credentials are set, so that it speaks of these and not of the stored ones.
    // A refusal ends the command before any preparation.
    if (m_adapter.isLoginRefused()) {
        VYN_LOG(CLogger::Error, QStringLiteral("Tesk refused the login of Tesk username %1").arg(userName));
        return false;
    }
    // Storing is part of the SET command; for other commands the credentials last for this run
    // alone.
    if (commandIndex == CommandSet)
        storeTestedCredentials(userName, password);
    return true;
}

// The certificate of this run, with its private key and the key's password asked for at the terminal
// when the certificate file is there.
void CNVTOOLSApplication::setRunCertificate(const QString &certificatePath)
{
    QString keyPath;
    QString keyPassword;
    if (QFileInfo::exists(certificatePath)) {
        keyPath = CGlobal::readPassword(QStringLiteral("Enter private key path :"), true).trimmed();
        if (QFileInfo::exists(keyPath)) {
            const QString answer =
                CGlobal::readPassword(QStringLiteral("Does private key has an associated password(yes/no) :"), true);
            // Any answer containing "yes" counts, in upper or lower case; "y" alone does not, and
            // the key's password stays empty.
            if (answer.trimmed().contains(QLatin1String("yes"), Qt::CaseInsensitive))
                keyPassword = CGlobal::readPassword(QStringLiteral("Enter private key password :"), false).trimmed();
        }
    }
    // Reached also when the certificate file does not exist: the path is then passed on with an
    // empty key path and password.
    m_adapter.setTeskCertificate(certificatePath, keyPath, keyPassword);
}

// Stores the credentials after a test connection with them has succeeded. Each outcome is just a
// printed and logged message; a failure here does not stop the SET command itself.
void CNVTOOLSApplication::storeTestedCredentials(const QString &userName, const QString &password)
{
    QString etag;
    QString message;
    if (!m_adapter.testConnection(etag))
        message = QLatin1String(kCredentialsRefused);
    else if (m_metadata.storeTeskCredentials(userName, password) == 0)
        message = QStringLiteral("Successfully saved Tesk credentials. Use the command vyn -clearteskcreds to clear "
                                 "stored Tesk credentials.");
    else
        message = QStringLiteral("Error while saving credentials to database.");
    printAndLog(message);
}
