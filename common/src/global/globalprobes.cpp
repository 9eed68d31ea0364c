/*
 * Asks the host what it is and what it holds, and does the small chores an update needs: mounting
 * media, picking a component file, comparing builds, taking locks and opening the state database.
 * A probe runs a tool through the process helpers of CGlobal or reads a system file, then
 * interprets the text. Some answers are shared: checkSupportedController has to run before
 * getMessageId can choose its prefix, and isNewerBuildAvailable keeps its first firm answer.
 * setLockDirectory belongs before lockFileForConcurrency, and setOfflineLogGatherer before
 * gatherLogsToController. Mind the results: several int functions return 0 for success, the bool
 * ones true.
 */
#include "global/global.h"

#include "constants/constants.h"
#include "global/clock.h"
#include "global/offlineloggatherer.h"
#include "global/runlock.h"
#include "hintent/cdbconnectionpool.h"
#include "hintent/chintent.h"
#include "logger/logger.h"

#include <QRegExp>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// While false, findComponentFiles at outer level 1 passes over a lone *VMw.zip, and its general
// *.zip fallback does not pick it up either. It stands outside the unnamed namespace, so other
// sources can declare and set it.
bool g_componentBundleAllowed = true;

namespace {

// Five minutes for one run of lspci, esxcli or vmware, counted after the start.
const int kToolTimeoutMs = 300000;
const char kMountFolder[] = "/media/nvvynvmediaiso";
const char kStateDatabase[] = "/opt/vyn/vital/vyn.pdb";
// lspci -p: the maker's vendor and a supported controller (Mk10 to Mk12), then the maker's
// subsystem vendor and a supported subsystem device.
const char kControllerPattern[] = "1f2e:0c1[0-2].*1f2e:00a[0-1]";

// Not owned: nothing here deletes it, so a registered gatherer must stay alive until it is
// replaced or set to null.
COfflineLogGatherer *g_offlineLogGatherer = nullptr;
// The instance locks' descriptors stay open, and so keep their locks, until the process ends.
int g_serviceLockFd = -1;
// An fcntl lock is dropped as soon as the process closes any descriptor of the file, so neither
// descriptor may be closed while its lock is wanted.
int g_onDemandLockFd = -1;
// The running service's own lock: a flock on a descriptor of its own, opened close-on-exec, held
// until the process ends. Unlike an fcntl lock, closing another descriptor of the file keeps it.
const char kServiceInstanceLock[] = "/opt/vyn/vital/service.lock";
// Set only after flock succeeded, so 0 or more proves that this process holds the lock; -1 means
// it does not.
int g_serviceInstanceFd = -1;

// A function-local static is built on first use, so it does not depend on the order in which
// static objects of different sources are initialised.
QDir &lockDir()
{
    static QDir dir{QString()};
    return dir;
}

// Takes the service's lock for the rest of the process unless this process holds it; false only
// while another process holds it. A lock file that cannot be opened is logged and no refusal.
bool holdServiceInstanceLock()
{
    // Two separate opens of a file conflict under flock even within one process, so without this
    // test a second call would be refused by the process's own lock.
    if (g_serviceInstanceFd >= 0)
        return true;
    const QString path = CGlobal::hostPath(QLatin1String(kServiceInstanceLock));
    // A flock belongs to the open file, which a child shares after fork. O_CLOEXEC keeps a program
    // started from here from holding the lock after this process has ended.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        VYN_LOG(CLogger::Error, QString("Unable to create %1 file").arg(path));
        return true;
    }
    // LOCK_NB fails at once instead of waiting. A signal can interrupt the call, so EINTR is tried
    // again and other errors are judged below.
    int locked;
    do
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        g_serviceInstanceFd = fd;
        return true;
    }
    // errno is saved before close and the logging, which may overwrite it. EWOULDBLOCK alone means
    // another holder.
    const bool heldElsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    if (!heldElsewhere)
        VYN_LOG(CLogger::Error, QString("Could not lock service lock file=%1").arg(path));
    return !heldElsewhere;
}

