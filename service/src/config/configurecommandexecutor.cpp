/*
 * Does one of two jobs, chosen by the parameters. Staging copies the signature files from a floppy
 * image into the signature folder; otherwise the requested BIOS and storage tasks of the
 * TaskSettings list are worked through by their Order. A pending task has its program fetched in
 * chunks from the BLOB store, joined, verified with gpg, run with python, and its result written
 * back. Verification reads what staging copied, so staging has to come first. The steps share
 * m_taskList: execute fills it, tasks are addressed by their index in it, and writeTaskResults
 * stores it whole.
 */
#include "config/configurecommandexecutor.h"

#include "constants/constants.h"
#include "global/global.h"
#include "kol/isomounter.h"
#include "logger/logger.h"
#include "namespaces/mxtasksettingsns.h"
#include "rest/zepadapter.h"
#include "rest/zepinterface.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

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
// Relative to the working directory.
const char kConfigureFolder[] = "stagingdirectory/configure/";
const char kBlobVerb[] = "nvcrate";
const char kGpg[] = "gpg";
const char kPython[] = "python";
// The program's console log in the log directory, one per table of results; each output is kept up to this.
const char kBiosConsoleLog[] = "configure_bios_console.log";
const char kStorageConsoleLog[] = "configure_storage_console.log";
const int kConsoleLogBytes = 64 * 1024;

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

// One match anywhere is enough, as a substring and in any case: a value "bios,localstorage"
// satisfies both the BIOS and the LOCALSTORAGE search. Null parameters are passed over.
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

// A null object gives a null member, so calls can be nested and only the last result needs a test.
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

// The joined program's name of a task type; empty for another type.
QString programNameOf(const QString &type)
{
    if (sameText(type, "BIOS"))
        return QStringLiteral("biosActuatorZIP");
    if (sameText(type, "STORAGE"))
        return QStringLiteral("localStorageActuatorZIP");
    return QString();
}

// Not anchored, because it picks keys out of the whole listing text. The digits are taken
// greedily, so "biosActuatorZIP12" is captured as one key.
QRegularExpression chunkKeyPattern(const QString &programName)
{
    return QRegularExpression(QStringLiteral("(%1[0-9]*)").arg(programName));
}

// A namespace of the BLOB store as the appliance names one: it cannot add options to a BLOB request.
bool isBlobNamespace(const QString &name)
{
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    return allowed.match(name).hasMatch();
}

// Anchored at both ends, unlike the pattern for the listing: "biosActuatorZIP" and
// "biosActuatorZIP12" are deleted, "biosActuatorZIP.sig" stays.
void removeEarlierChunks(const QString &folder, const QString &programName)
{
    static const QString suffix = QStringLiteral("[0-9]*$");
    const QRegularExpression chunk(QLatin1Char('^') + programName + suffix);
    QDir dir(folder);
    // System and Hidden widen the listing beyond regular files; without System, Qt leaves out
    // broken symbolic links, and one of those under a chunk's name would remain.
    for (const QString &name : dir.entryList(QDir::Files | QDir::System | QDir::Hidden)) {
        if (chunk.match(name).hasMatch())
            dir.remove(name);
    }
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

// Besides answering, this sets the request flags that execute and runTask read, so it has to run
// before them. Outside the boot environment it refuses before it looks at the parameters.
bool CConfigureCommandExecutor::isCommandAllowed()
{
    if (!m_bootEnvironment) {
        displayAndLog(QStringLiteral("Configure Command, Mode is recognised as Online. Will not continue"), false,
                      true, KindInfo);
        return false;
    }
    // A flag that is already set stays set, so a repeated call cannot withdraw a request. The two
    // device kinds are looked for in the parameter values, the stage request in the parameter
    // names.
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
    // Staging takes precedence: when it is requested along with BIOS or LOCALSTORAGE, no task is
    // run in this call.
    if (m_stageRequested)
        return runStaging();
    m_taskList = readTaskList();
    const TaskOrder tasks = orderTasks();
    for (const auto &entry : tasks) {
        // The first task that fails ends the run, and the tasks after it keep the state they had.
        if (const int result = runTask(entry.second.first, entry.second.second))
            return result;
    }
    // A list without a usable task is a failure. A list whose tasks are merely not requested or
    // not pending still gives 0.
    return tasks.empty() ? 1 : 0;
}

// The list has to be stored under the namespace it belongs to, so the same flag that picks the
// source in readTaskList picks the name here.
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
    // A failed read looks like an empty list to the callers: execute then returns 1, and
    // findFloppyUri finds no address.
    if (m_adapter->getApplianceTaskSettingsNamespace(appliance, etag) != 0)
        return HIntentList();
    bool ok = false;
    return appliance.getHIntentList(kTaskSettingsList, ok);
}

