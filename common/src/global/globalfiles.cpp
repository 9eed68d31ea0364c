/*
 * Copies, reads, writes, measures and removes files and directories for the agent, and decides
 * which directories count as its staging directories. Copies end in copyNewFile, which lets the
 * kernel move the data and falls back to a buffer; a caller that gives a source root has each path
 * resolved and checked against that root first. The marks file and the pid file are replaced
 * through writeFileAtomically. Removal passes a check for links of other users and one for system
 * directories before anything is deleted. copyDirectory's time limit is measured on one
 * process-wide clock that startStageClock starts, and changes to the marks are made under
 * CRecordsLock.
 */
#include "global/global.h"

#include "constants/constants.h"
#include "global/clock.h"
#include "global/writeall.h"
#include "hintent/crecordslock.h"
#include "logger/logger.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Attempts in total, the first one included.
const int kCopyTries = 3;
// Only copyFile pauses, and only between attempts: three failures cost two pauses, 4000 ms.
// copyIntoDirectory tries again at once.
const int kCopyPauseMs = 2000;
// The most a single copy call moves.
const size_t kCopyChunk = 1 << 20;
const int kDayMs = 86400000;
// copyDirectory reads the stage clock after every this many files or directories.
const int kClockCheckInterval = 10;

CClockTimer &stageClock()
{
    // One clock for the whole process, built at the first call, so startStageClock and
    // stageClockElapsed work on the same object.
    static CClockTimer clock;
    return clock;
}

// After every tenth entry with a time limit: whether the stage clock has passed it.
bool copyTimedOut(int count, int timeLimitMs)
{
    // A limit of zero or less means no limit. With a limit, the clock is read at counts 10, 20, 30
    // and so on, so a run of nine entries is never timed out.
    if (timeLimitMs <= 0 || count % kClockCheckInterval != 0)
        return false;
    int elapsed = CGlobal::stageClockElapsed();
    VYN_LOG(CLogger::Info, QString("Count  =%1 Time elapsed = %2, TimeOut = %3")
                               .arg(QString::number(kClockCheckInterval), QString::number(elapsed),
                                    QString::number(timeLimitMs)));
    // An elapsed time equal to the limit is still in time.
    return elapsed > timeLimitMs;
}

// Unsupported is kept apart from Failed because only the former lets copyContents go on through a
// buffer; Failed ends the copy.
enum class CopyOutcome { Done, Failed, Unsupported };

// Copies the rest of in into out inside the kernel. Unsupported where the kernel cannot copy this
// pair of files, or answers nothing at the start (as it does for files of /proc): the caller then
// copies through a buffer from the offsets reached.
CopyOutcome copyInKernel(int in, int out)
{
    bool started = false;
    for (;;) {
        // Null offsets make the kernel advance the file offsets of both descriptors, which is what
        // lets copyThroughBuffer carry on from where this loop stopped.
        ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
        if (copied > 0) {
            started = true;
            continue;
        }
        // Zero after some bytes is the end of the file. Zero at the first call may also be an
        // empty file; the buffer copy then reads nothing and succeeds.
        if (copied == 0)
            return started ? CopyOutcome::Done : CopyOutcome::Unsupported;
        if (errno == EINTR)
            continue;
        // These can also come after some chunks have been moved. Nothing is rewound, since both
        // offsets already stand behind the last byte copied.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
            return CopyOutcome::Unsupported;
        return CopyOutcome::Failed;
    }
}

bool copyThroughBuffer(int in, int out)
{
    // On the heap, as a buffer of 1 MiB is large for a stack.
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
        ssize_t read = ::read(in, buffer.data(), buffer.size());
        if (read < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file and means success; a negative count is a read error.
        if (read <= 0)
            return read == 0;
        if (!writeAll(out, buffer.data(), size_t(read)))
            return false;
    }
}

bool copyContents(int in, int out)
{
    CopyOutcome outcome = copyInKernel(in, out);
    return outcome == CopyOutcome::Done || (outcome == CopyOutcome::Unsupported && copyThroughBuffer(in, out));
}