// Quotes each argument on its own, so blanks and shell characters in a path stay inside that
// argument: -o, loop and /a b.iso become '-o' 'loop' '/a b.iso'.
QString words(const QStringList &arguments)
{
    QStringList quoted;
    for (const QString &argument : arguments)
        quoted << CGlobal::quoteShellWord(argument);
    return quoted.join(QLatin1Char(' '));
}

// Removes folder and then each parent it leaves empty, never the host root or anything above it.
bool removeWithEmptyParents(const QString &folder)
{
    // cleanPath drops a trailing slash, with which QFileInfo::path would return the folder itself
    // instead of its parent.
    QString path = QDir::cleanPath(folder);
    if (!QDir().rmdir(path)) {
        VYN_LOG(CLogger::Info, QString("Removing path [%1] failed").arg(folder));
        return false;
    }
    const QString top = QDir::cleanPath(CGlobal::hostPath(QStringLiteral("/")));
    // The bound ends in a slash so that /host2 does not pass as lying below /host. With /host as
    // root and /host/media/x as folder, /host/media is tried and the loop stops at /host. For a
    // root of / it is the length test that stops it.
    const QString below = top == QLatin1String("/") ? top : top + QLatin1Char('/');
    for (QString parent = QFileInfo(path).path(); parent.startsWith(below) && parent.length() > below.length();
         parent = QFileInfo(parent).path()) {
        // rmdir refuses a folder that still has entries, so the first parent in use ends the
        // climb. That is no failure, as folder itself is already gone.
        if (!QDir().rmdir(parent))
            break;
    }
    return true;
}

// mount with these arguments onto folder, created for it and removed again when the mount fails.
int mountOnto(const QStringList &arguments, const QString &folder, const QString &logText)
{
    // mkpath also succeeds for a folder that exists already, so an existing empty mount point is
    // used too, and is removed like a new one if the mount fails.
    if (!QDir().mkpath(folder)) {
        VYN_LOG(CLogger::Info, QString("Creating path [%1] failed").arg(folder));
        return 1;
    }
    // The redirection needs a shell, hence the quoting in words. With the output discarded, the
    // exit status is all the log can tell about a failed mount; callers just get 1.
    QString line = QStringLiteral("mount ") + words(arguments) + QStringLiteral(" >/dev/null 2>&1");
    VYN_LOG(CLogger::Info, logText.arg(line));
    int status = CGlobal::runSystemCommand(line, true);
    if (status == 0)
        return 0;
    VYN_LOG(CLogger::Info, QString("Mount command failed with status [%1]").arg(status));
    removeWithEmptyParents(folder);
    return 1;
}

// The pattern has to cover the whole name, so *.vmexe does not accept a name ending in .vmexe64.
// Case is ignored.
bool matchesWildcard(const QString &pattern, const QString &name)
{
    return QRegExp(pattern, Qt::CaseInsensitive, QRegExp::Wildcard).exactMatch(name);
}

// The order of names decides between several matches; a null string means none matched.
QString firstMatching(const QStringList &names, const QString &pattern)
{
    for (const QString &name : names) {
        if (matchesWildcard(pattern, name))
            return name;
    }
    return QString();
}

// The major version of the running ESXi, 6 for 6.7.0, 0 when unknown.
int osMajorVersion()
{
    // When getOsVersion fails, version stays empty and converts to 0, which findComponentFiles
    // then treats like a release below 7.
    QString name;
    QString version;
    CGlobal::getOsVersion(name, version);
    return int(version.left(3).toDouble());
}

} // namespace

// Judged by the exit status alone, so a missing or failing esxcli counts as not installed.
bool CGlobal::isControllerDriverInstalled()
{
    return runSystemCommand(QStringLiteral("esxcli software vib get -n tesk >/dev/null 2>&1"), true) == 0;
}