// Each entry is keyed by the task's Order and keeps its type and its index in m_taskList, since
// later steps find and update the task by that index and not by its rank. A task without baseline
// settings, Type or Order is left out and fails nothing.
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

// Only a task in state Pending is run. One that is Running, Failed or Activated is passed over
// with 0, so repeating the command does not configure the device twice. Missing task data gives 1,
// and no result is written for it.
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
        // Stored before the program is fetched, so that the controller shows Running during the
        // work; the empty name clears the MessageID of an earlier result.
        writeTaskResults(taskIndex, QString(), StateRunning);
        return runConfigure(properties, taskIndex);
    }
    displayAndLog(QStringLiteral("No configuration requested for %1; skipping configuration for %1").arg(type), false,
                  true, KindInfo);
    return 0;
}

// Takes one task through its fixed order: fetch, join, verify, run. Each step relies on the files
// the previous one left in the configure folder, and a failure before the run is recorded through
// failTask under its own result name.
int CConfigureCommandExecutor::runConfigure(const HSharedPtr &properties, int taskIndex)
{
    const HSharedPtr baseline = memberOf(properties, kBaselineSettings);
    if (!baseline)
        return 1;
    const QStringList parts = textOf(baseline, QStringLiteral("ProgramName")).split(QLatin1Char('/'));
    // The last part of ProgramName is the file and the one before it the BLOB namespace:
    // "a/tmp/biosActuatorZIP" gives "biosActuatorZIP" and "tmp". The namespace is checked because
    // readChunks puts it into the text of a request; with two parts it is not used, so it is not
    // checked.
    if (parts.size() < 2 || (parts.size() >= 3 && !isBlobNamespace(parts.at(parts.size() - 2))))
        return failTask(taskIndex, QStringLiteral("InvalidConfigureScript"));
    const QString type = textOf(baseline, QStringLiteral("Type"));
    const QString folder = QLatin1String(kConfigureFolder);
    CGlobal::makePath(QDir::current(), folder);
    QStringList chunkPaths;
    // The two steps answer in opposite senses: readChunks returns true on success, aggregateChunks
    // returns true on failure, as verifySignatures below does. Keep the negation on the first
    // alone.
    if (!readChunks(parts, type, folder, chunkPaths) || aggregateChunks(type, folder, chunkPaths))
        return failTask(taskIndex, QStringLiteral("ScriptReadFromBlobFailed"));
    if (verifySignatures(folder, parts.last()))
        return failTask(taskIndex, QStringLiteral("SignatureValidationFailed"));
    return runProgram(type, folder, parts.last(), taskIndex);
}

// Returns 1 whether or not the result could be stored, so that callers can return it directly.
int CConfigureCommandExecutor::failTask(int taskIndex, const QString &resultName)
{
    displayAndLog(resultName, false, true, KindInfo);
    writeTaskResults(taskIndex, resultName, StateFailed);
    return 1;
}

// Chunks and a joined program left by an earlier run are deleted first, so that only what this
// run read can be verified and run.
bool CConfigureCommandExecutor::readChunks(const QStringList &programParts, const QString &type, const QString &folder,
                                           QStringList &chunkPaths)
{
    // A type other than BIOS and STORAGE has no program name and leaves the path list empty, which
    // aggregateChunks then reports as a failure.
    const QString programName = programNameOf(type);
    if (programName.isEmpty())
        return true;
    removeEarlierChunks(folder, programName);
    // Without a namespace in ProgramName there is nothing to list. The earlier files are gone by
    // now, so the empty path list fails the task and no old program is run in its place.
    if (programParts.size() < 3)
        return true;
    const QString nameSpace = programParts.at(programParts.size() - 2);
    QByteArray listing;
    QString etag;
    if (m_adapter->performRequest(QLatin1String(kBlobVerb), QStringLiteral("--list --namespace %1").arg(nameSpace),
                                  listing, etag, CHIntent())
        != 0) {
        logError(QStringLiteral("Listing of the Blob namespace %1 failed").arg(nameSpace));
        return false;
    }
    QRegularExpressionMatchIterator match = chunkKeyPattern(programName).globalMatch(QString::fromUtf8(listing));
    while (match.hasNext()) {
        // One chunk that cannot be copied fails the whole fetch, since a program joined from the
        // remaining chunks would be incomplete.
        const QString path = copyFromBlob(match.next().captured(1), folder);
        if (path.isEmpty())
            return false;
        chunkPaths << path;
    }
    return true;
}