// Copies the regular file source into a new file target with the source's permission bits. An
// existing target is never touched; a copy that fails leaves no target behind. A source that is no
// regular file (a FIFO would block the open and the read) is no copy.
bool copyNewFile(const QString &source, const QString &target, bool followLink = true)
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. O_NOFOLLOW concerns the last
    // path component only; callers ask for it when they pass an already resolved path, where a
    // link can only have appeared after the resolution.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW);
    int in = ::open(QFile::encodeName(source).constData(), flags);
    if (in < 0)
        return false;
    struct stat info;
    // The type is taken from the open descriptor, not from the path, so it describes the very file
    // that will be read even if the path is changed meanwhile.
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return false;
    }
    // Set-user-ID, set-group-ID and sticky bits are dropped: 04755 becomes 0755.
    const mode_t mode = info.st_mode & 0777;
    const QByteArray targetName = QFile::encodeName(target);
    // O_EXCL fails on anything that already has this name, a dangling link included. The unlink
    // further down therefore only concerns a file this call created.
    int out = ::open(targetName.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    if (out < 0) {
        ::close(in);
        return false;
    }
    // The umask may have cut the mode given to open: with umask 022, 0775 would be created as
    // 0755. fchmod sets the exact bits.
    bool copied = ::fchmod(out, mode) == 0 && copyContents(in, out);
    // close stands first so that it runs even after a failed copy; a write error that is reported
    // only at close fails the copy too.
    copied = ::close(out) == 0 && copied;
    ::close(in);
    if (!copied)
        ::unlink(targetName.constData());
    return copied;
}

bool liesBelow(const QString &canonicalPath, const QString &canonicalRoot)
{
    // The added slash keeps a sibling with the same beginning out: /a/bc does not lie below /a/b.
    return canonicalPath == canonicalRoot || canonicalPath.startsWith(canonicalRoot + QLatin1Char('/'));
}

// The regular file that a path of a source below root resolves to inside root. Empty, with a WARN
// naming the path, when a link makes it lead anywhere else.
QString readableFileBelow(const QString &path, const QString &root)
{
    // The canonical path is empty for a missing file or a dangling link, so both end in the
    // warning below.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (!resolved.isEmpty() && !canonicalRoot.isEmpty() && liesBelow(resolved, canonicalRoot)
        && QFileInfo(resolved).isFile())
        return resolved;
    VYN_LOG(CLogger::Warn, QString("%1 leads out of %2 or to no regular file: not copied").arg(path, root));
    return QString();
}

// Whether a folder is reached from root through no link.
bool isReachedWithoutLink(const QString &folder, const QString &root)
{
    // Compares the folder's canonical path with the canonical root plus the folder's path as
    // written. With root /a being a link to /b, folder /a/x passes if it resolves to /b/x; if x is
    // itself a link to /b/y, the two differ. Links in or above the root do not count, because the
    // root is resolved first.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QString relative = QDir(QDir::cleanPath(root)).relativeFilePath(QDir::cleanPath(folder));
    // A folder outside the root has a relative path that climbs up with "..", and a missing root
    // has no canonical path; both are refused.
    if (canonicalRoot.isEmpty() || relative.startsWith(QLatin1String("..")))
        return false;
    return QFileInfo(folder).canonicalFilePath() == QDir::cleanPath(canonicalRoot + QLatin1Char('/') + relative);
}

// "/" and the directories right below it, whatever path names them, are never removed.
bool refusedForRemoval(const QString &path)
{
    QFileInfo info(path);
    // Resolving first makes a link to /usr count as /usr. For a path that does not exist the
    // cleaned absolute name is judged instead.
    QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty())
        resolved = QDir::cleanPath(info.absoluteFilePath());
    // Counting slashes tells the depth: "/" and "/usr" have one and are refused, "/usr/share" has
    // two and passes.
    if (resolved.count(QLatin1Char('/')) > 1)
        return false;
    VYN_LOG(CLogger::Error, QString("Refusing to remove the system directory %1").arg(path));
    return true;
}

// Lies below the protected /opt/vyn/tmp and is exempted from that by isProtectedHostPath. It
// counts as a staging directory without a mark.
const char kDefaultStagingDirectory[] = "/opt/vyn/tmp/stagingdirectory";
// One canonical host path per line, written by markAgentStagingDirectory.
const char kStagingMarksFile[] = "/opt/vyn/vital/stagingdirectories.dat";

// The trees that never hold a staging directory, besides the top-level directories and /lib*.
const char *const kProtectedTrees[] = {"/usr",          "/bin",          "/sbin",           "/etc",
                                       "/boot",         "/var/lib",      "/home",           "/root",
                                       "/opt/vyn/bin",  "/opt/vyn/data", "/opt/vyn/config", "/opt/vyn/vital",
                                       "/opt/vyn/tmp"};