// The listing is matched here, line by line as grep would, so that the probe runs one program and no shell.
void CGlobal::checkSupportedController()
{
    // By default a dot does not match a line break, so both halves of the pattern must be found on
    // the same line although the whole listing is searched at once.
    static const QRegularExpression controller{QLatin1String(kControllerPattern)};
    QByteArray listing;
    // A run that cannot start or times out sets the flag to false, so an earlier true does not
    // survive it. The exit code is not looked at; only the listing counts.
    s_supportedController = runProcessOutput(QString(), QStringLiteral("lspci"), {QStringLiteral("-p")}, listing,
                                             kToolTimeoutMs)
                            && controller.match(QString::fromLocal8Bit(listing)).hasMatch();
}

// devicePath must be a full device path such as /dev/sr0, the form isVirtualMediaDevice leaves in
// its argument on success. Returns 0 when mounted, else 1.
int CGlobal::mountVirtualMedia(const QString &devicePath)
{
    QString folder = hostPath(QString::fromLatin1(kMountFolder));
    return mountOnto({devicePath, folder}, folder, QStringLiteral("Mounting virtual media using command [%1]"));
}

// The loop option lets mount take a regular file as a device. Unlike the virtual media folder,
// mountPoint is not passed through hostPath, so the caller gives the final path.
int CGlobal::mountIsoImage(const QString &imagePath, const QString &mountPoint)
{
    return mountOnto({QStringLiteral("-o"), QStringLiteral("loop"), imagePath, mountPoint}, mountPoint,
                     QStringLiteral("Mounting ISO using command [%1]"));
}

bool CGlobal::unmountVirtualMedia(const QString &mountPath)
{
    QString line = QStringLiteral("umount ") + quoteShellWord(mountPath) + QStringLiteral(" >/dev/null 2>&1");
    VYN_LOG(CLogger::Info, QString("Unmounting virtual media using command [%1]").arg(line));
    int status = runSystemCommand(line, true);
    VYN_LOG(CLogger::Info, QString("Unmount command returned %1").arg(status));
    if (status != 0)
        return false;
    // The fixed mount folder is removed here, whatever mountPath was, so true needs both a
    // successful umount and the removal of that folder.
    return removeWithEmptyParents(hostPath(QString::fromLatin1(kMountFolder)));
}

// Joins prefix, version and message name with dots: VYN first with a supported controller, NVVYN
// without. The return value is 0 in every case; the answer is in messageId.
int CGlobal::getMessageId(int code, QString &messageId)
{
    QString prefix = s_supportedController ? QStringLiteral("vyn") : QStringLiteral("nvvyn");
    messageId = prefix.toUpper() + QLatin1Char('.') + QLatin1String(vynconst::kVersion) + QLatin1Char('.') + messageName(code);
    return 0;
}

// Takes the versions out of the build file names and returns 77 if at least one is above 799,
// otherwise 78, also when no file is found.
int CGlobal::readKOLVersion(const QString &stagingDirectory, QStringList &versions)
{
    const QStringList names =
        QDir(stagingDirectory).entryList({QStringLiteral("*kol???_b*.txt")}, QDir::Files, QDir::Unsorted);
    VYN_LOG(CLogger::Info, QString("Staging directory: %1 and fileList is [%2]")
                               .arg(stagingDirectory, names.join(QLatin1String("||"))));
    VYN_LOG(CLogger::Info, QString("Number of build files available are: %1 ").arg(names.size()));
    QStringList found;
    for (const QString &name : names) {
        // The name pattern holds a "_", so every listed name splits.
        QStringList pieces = name.section(QLatin1Char('_'), 0, 0).split(QLatin1String(vynconst::kUpdateManagerShaPrefix));
        // The version is what follows the prefix before the first underscore; a name without the
        // prefix there gives one piece and is left out.
        if (pieces.size() >= 2)
            found << pieces[1];
    }
    // The caller's list is replaced, not extended, even by an empty one.
    versions = found;
    int result = 78;
    for (const QString &version : found) {
        VYN_LOG(CLogger::Info, QString("Version value is: %1 ").arg(version));
        // 800 gives 77 and 799 does not. Text that is no number converts to 0 and so cannot raise
        // the result.
        if (version.toInt() > 799) {
            result = 77;
            break;
        }
    }
    VYN_LOG(CLogger::Info, QString("RetCode from readKOLVersion is: %1 ").arg(result));
    return result;
}