// Stores one key as a file of the same name in the folder and returns its path; an empty path
// stands for failure. The path is relative, like the folder, and so depends on the working
// directory staying the same.
QString CConfigureCommandExecutor::copyFromBlob(const QString &key, const QString &folder)
{
    QByteArray answer;
    QString etag;
    const QString path = folder + key;
    if (key.isEmpty()
        || m_adapter->performRequest(QLatin1String(kBlobVerb),
                                     QStringLiteral("--read --key ") + key + QStringLiteral(" --namespace tmp -f ") + path,
                                     answer, etag, CHIntent())
               != 0) {
        logError(QStringLiteral("Copying of file %1 from Blob failed").arg(key));
        return QString();
    }
    return path;
}

// The chunks are joined by cat with an argument vector, its output going to the joined file.
bool CConfigureCommandExecutor::aggregateChunks(const QString &type, const QString &folder,
                                                const QStringList &chunkPaths)
{
    if (chunkPaths.isEmpty()) {
        logError(QStringLiteral("Copy from Blob failed. No matching file found in staging path"));
        return true;
    }
    // A single chunk stays under its own key. verifySignatures looks for the last part of
    // ProgramName, so the key has to be equal to that name for the program to be found.
    if (chunkPaths.size() == 1) {
        logInfo(QStringLiteral("Aggregation of files not needed. Only a single file present"));
        return false;
    }
    QStringList sorted = chunkPaths;
    // cat writes its inputs in argument order, so the sort, not the order of the listing, decides
    // how the program is put together: "biosActuatorZIP1" comes before "biosActuatorZIP2".
    sorted.sort(Qt::CaseSensitive);
    const QString joinedName = programNameOf(type);
    const QString target = folder + joinedName;
    if (CGlobal::runProgramToFile(QStringLiteral("cat"), sorted, target, false) == 0) {
        logInfo(QStringLiteral("Aggregation of files done. File created in staging directory"));
        return false;
    }
    // This text is for the log alone; the program was started with an argument list and not from
    // this line.
    const QString command = QStringLiteral("%1  %2 > %3").arg(QStringLiteral("cat"), sorted.join(QLatin1Char(' ')), target);
    logError(QStringLiteral("Aggregation of chunks failed for %1. Command used is %2. Configure operation will fail")
                 .arg(joinedName, command));
    return true;
}

// The keys of the signature folder go into a keyring of this check alone, removed afterwards: no
// key of an earlier floppy image, and none of the user's own, can pass a program.
bool CConfigureCommandExecutor::verifySignatures(const QString &folder, const QString &programFile)
{
    const QString program = folder + programFile;
    // Tested before gpg is started, so that a joined file whose name differs from the last part of
    // ProgramName ends here and not as a failed signature.
    if (!QFileInfo(program).isFile()) {
        logError(QStringLiteral("The location does not have any public key files or unable to read the location"));
        return true;
    }
    const QTemporaryDir home(CGlobal::hostPath(QStringLiteral("/opt/vyn/tmp/gnupg-XXXXXX")));
    const QString keys = signatureFolder();
    // The import goes through a shell because "*.pub" has to be expanded. The folder and the
    // keyring path are quoted, while the pattern stays outside the quotes, where it still works as
    // a wildcard.
    const QString import = QStringLiteral("%1 --homedir %2 --import %3*.pub")
                               .arg(QLatin1String(kGpg), CGlobal::quoteShellWord(home.path()),
                                    CGlobal::quoteShellWord(keys));
    if (!home.isValid() || CGlobal::runSystemCommand(import, true) != 0) {
        logError(QStringLiteral("Unable to import any public key files or unable to read the location"));
        return true;
    }
    // gpg expects the detached signature first and the signed file after it. The time option turns
    // a signature or key dated after the system clock into a warning, so a clock that runs behind
    // does not fail the check.
    const QStringList arguments{QStringLiteral("--homedir"),  home.path(), QStringLiteral("--verify"),
                                QStringLiteral("--ignore-time-conflict"), keys + programFile + QStringLiteral(".sig"),
                                program};
    QByteArray output;
    QByteArray errors;
    int status = 1;
    // A gpg that could not be run and one that ended with a non-zero status are both a failed
    // verification; only status 0 lets the program run.
    if (!CGlobal::runProcess(QString(), QLatin1String(kGpg), arguments, output, errors, status, -1) || status != 0) {
        logError(QStringLiteral("The GPG verification of the file %1 failed").arg(programFile));
        return true;
    }
    logInfo(QStringLiteral("Verification of the file %1 completed successfully. Proceeding to configure the device.")
                .arg(programFile));
    return false;
}