bool isAtOrBelow(const QString &path, const QString &top)
{
    // Case is ignored, so /USR/x is held to be below /usr as well: the comparison errs towards
    // protection. The slash keeps /users apart from /usr.
    return path.compare(top, Qt::CaseInsensitive) == 0
           || path.startsWith(top + QLatin1Char('/'), Qt::CaseInsensitive);
}

// A clean absolute path with the part that exists resolved and the rest appended as named.
QString resolvedAsFarAsItExists(const QString &path)
{
    // Names move from the end of head to the front of rest until head exists. If only /a exists,
    // /a/b/c leaves rest as b, c and then takes in the canonical /a, giving /a/b/c again, or
    // /z/b/c if /a is a link to /z. The path must be absolute, since the walk upwards is bounded
    // by "/".
    QString head = QDir::cleanPath(path);
    QStringList rest;
    for (;;) {
        const QString canonical = QFileInfo(head).canonicalFilePath();
        if (!canonical.isEmpty() || head == QLatin1String("/")) {
            rest.prepend(canonical.isEmpty() ? head : canonical);
            return QDir::cleanPath(rest.join(QLatin1Char('/')));
        }
        const QFileInfo info(head);
        rest.prepend(info.fileName());
        head = info.path();
    }
}

// A clean absolute host path (without the host root).
bool isProtectedHostPath(const QString &path)
{
    // "/" and top-level directories such as /data are protected; /data/staging goes on to the next
    // tests.
    if (path.count(QLatin1Char('/')) <= 1)
        return true;
    // Must come before the loop over the trees, where /opt/vyn/tmp would otherwise claim the
    // default staging directory.
    if (isAtOrBelow(path, QLatin1String(kDefaultStagingDirectory)))
        return false;
    // Looks at the first component only, so /lib, /lib64 and everything below them are protected,
    // while /data/lib is not.
    if (path.section(QLatin1Char('/'), 1, 1).startsWith(QLatin1String("lib"), Qt::CaseInsensitive))
        return true;
    for (const char *tree : kProtectedTrees) {
        if (isAtOrBelow(path, QLatin1String(tree)))
            return true;
    }
    // An exact match: /opt/vyn itself is protected, but another directory below it, for instance
    // /opt/vyn/staging, is not protected by this line.
    return path.compare(QLatin1String("/opt/vyn"), Qt::CaseInsensitive) == 0;
}

QStringList readStagingMarks()
{
    QString text;
    // A marks file that cannot be read counts as one without marks.
    if (!CGlobal::readFileContents(text, CGlobal::hostPath(QLatin1String(kStagingMarksFile))))
        return QStringList();
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool writeStagingMarks(const QStringList &marks)
{
    QString text;
    for (const QString &mark : marks)
        text += mark + QLatin1Char('\n');
    // The whole list is rewritten on each change; an empty list leaves an empty file, not a
    // missing one.
    if (CGlobal::writeFileAtomically(text.toUtf8(), CGlobal::hostPath(QLatin1String(kStagingMarksFile))))
        return true;
    VYN_LOG(CLogger::Error, QString("Unable to write the record of staging directories %1").arg(kStagingMarksFile));
    return false;
}

// The marks without those that name the directory of this canonical path.
QStringList marksOtherThan(const QStringList &marks, const QString &canonical)
{
    QStringList others;
    for (const QString &mark : marks) {
        // Marks are resolved again at each comparison, so a mark is judged by where it leads now.
        // Callers learn whether a mark matched by comparing the size of the result with that of
        // the input.
        if (CGlobal::canonicalHostPath(mark) != canonical)
            others << mark;
    }
    return others;
}

// A link that neither root nor this process's user owns may have been planted by anyone: it is
// removed as a link and its target never entered. Links of root or of the agent's own user (the
// staging directory on a larger volume) are followed.
bool isForeignLink(const QString &path)
{
    struct stat info;
    // cleanPath drops a trailing slash, with which lstat would look at the link's target instead
    // of the link.
    if (::lstat(QFile::encodeName(QDir::cleanPath(path)).constData(), &info) != 0 || !S_ISLNK(info.st_mode))
        return false;
    return info.st_uid != 0 && info.st_uid != ::geteuid();
}

bool removeForeignLink(const QString &path)
{
    VYN_LOG(CLogger::Info, QString("Removing %1 as a link: its owner is neither root nor this user").arg(path));
    return ::unlink(QFile::encodeName(QDir::cleanPath(path)).constData()) == 0;
}

// Removes the visible entries of a directory: its files and links first, then its subdirectories,
// stopping at the first failure. Links are removed, never followed.
bool removeVisibleEntries(const QString &path)
{
    // QDir::System brings in dangling links, FIFOs, sockets and devices. Names with a leading dot
    // are not listed, so a directory holding one is not empty afterwards and the rmdir in
    // removeDirectory fails.
    const QFileInfoList entries = QDir(path).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // isSymLink has to be asked as well, because isDir follows links and a link to a directory
        // would pass for a directory.
        if ((entry.isSymLink() || !entry.isDir()) && !QFile::remove(entry.filePath()))
            return false;
    }
    for (const QFileInfo &entry : entries) {
        // Going back through removeDirectory applies its link and system directory checks at each
        // level.
        if (entry.isDir() && !entry.isSymLink() && !CGlobal::removeDirectory(path + "/" + entry.fileName()))
            return false;
    }
    return true;
}

} // namespace