void CGlobal::setOfflineLogGatherer(COfflineLogGatherer *gatherer)
{
    g_offlineLogGatherer = gatherer;
}

void CGlobal::gatherLogsToController(const QString &adapterDirectory, bool enabled, bool redfish, bool miniIso)
{
    if (!enabled)
        return;
    // There is no return value, so a request dropped for want of a gatherer shows only in the log.
    if (!g_offlineLogGatherer) {
        VYN_LOG(CLogger::Error, QStringLiteral("Offline log gathering is not available"));
        return;
    }
    g_offlineLogGatherer->gatherOfflineLogs(adapterDirectory, redfish, miniIso,
                                            logDirectory().filePath(QLatin1String(vynconst::kStagingDirectoryName)),
                                            QStringLiteral("Error"));
}

bool CGlobal::closeStandardFds()
{
    VYN_LOG(CLogger::Info, QStringLiteral("NVTools: closeStandardFds\n"));
    return true;
}

QDir CGlobal::lockDirectory()
{
    return lockDir();
}

// Moves only locks taken later; one already held stays on its old file. The lock at
// kServiceInstanceLock does not depend on this directory.
void CGlobal::setLockDirectory(const QDir &directory)
{
    lockDir() = directory;
}

// Kind 1 takes ondemand.lock, any other kind service.lock. Returns 0 with the lock held and 1
// otherwise. This lock is separate from the flock that isAnotherInstanceRunning relies on.
int CGlobal::lockFileForConcurrency(int kind)
{
    VYN_LOG(CLogger::Info, QStringLiteral("In lockFileForConcurrency\n"));
    const bool onDemand = kind == 1;
    QString lockFile;
    // If the directory does not exist, lockFile stays empty, the open below fails on the empty
    // path and the result is 1.
    if (lockDir().exists())
        lockFile = lockDir().absoluteFilePath(onDemand ? QStringLiteral("ondemand.lock") : QStringLiteral("service.lock"));
    else
        VYN_LOG(CLogger::Error, QStringLiteral("Unable to get temp path"));
    VYN_LOG(CLogger::Info, QString("lockFile = [%1]").arg(lockFile));
    if (onDemand)
        VYN_LOG(CLogger::Info, QStringLiteral("Inside the Ondemand lock attempt"));
    int fd = ::open(QFile::encodeName(lockFile).constData(), O_RDWR | O_CREAT, 0700);
    (onDemand ? g_onDemandLockFd : g_serviceLockFd) = fd;
    if (fd < 0) {
        VYN_LOG(CLogger::Error, QString("Unable to create %1 file").arg(lockFile));
        return 1;
    }
    // Start 0 with length 0 covers the file from its beginning to any future end, so processes
    // conflict even on an empty file.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    // F_SETLK does not wait: a lock held by another process fails at once. The same process asking
    // again succeeds, as fcntl locks belong to the process.
    if (::fcntl(fd, F_SETLK, &lock) == -1) {
        VYN_LOG(CLogger::Error, (onDemand ? QString("Could not lock ondemand lock file=%1")
                                          : QString("Could not lock service lock file=%1"))
                                    .arg(lockFile));
        return 1;
    }
    VYN_LOG(CLogger::Info, (onDemand ? QString("Locked the on demand file lock=%1")
                                     : QString("Locked the service file lock=%1"))
                               .arg(lockFile));
    return 0;
}