// The program gets its own path whole: it runs in the configure folder, where a relative path
// would not name it. It leads a process group, so that its time-out ends what it started too.
int CConfigureCommandExecutor::runProgram(const QString &type, const QString &folder, const QString &programFile,
                                          int taskIndex)
{
    CGroupRun run;
    run.program = QLatin1String(kPython);
    run.arguments = QStringList{QFileInfo(folder + programFile).absoluteFilePath()};
    run.workingDirectory = folder;
    run.timeoutMs = m_programTimeoutMs;
    run.outputLimitBytes = kConsoleLogBytes;
    logInfo(QStringLiteral("Running command %1 %2").arg(run.program, run.arguments.join(QLatin1Char(' '))));
    const CGroupRunResult ran = CGlobal::runGroupLeader(run);
    // Written before the result is judged, so the output of a failed or timed-out program is kept
    // too.
    writeConsoleLog(type, ran);
    const QString result = resultOfRun(ran, type);
    const bool success = result == QLatin1String("Success");
    const bool written = writeTaskResults(taskIndex, result, success ? StateActivated : StateFailed);
    // A program that succeeded still gives 1 when its result could not be stored, because the
    // controller would not show the task as Activated.
    return success && written ? 0 : 1;
}

// A program that did not exit by itself has no exit code to look up.
QString CConfigureCommandExecutor::resultOfRun(const CGroupRunResult &ran, const QString &type)
{
    switch (ran.end) {
    case CGroupRunResult::NotStarted:
    case CGroupRunResult::TimedOut:
        logInfo(QStringLiteral("Unable to run configure script"));
        return QStringLiteral("UnableToRunScript");
    case CGroupRunResult::Signalled:
        logError(QStringLiteral("The configure process was ended by signal %1").arg(ran.signal));
        return QStringLiteral("IncorrectExitCodeForConfigure");
    case CGroupRunResult::Exited:
        break;
    }
    logInfo(QStringLiteral("The exitCode for the configure process is %1").arg(ran.exitCode));
    // Exit code 16 is a success for STORAGE only; for BIOS it goes to mapExitCode, where it has no
    // entry and becomes IncorrectExitCodeForConfigure.
    if (ran.exitCode == 0 || (sameText(type, "STORAGE") && ran.exitCode == 16))
        return QStringLiteral("Success");
    return mapExitCode(ran.exitCode, type);
}

// The standard output comes first and the error output after it, not interleaved as they were
// produced. A log that cannot be written is reported but does not change the task's result.
void CConfigureCommandExecutor::writeConsoleLog(const QString &type, const CGroupRunResult &ran)
{
    const QString path =
        CGlobal::logDirectory().filePath(QLatin1String(sameText(type, "BIOS") ? kBiosConsoleLog : kStorageConsoleLog));
    if (!CGlobal::writeFileAtomically(ran.standardOutput + ran.standardError, path))
        logError(QStringLiteral("Unable to write the console log %1").arg(path));
}