bool CGlobal::fitsWholeFileLimit(const QString &path, qint64 size)
{
    // A size equal to the limit is accepted. The message is logged here, so callers only have to
    // return.
    if (size <= kWholeFileLimit)
        return true;
    VYN_LOG(CLogger::Error, QString("The file %1 has %2 bytes, more than the %3 bytes a file may have to be read whole")
                                .arg(path, QString::number(size), QString::number(kWholeFileLimit)));
    return false;
}

bool CGlobal::readFileContents(QString &text, const QString &path)
{
    // No separate existence test: under a concurrent rename it can miss a file that open finds.
    QFile file(path);
    // On failure text keeps its old value. The size is the one reported for the opened file; files
    // of /proc report 0 and pass.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || !fitsWholeFileLimit(path, file.size()))
        return false;
    QTextStream stream(&file);
    text = stream.readAll();
    return true;
}

bool CGlobal::writeToFile(const QString &text, const QString &path)
{
    return writeFileAtomically(text.toUtf8(), path);
}

namespace {

// Makes a rename durable: the directory entry reaches the disk too.
void syncDirectoryOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    // The directory part of the path: "x" gives ".", "/x" gives "/" and "/a/b" gives "/a".
    const QByteArray dir = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename has already taken effect, so a directory that cannot be opened is no failure of
    // the write.
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

// Written whole or not at all: a 0600 temporary file beside the target, synced, renamed over it.
bool CGlobal::writeFileAtomically(const QByteArray &bytes, const QString &path)
{
    if (path.isEmpty())
        return false;
    QByteArray target = QFile::encodeName(path);
    // The temporary file shares the target's directory, because rename works only within one file
    // system. mkostemp replaces the six X in pattern itself, so pattern holds the real name
    // afterwards.
    QByteArray pattern = target + ".XXXXXX";
    // Close-on-exec: a child started meanwhile (the update manager) must not inherit it.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    bool ok = writeAll(fd, bytes.constData(), size_t(bytes.size())) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // A reader sees either the old file or the new one. The target ends up with mode 0600 whatever
    // it had before, and a target that is a link is replaced, not followed.
    if (ok && ::rename(pattern.constData(), target.constData()) == 0) {
        syncDirectoryOf(target);
        return true;
    }
    ::unlink(pattern.constData());
    return false;
}

bool CGlobal::removeFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    QFileInfo info(path);
    // exists follows links and is false for a dangling one, hence the second test. A file that is
    // already absent counts as removed.
    if (!info.exists() && !info.isSymLink())
        return true;
    QFile::remove(path);
    // QFileInfo caches what it has read; without the refresh the answer would describe the state
    // before the removal.
    info.refresh();
    return !info.exists() && !info.isSymLink();
}

bool CGlobal::copyFile(const QString &source, const QString &target, bool removeTarget, const QString &sourceRoot)
{
    if (!QFile::exists(source))
        return false;
    // With a source root the resolved path is copied, and copyNewFile is told to refuse a link
    // there. Without one, links are followed.
    const QString readable = sourceRoot.isEmpty() ? source : readableFileBelow(source, sourceRoot);
    if (readable.isEmpty())
        return false;
    // copyNewFile never overwrites. If the target exists and is not removed here, each attempt
    // fails and the call returns false after both pauses.
    if (removeTarget)
        QFile::remove(target);
    for (int attempt = 1; attempt <= kCopyTries; ++attempt) {
        if (copyNewFile(readable, target, sourceRoot.isEmpty()))
            return true;
        if (attempt < kCopyTries)
            sleepMilliseconds(kCopyPauseMs);
    }
    return false;
}