int CGlobal::initDatabase()
{
    QString path = hostPath(QString::fromLatin1(kStateDatabase));
    CDBConnectionPool::instance()->setDatabase(path);
    bool created = CHIntent::createAllTables();
    // Stays false unless the query reports a row. Success needs both the tables and a readable
    // schema, while the database log is added in either case.
    bool reachable = false;
    CHIntent::queryHasRow(QStringLiteral("SELECT name FROM sqlite_master"), reachable);
    if (CLogger *logger = globalLogger())
        logger->addLogFile(logDirectory().filePath(QStringLiteral("database.log")), QStringLiteral("Database Log"));
    if (created && reachable)
        return 0;
    VYN_LOG(CLogger::Error, QString("Failed to set up the state database %1").arg(path));
    return 1;
}

int CGlobal::createVersionDirectory()
{
    QString parent = programDirectory().absolutePath() + QStringLiteral("/../");
    // mkpath also reports success for a directory that exists already, so repeated calls return 0.
    if (QDir(parent).mkpath(QLatin1String(vynconst::kVersionDirectory))) {
        VYN_LOG(CLogger::Info, QStringLiteral("Dir created"));
        return 0;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Dir not created"));
    return 1;
}

// A stage, deploy or deploy finish at work in some process of the agent.
bool CGlobal::isOnDemandLockHeld()
{
    // Asks CRunLock, not the ondemand.lock file that lockFileForConcurrency takes.
    return CRunLock::isHeldByAnyProcess();
}

// The question has a side effect: if no other process holds the service lock, this call takes it
// and keeps it, so later processes see this one as the running instance. Kinds other than 0 give
// false without touching the lock.
bool CGlobal::isAnotherInstanceRunning(int kind)
{
    return kind == 0 && !holdServiceInstanceLock();
}

// Releases nothing: the locks last until the process ends.
int CGlobal::releaseLockFile(int)
{
    return 0;
}

bool CGlobal::getLastBootTime(QDateTime &bootTime)
{
    const QStringList arguments{QStringLiteral("system"), QStringLiteral("stats"), QStringLiteral("uptime"),
                                QStringLiteral("get")};
    QString line = QStringLiteral("esxcli ") + arguments.join(QLatin1Char(' '));
    VYN_LOG(CLogger::Info, QString("Executing the command %1").arg(line));
    QByteArray output;
    QByteArray errors;
    int exitCode = 0;
    if (!runProcess(QString(), QStringLiteral("esxcli"), arguments, output, errors, exitCode, kToolTimeoutMs) ||
        exitCode != 0) {
        VYN_LOG(CLogger::Error, QString("system call failed to execute %1 command").arg(line));
        return false;
    }
    // The uptime is printed in microseconds: 7200000000 gives 7200 seconds, a boot two hours ago.
    // Text that is no number gives 0.
    qint64 seconds = QString::fromLocal8Bit(output).simplified().toLongLong() / 1000000;
    QDateTime now = CClock::instance().now();
    // With no usable uptime the caller gets the current time together with false; after a failed
    // command bootTime is left untouched.
    bootTime = seconds > 0 ? now.addSecs(-seconds) : now;
    return seconds > 0;
}

// name is filled in even when the probe fails; version changes only on success.
bool CGlobal::getOsVersion(QString &name, QString &version)
{
    name = QStringLiteral("VMware ESXi");
    QByteArray output;
    if (!runProcessOutput(QString(), QStringLiteral("vmware"), {QStringLiteral("-v")}, output, kToolTimeoutMs))
        return false;
    // "<product> <edition> <version> ...": a third word that is not numbers and dots is no version.
    static const QRegularExpression number(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    const QStringList parts = QString::fromUtf8(output.constData()).simplified().split(QLatin1Char(' '));
    // From "VMware ESXi 6.7.0 build-1" the third word is 6.7.0. In "VMware ESX Server 4" it is
    // Server, which is refused.
    if (parts.size() < 3 || !number.match(parts[2]).hasMatch()) {
        VYN_LOG(CLogger::Error, QStringLiteral("The host version could not be read"));
        return false;
    }
    version = parts[2];
    return true;
}

bool CGlobal::isNewerBuildAvailable(const QString &packagePath)
{
    // Once both builds were known, the answer is kept and returned for any packagePath. Failed
    // attempts are not kept, so the next call tries again.
    if (s_newerBuildCached)
        return s_newerBuildAvailable;
    QString fileName = lastPathComponent(packagePath);
    int at = fileName.indexOf(QLatin1String("vyn-"));
    QString version;
    if (at >= 0) {
        // Skips the four characters of "vyn-". From vyn-4.7.0-12.linux.rpm the version is
        // 4.7.0-12, and its second part gives build 12.
        int from = at + 4;
        int to = fileName.indexOf(QLatin1String(".linux"), from);
        version = to < 0 ? fileName.mid(from) : fileName.mid(from, to - from);
    }
    int availableBuild = version.section(QLatin1Char('-'), 1, 1).toInt();
    VYN_LOG(CLogger::Info, QString("Component version is %1 and available Build is %2")
                               .arg(version, QString::number(availableBuild)));

    // The line breaks lie inside the shell's single quotes and reach rpm unchanged, so version and
    // release arrive on separate lines.
    const QString command = QStringLiteral("rpm -q --qf '%{VERSION}\n%{RELEASE}\n' vyn");
    QByteArray output;
    if (!execShellCommand(command, output)) {
        VYN_LOG(CLogger::Error, QString("Failed to run the command %1").arg(command));
        VYN_LOG(CLogger::Info, QStringLiteral("Could not detect the component build numbers"));
        return false;
    }
    QStringList lines = QString::fromLocal8Bit(output).split(QLatin1Char('\n'));
    int currentBuild = 0;
    if (lines.size() >= 2) {
        // A release of 11.x counts as build 11.
        currentBuild = lines[1].section(QLatin1Char('.'), 0, 0).toInt();
        VYN_LOG(CLogger::Info, QString("Current Component version is %1 and current Build is %2")
                                   .arg(lines[0], QString::number(currentBuild)));
    }
    // toInt gives 0 for anything that is no number, so 0 stands for an unknown build.
    if (availableBuild <= 0 || currentBuild <= 0 || version.isEmpty()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Could not detect the component build numbers"));
        return false;
    }
    s_newerBuildCached = true;
    s_newerBuildAvailable = availableBuild > currentBuild && isVersion470(version);
    return s_newerBuildAvailable;
}

bool CGlobal::isRpmVersionAtLeast412()
{
    QByteArray output;
    if (!execShellCommand(QStringLiteral("rpm -q --qf '%{VERSION}' rpm"), output))
        return false;
    QStringList parts = QString::fromLocal8Bit(output).split(QLatin1Char('.'));
    if (parts.size() < 2)
        return false;
    int major = parts[0].toInt();
    int minor = parts[1].toInt();
    VYN_LOG(CLogger::Info, QString("rpm major version: %1.").arg(major));
    VYN_LOG(CLogger::Info, QString("rpm minor version: %1.").arg(minor));
    // Compared as numbers, since as text 4.9 would rank above 4.12.
    return major >= 5 || (major == 4 && minor >= 12);
}

int CGlobal::findComponentFiles(const QString &directory, QString &fileName, int outerLevel)
{
    // Sorted by name without regard to case, so the same directory content leads to the same
    // choice.
    QStringList names = QDir(directory).entryList(
        {QStringLiteral("*.zip"), QStringLiteral("*.vmexe64"), QStringLiteral("*.vmexe")}, QDir::Files,
        QDir::Name | QDir::IgnoreCase);
    // Taken out before counting: with it, a directory with one component zip would count two and
    // no zip would be chosen.
    names.removeAll(QStringLiteral("metadata.zip"));
    QRegExp zip(QStringLiteral("*.zip"), Qt::CaseInsensitive, QRegExp::Wildcard);
    int zipCount = int(std::count_if(names.begin(), names.end(),
                                     [&zip](const QString &name) { return zip.indexIn(name) >= 0; }));
    QString chosen;
    bool bundlePassedOver = false;
    if (outerLevel == 1) {
        // A zip is chosen only if it is the sole one, here and in the fallback below.
        QString bundle = zipCount == 1 ? firstMatching(names, QStringLiteral("*VMw.zip")) : QString();
        if (!bundle.isEmpty() && g_componentBundleAllowed)
            chosen = bundle;
        // The refused bundle also matches *.zip, so without this flag the fallback would choose it
        // after all.
        bundlePassedOver = !bundle.isEmpty() && !g_componentBundleAllowed;
        if (chosen.isEmpty())
            chosen = firstMatching(names, osMajorVersion() < 7 ? QStringLiteral("*.vmexe")
                                                                : QStringLiteral("*.vmexe64"));
    }
    if (chosen.isEmpty() && zipCount == 1 && !bundlePassedOver)
        chosen = firstMatching(names, QStringLiteral("*.zip"));
    if (chosen.isEmpty()) {
        VYN_LOG(CLogger::Error, QStringLiteral("No Firmware or Software component found"));
        return 1;
    }
    fileName = chosen;
    return 0;
}

void CGlobal::findCdromDevices(QStringList &devices)
{
    QString path = hostPath(QStringLiteral("/proc/sys/dev/cdrom/info"));
    QStringList lines;
    // True means the file could not be read; devices then keeps what the caller put in.
    if (readFileLines(path, lines))
        return;
    VYN_LOG(CLogger::Info, QString("Searching file [%1] contents").arg(path));
    for (const QString &line : lines) {
        VYN_LOG(CLogger::Info, QString("Line %1").arg(line));
        if (line.startsWith(QLatin1String("drive name:"), Qt::CaseInsensitive)) {
            // A line "drive name: sr1 sr0" gives sr1 and sr0.
            devices = line.section(QLatin1Char(':'), 1, 1).simplified().split(QLatin1Char(' '));
            break;
        }
    }
    VYN_LOG(CLogger::Info, QString("Found [%1] number of CDROm devices").arg(devices.size()));
}

// Takes a bare name such as sr0 and returns 0 if vendor and model both match, else 1.
int CGlobal::isVirtualMediaDevice(QString &deviceName)
{
    QString device = hostPath(QStringLiteral("/sys/block/")) + deviceName + QStringLiteral("/device/");
    QStringList vendor;
    QStringList model;
    if (readFileLines(device + QStringLiteral("vendor"), vendor) || readFileLines(device + QStringLiteral("model"), model))
        return 1;
    QString described = QString("CDROM device %1 vendor %2 model %3")
                            .arg(deviceName, vendor.join(QLatin1Char(' ')), model.join(QLatin1Char(' ')));
    VYN_LOG(CLogger::Info, described);
    static const QStringList vendors{QStringLiteral("NV"), QStringLiteral("NVL"), QStringLiteral("Tesk"),
                                     QStringLiteral("BMC")};
    // Only the first line of each file is compared, exactly and with case. first() needs a list
    // that is not empty, so a successful read must have given a line.
    if (!vendors.contains(vendor.first()) || model.first() != QLatin1String("Virtual DVD-ROM")) {
        VYN_LOG(CLogger::Error, QStringLiteral("Mounted devices does not match Tesk virtual media"));
        VYN_LOG(CLogger::Error, described);
        return 1;
    }
    // Rewritten only on success, sr0 to /dev/sr0; after a 1 the caller's name is unchanged.
    deviceName = QString("%1%2%3").arg(QStringLiteral("/dev"), QStringLiteral("/"), deviceName);
    VYN_LOG(CLogger::Info, QString("Found Tesk virtual media created device at %1").arg(deviceName));
    return 0;
}