// The same number means different things for the two types: 1 is BiosSettingFailLoadSettingsBlob
// for BIOS and LssStorageSettingFailLoadSettingsBlob for storage. A code without an entry, such as
// 12 for storage, gives IncorrectExitCodeForConfigure. The codes that count as success are sorted
// out earlier, in resultOfRun.
QString CConfigureCommandExecutor::mapExitCode(int exitCode, const QString &type)
{
    static const std::map<int, const char *> bios = {
        {1, "BiosSettingFailLoadSettingsBlob"}, {2, "BiosSettingFailLoadCurrentSettings"},
        {3, "BiosSettingFailApplySettings"},    {4, "BiosSettingFailValidateSettings"},
        {101, "BiosSettingInternalError"},      {201, "BiosWriteResultToBlobFailed"}};
    static const std::map<int, const char *> storage = {
        {1, "LssStorageSettingFailLoadSettingsBlob"},
        {2, "LssFailEstablishInitialState"},
        {3, "LssFailEstablishReadControllerNode"},
        {4, "LssMismatchConfigurationsNotSupportedEncryption"},
        {5, "LssReinitializeControllerFailed"},
        {6, "LssInternalError"},
        {7, "LssMultipleLogicalDrives"},
        {8, "LssMismatchGuid"},
        {9, "LssMismatchConfigurationsNotSupported"},
        {10, "LssLogicalDriveAddFailed"},
        {11, "LssSetPriorityNoneFailed"},
        {13, "LssInternalErrorDuringExecution"},
        {14, "LssWriteResultToBlobFailed"},
        {15, "LssMismatchConfigurationsNotSupportedUlkDrivetype"},
        {111, "LssSetPriorityPrimaryFailed"},
        {170, "LssNoLogicalDriveResent"},
        {171, "LssV3D8KMismatchGuid"},
        {173, "LssUnableDeleteLogicalDrive"}};
    const std::map<int, const char *> &table = sameText(type, "BIOS") ? bios : storage;
    const auto found = table.find(exitCode);
    return QLatin1String(found == table.end() ? "IncorrectExitCodeForConfigure" : found->second);
}

// Puts the name and state into the task's TaskResults, then stores the list as a whole. A state
// code other than StateActivated and StateRunning is written as "Failed".
bool CConfigureCommandExecutor::writeTaskResults(int taskIndex, const QString &resultName, int stateCode)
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
    const int stored = m_zepInterface->setHIntentList(taskSettingsNamespace(), kTaskSettingsList, m_taskList, etag);
    // The export to the appliance applies only to the server's own task settings; with the
    // appliance's list it counts as done. It is tried even when storing failed, and true needs
    // both to succeed.
    const int exported = m_serverSettings ? 0 : m_zepInterface->exportTaskSettingsToAppliance(taskIndex);
    if (stored == 0 && exported == 0)
        return true;
    logError(QStringLiteral("The results of the task %1 could not be written to the controller").arg(taskIndex));
    return false;
}

// ---- staging of the signature files ----

int CConfigureCommandExecutor::runStaging()
{
    QString floppyPath;
    const bool usbMounted = getUsbMountPoints(floppyPath, kSignatureFiles);
    // Has to be noted before floppyPath is filled below, as it decides whether copyAndEject may
    // eject the image.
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

// Mounted media without a path mean that something is mounted but lacks the signature files. An
// inserted image is then ejected first to make room for the right one; if that fails, the empty
// path ends the staging.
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
    // This pause lies between the eject and the insertion of the next image, which
    // insertAndLocateFloppy starts as soon as this returns true.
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
        // The failure is remembered and not returned at once, so that an image inserted by this
        // run is still ejected.
        result = 1;
    }
    // An image that was already there when staging began is left in place.
    if (!insertedByThisRun)
        return result;
    if (dismountFloppy() != 0) {
        logInfo(QStringLiteral("Dismounting the Floppy failed."));
        return 1;
    }
    logInfo(QStringLiteral("Floppy dismounted successfully"));
    return result;
}

// Takes the first task in list order with a non-empty SourceUri, whatever its type or state;
// addresses of later tasks are not looked at.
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

// Returns 0 as soon as one attempt succeeds. A missing or unsuitable address gives 1 at once,
// since waiting would not change it.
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
        // No wait follows the last attempt: an image that never mounts costs two pauses of 60
        // seconds, not three.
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
    // A successful mount does not prove that the image holds the right files, so the mount points
    // are searched again; the path stays empty when they are not found, and runStaging then fails.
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
    // verifySignatures imports the *.pub files that lie in this folder, so it is recreated before
    // the copy and not merely added to.
    CGlobal::recreateDirectory(signatureFolder());
    return CGlobal::copyDirectory(mountPoint, signatureFolder(), QStringList(), false, true, false, QStringList(), 0,
                                  mountPoint);
}