// Returns true on failure and false once at least one line was added, the reverse of
// readFileContents. Lines are appended to what the list already holds.
bool CGlobal::readFileLines(const QString &path, QStringList &lines)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        VYN_LOG(CLogger::Info, QString("Failed to open file [%1] in read only mode").arg(path));
        return true;
    }
    if (!fitsWholeFileLimit(path, file.size()))
        return true;
    QTextStream stream(&file);
    bool appended = false;
    while (!stream.atEnd()) {
        // Trims the line and turns inner runs of white space into one space: "a   b" becomes "a
        // b". Blank lines are dropped.
        QString line = stream.readLine().simplified();
        if (line.isEmpty())
            continue;
        lines << line;
        appended = true;
    }
    if (!appended) {
        VYN_LOG(CLogger::Info, QString("Failed to read file [%1] or file is empty").arg(path));
        return true;
    }
    return false;
}

// Returns 0 on success and 1 on failure. On success the caller owns buffer and releases it with
// std::free; on failure buffer is left untouched. One zero byte is allocated behind the contents
// and not counted in length.
int CGlobal::readFileToBuffer(const QString &path, char *&buffer, int &length)
{
    FILE *file = std::fopen(QFile::encodeName(path).constData(), "rb");
    if (!file) {
        VYN_LOG(CLogger::Error, QString("Could not open the file %1").arg(path));
        return 1;
    }
    // Failure is the preset result, and the branches form one chain, so whichever step fails,
    // control reaches the shared free and fclose at the end.
    int result = 1;
    long size = -1;
    char *data = nullptr;
    if (std::fseek(file, 0, SEEK_END) != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed during fseek to the end of the file"));
    } else if ((size = std::ftell(file)) < 1) {
        // An empty file has size 0 and therefore counts as a failure.
        VYN_LOG(CLogger::Error, QStringLiteral("Failed during ftell while determining the length of the file"));
    } else if (!fitsWholeFileLimit(path, size)) {
        // The check names the file.
    } else if (!(data = static_cast<char *>(std::calloc(size_t(size) + 1, 1)))) {
        VYN_LOG(CLogger::Error, QStringLiteral("Error in allocating memory"));
    } else if (std::fseek(file, 0, SEEK_SET) != 0) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failed during fseek to the start of the file"));
    } else {
        size_t read = std::fread(data, 1, size_t(size), file);
        // Set after a short read as well, so length alone does not tell that buffer is valid.
        length = int(read);
        if (long(read) == size) {
            buffer = data;
            // Ownership has passed to the caller; the null makes the free below do nothing.
            data = nullptr;
            result = 0;
        } else {
            VYN_LOG(CLogger::Info, QString("Length of the file read is : %1").arg(length));
        }
    }
    std::free(data);
    std::fclose(file);
    return result;
}

// Adds to total without resetting it, so the caller sets the starting value. The name filters
// limit what is counted, not which subdirectories are entered.
void CGlobal::getDirectorySize(const QString &directory, const QStringList &nameFilters, qint64 &total)
{
    QDir dir(directory);
    if (!dir.exists())
        return;
    for (const QFileInfo &entry : dir.entryInfoList(nameFilters, QDir::AllEntries))
        total += entry.size();
    // Links to directories are not walked: a link back into the tree would never end.
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks))
        getDirectorySize(directory + "/" + name, nameFilters, total);
}

bool CGlobal::getFreeDiskSpace(const QString &path, quint64 &freeBytes)
{
    QByteArray output;
    // -P keeps each file system on one line, so the fields can be counted; "--" keeps a path that
    // begins with a dash from being read as an option.
    if (!execCommand(QStringLiteral("df"), {QStringLiteral("-P"), QStringLiteral("--"), path}, output))
        return false;
    // The whole answer: one that holds a NUL is not cut short into a readable one.
    QStringList lines = QString::fromLocal8Bit(output.constData(), output.size()).split(QLatin1Char('\n'));
    // The second line holds the values and its fourth field the available blocks. "/dev/sda1 100
    // 40 60 40% /" gives 60, thus 61440 bytes.
    QStringList fields = lines.size() > 1 ? lines[1].simplified().split(QLatin1Char(' ')) : QStringList();
    bool number = false;
    const quint64 blocks = fields.value(3).toULongLong(&number);
    // A missing field is an empty string and fails the conversion. The second test keeps the
    // multiplication by 1024 from overflowing.
    if (!number || blocks > std::numeric_limits<quint64>::max() / 1024) {
        VYN_LOG(CLogger::Error, QString("The free space of %1 could not be read").arg(path));
        return false;
    }
    freeBytes = blocks * 1024;
    VYN_LOG(CLogger::Info, QString("space available in bytes  is %1").arg(freeBytes));
    return true;
}

bool CGlobal::makePath(const QDir &directory, const QString &path)
{
    // A relative path is taken below directory; an absolute one ignores it.
    QString target = QDir::cleanPath(QFileInfo(directory.absoluteFilePath(path)).absoluteFilePath());
    QString productRoot = hostPath(QString::fromLatin1(vynconst::kInstallDirectory));
    if (target.startsWith(productRoot, Qt::CaseInsensitive)) {
        // Below the product root only: the root itself is never created.
        QDir root(productRoot);
        if (!root.exists())
            return false;
        root.mkpath(target.mid(productRoot.length()));
    } else {
        QDir().mkpath(target);
    }
    // The result rests on what exists now, not on mkpath's answer: a directory that was there
    // before is a success, a plain file of that name is not.
    return QFileInfo(target).isDir();
}

bool CGlobal::removeDirectory(const QString &path)
{
    // A missing directory is a failure here, unlike in removeFile.
    if (!QDir(path).exists())
        return false;
    // Has to precede refusedForRemoval, which resolves links: a foreign link to /usr is simply
    // unlinked, and /usr is not touched.
    if (isForeignLink(path))
        return removeForeignLink(path);
    if (refusedForRemoval(path))
        return false;
    return removeVisibleEntries(path) && QDir().rmdir(path);
}

bool CGlobal::recreateDirectory(const QString &path)
{
    // Determined before anything is removed, since the link can no longer be examined afterwards.
    const bool foreignLink = isForeignLink(path);
    if (!QDir(path).exists() || (!foreignLink && refusedForRemoval(path)))
        return false;
    VYN_LOG(CLogger::Info, QString("Directory: %1 exists. Deleting it.").arg(path));
    // removeRecursively also takes hidden entries. If it cannot remove everything,
    // removeVisibleEntries makes a second attempt, and its answer counts.
    bool removed = foreignLink ? removeForeignLink(path) : QDir(path).removeRecursively() || removeVisibleEntries(path);
    if (!QDir(path).exists()) {
        VYN_LOG(CLogger::Info, QString("Directory: %1 does not exists. Recreating it.").arg(path));
        if (!makePath(logDirectory(), path))
            VYN_LOG(CLogger::Info, QString("Unable to create Directory path: %1 .").arg(path));
    }
    // Tells how the removal went; a directory that could not be created again is only logged.
    return removed;
}

bool CGlobal::removeUpdateManagerTempDir(bool primaryTempPath)
{
    QString tempPath;
    if (primaryTempPath)
        getTempPath(tempPath);
    else
        getTempPathAlt(tempPath);
    const QStringList folders = QDir(tempPath).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    bool found = std::any_of(folders.begin(), folders.end(), [](const QString &name) {
        return name.compare(QLatin1String("NVKOL"), Qt::CaseInsensitive) == 0;
    });
    // No such folder is a success. The search is needed because removeDirectory would report a
    // missing directory as a failure.
    return !found || removeDirectory(tempPath + "/NVKOL");
}

QString CGlobal::canonicalHostPath(const QString &path)
{
    if (path.isEmpty())
        return QString();
    // The host root is resolved as well, so that two resolved paths are compared. With a root of
    // /mnt/host, a path that resolves to /mnt/host/data/x yields /data/x.
    const QString root = resolvedAsFarAsItExists(hostPath(QStringLiteral("/")));
    const QString resolved = resolvedAsFarAsItExists(QFileInfo(hostPath(path)).absoluteFilePath());
    if (root == QLatin1String("/"))
        return resolved;
    if (resolved == root)
        return QStringLiteral("/");
    // A link that leads out of the host root names the host's own path.
    return resolved.startsWith(root + QLatin1Char('/')) ? resolved.mid(root.length()) : resolved;
}

bool CGlobal::isProtectedDirectory(const QString &path)
{
    if (path.trimmed().isEmpty())
        return true;
    const QString named = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    // Either form is enough. The name as given catches a protected path that links elsewhere, the
    // resolved one a harmless name that links into a protected tree.
    return isProtectedHostPath(named) || isProtectedHostPath(canonicalHostPath(path));
}

bool CGlobal::isAgentStagingDirectory(const QString &path)
{
    // Protection outranks the marks: a marked directory that is protected is still no staging
    // directory.
    if (isProtectedDirectory(path))
        return false;
    const QString canonical = canonicalHostPath(path);
    if (canonical == canonicalHostPath(QLatin1String(kDefaultStagingDirectory)))
        return true;
    const QStringList marks = readStagingMarks();
    // Fewer marks remain only if at least one names this directory.
    return marksOtherThan(marks, canonical).size() < marks.size();
}

bool CGlobal::markAgentStagingDirectory(const QString &path)
{
    if (isProtectedDirectory(path))
        return false;
    // Taken before the marks are read and kept until they are written, so that two holders of the
    // lock cannot overwrite each other's change.
    CRecordsLock lock;
    const QString canonical = canonicalHostPath(path);
    const QStringList marks = readStagingMarks();
    // A directory already marked is a success without a write, which keeps duplicates out of the
    // file.
    return marksOtherThan(marks, canonical).size() < marks.size() || writeStagingMarks(marks + QStringList{canonical});
}

bool CGlobal::unmarkAgentStagingDirectory(const QString &path)
{
    CRecordsLock lock;
    const QStringList marks = readStagingMarks();
    const QStringList others = marksOtherThan(marks, canonicalHostPath(path));
    // Nothing to take out is a success as well. Protected paths are not refused here, so a mark
    // can be withdrawn from any directory.
    return others.size() == marks.size() || writeStagingMarks(others);
}

void CGlobal::startStageClock()
{
    stageClock().start();
}

int CGlobal::stageClockElapsed()
{
    // The remainder fits an int but starts again after a day: 90000000 ms read as 3600000.
    return int(stageClock().elapsed() % kDayMs);
}

bool CGlobal::copyIntoDirectory(const QFileInfo &file, const QString &target, bool makeExecutable, bool removeSource,
                                const QString &sourceRoot)
{
    VYN_LOG(CLogger::Info, QString("copying file: %1").arg(file.filePath()));
    const QString readable = sourceRoot.isEmpty() ? file.filePath() : readableFileBelow(file.filePath(), sourceRoot);
    if (readable.isEmpty())
        return false;
    // The copy keeps the name of the listed entry, even where readable is the differently named
    // file a link resolves to.
    QString copy = target + "/" + file.fileName();
    for (int attempt = 1; attempt <= kCopyTries; ++attempt) {
        if (copyNewFile(readable, copy, sourceRoot.isEmpty())) {
            VYN_LOG(CLogger::Info, QStringLiteral("file succesfully copied"));
            // Removes the entry as listed, so for a link the link goes and its target stays.
            // Neither this step nor the permission change alters the result.
            if (removeSource)
                QFile::remove(file.filePath());
            if (makeExecutable)
                QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOwner);
            return true;
        }
        VYN_LOG(CLogger::Info, QString("File : %1 copy failed. Retrying the operation").arg(file.filePath()));
    }
    return false;
}

bool CGlobal::copyDirectory(const QString &source, const QString &target, const QStringList &nameFilters,
                            bool recursive, bool makeExecutable, bool removeSource, const QStringList &exclusions,
                            int timeLimitMs, const QString &sourceRoot)
{
    QDir from(source);
    if (!from.exists())
        return false;
    // Tested again for each subdirectory, because the recursion comes back through this method
    // with the same root.
    if (!sourceRoot.isEmpty() && !isReachedWithoutLink(source, sourceRoot)) {
        VYN_LOG(CLogger::Warn, QString("Folder %1 is reached through a link: not copied").arg(source));
        return false;
    }
    // mkdir creates one level only, so the parent of target must exist. The recursion keeps to
    // this by creating a directory before its subdirectories.
    if (!QDir(target).exists() && !QDir().mkdir(target))
        return false;
    // Applies to files only. The folder loop uses a fresh QDir, so subdirectories are entered and
    // created whatever their names.
    from.setNameFilters(nameFilters);
    bool result = true;
    int count = 0;
    for (const QFileInfo &file : from.entryInfoList(QDir::Files)) {
        if (!result)
            break;
        // Excluded files, and files that lead out of the source root, are passed over without
        // failing the copy; they still count towards the clock check.
        if (exclusions.contains(file.fileName(), Qt::CaseInsensitive))
            VYN_LOG(CLogger::Info, QString("File %1 present in exclusion List. Not copying it").arg(file.fileName()));
        else if (sourceRoot.isEmpty() || !readableFileBelow(file.filePath(), sourceRoot).isEmpty())
            result = copyIntoDirectory(file, target, makeExecutable, removeSource, sourceRoot);
        // A passed limit ends the copy with the result so far, so true does not prove that each
        // file was copied.
        if (copyTimedOut(++count, timeLimitMs))
            return result;
    }
    if (!recursive)
        return result;
    // Folders are counted separately from files: the clock is read after the tenth folder, however
    // many files came before.
    count = 0;
    // Links to directories are not walked: a link back into the tree would never end.
    for (const QFileInfo &folder : QDir(source).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!result)
            break;
        if (folder.isSymLink()) {
            if (!sourceRoot.isEmpty())
                VYN_LOG(CLogger::Warn, QString("Folder %1 is a link: not copied").arg(folder.filePath()));
            continue;
        }
        // Exclusions hold for the top level only. The limit of 0 turns off the clock inside a
        // subdirectory, so time is checked between the top-level folders and one large folder is
        // copied to its end.
        result = copyDirectory(folder.filePath(), target + "/" + folder.fileName(), nameFilters, true, makeExecutable,
                               removeSource, QStringList(), 0, sourceRoot);
        if (copyTimedOut(++count, timeLimitMs))
            return result;
    }
    return result;
}

int CGlobal::findSingleVmexeFile(const QString &directory, QString &fileName)
{
    const QStringList found =
        QDir(directory).entryList({QStringLiteral("*.vmexe"), QStringLiteral("*.VMEXE")}, QDir::Files);
    // None and several are both errors, as no choice could be made between them. On success
    // fileName gets the bare name without the directory.
    if (found.size() != 1) {
        VYN_LOG(CLogger::Error, QString("One vmexe file is expected in path %1, but %2 number vmexe files found")
                                    .arg(directory, QString::number(found.size())));
        return 1;
    }
    fileName = found.first();
    return 0;
}

QString CGlobal::lastPathComponent(const QString &path)
{
    // A path that ends in a slash gives an empty string; one without a slash is returned whole.
    return path.split(QLatin1Char('/')).last();
}

bool CGlobal::isPlainFileName(const QString &name)
{
    // True only for a name that stays one component when joined to a directory. A NUL is refused
    // because it would end the name early in a system call.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

bool CGlobal::writeLinuxServicePidToFile()
{
    VYN_LOG(CLogger::Info, QStringLiteral("NVTools: writeLinuxServicePidToFile\n"));
    return writeFileAtomically(QByteArray::number(qint64(::getpid())), hostPath(QString::fromLatin1(vynconst::kServicePidFile)));
}

bool CGlobal::readLinuxServicePidFromFile(int &processId)
{
    QFile file(hostPath(QString::fromLatin1(vynconst::kServicePidFile)));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // Text that is no number gives 0, and the method still returns true; only a file that cannot
    // be opened gives false.
    processId = QString::fromLatin1(file.readLine()).trimmed().toInt();
    return true;
}

void CGlobal::deleteLinuxServicePidFile()
{
    VYN_LOG(CLogger::Info, QStringLiteral("NVTools: deleteLinuxServicePidFile\n"));
    int processId = 0;
    // Leaves the file alone when another process has written its own pid into it. A file that
    // could not be read goes on to the removal.
    if (readLinuxServicePidFromFile(processId) && processId != int(::getpid())) {
        VYN_LOG(CLogger::Info, QString("The pid file names process %1, not this one; it stays").arg(processId));
        return;
    }
    QFile::remove(hostPath(QString::fromLatin1(vynconst::kServicePidFile)));
}

// Returns a descriptor that the caller must close, or -1. The file is emptied if it existed and
// created if it did not.
int CGlobal::openFileForWritingNoLinks(const QString &path)
{
    const QFileInfo file(path);
    // Holding the directory open ties openat to that very directory, even if its path is changed
    // in between. O_NOFOLLOW covers its last component, not the ones above.
    const int directory = ::open(QFile::encodeName(file.path()).constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        return -1;
    // O_TRUNC is left out on purpose of order: the file is cut only after fstat has shown a
    // regular one. With O_NONBLOCK a FIFO without a reader fails at once instead of blocking.
    const int fd = ::openat(directory, QFile::encodeName(file.fileName()).constData(),
                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    ::close(directory);
    struct stat info = {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd, 0) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}
