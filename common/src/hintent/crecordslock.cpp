/*
 * Serializes writers of the record files through an exclusive flock on one lock file, and removes
 * files left beside the records. A thread's outermost CRecordsLock opens and locks the file,
 * nested ones only raise the thread-local depth, and the destructor that brings it back to zero
 * unlocks and closes. Both cleanup methods do nothing without the hold, since a temporary file
 * could then belong to a save in progress.
 */
#include "hintent/crecordslock.h"

#include "global/global.h"
#include "hintent/chintent.h"
#include "logger/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPair>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// This thread's hold: the nesting depth and the descriptor its outermost hold opened.
thread_local int t_depth = 0;
thread_local int t_descriptor = -1;

int lockDescriptor(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int result;
    // A signal can interrupt the wait with EINTR, which is no failure, so the wait starts again.
    do {
        result = ::flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result == 0)
        return fd;
    // close may overwrite errno, which the constructor still needs for its log text.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

} // namespace

bool CRecordsLock::isHeldByThisThread() { return t_depth > 0; }

QString CRecordsLock::lockFilePath() { return CGlobal::hostPath(QStringLiteral("/opt/vyn/vital/records.lock")); }

CRecordsLock::CRecordsLock()
{
    // flock belongs to the open file description, so a second open and lock in the same thread
    // would wait for itself forever; nested holds reuse the first descriptor.
    if (t_depth == 0) {
        const QString path = lockFilePath();
        t_descriptor = lockDescriptor(QFile::encodeName(path));
        if (t_descriptor < 0) {
            VYN_LOG(CLogger::Error, QStringLiteral("Unable to lock records.lock (%1): %2")
                                        .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
            return;
        }
    }
    ++t_depth;
    m_held = true;
}

CRecordsLock::~CRecordsLock()
{
    // A holder that failed to lock leaves the depth alone. With two nested holds, the inner
    // destructor takes it from 2 to 1 and returns; the outer reaches 0 and unlocks.
    if (!m_held || --t_depth > 0)
        return;
    ::flock(t_descriptor, LOCK_UN);
    ::close(t_descriptor);
    t_descriptor = -1;
}

namespace {

bool removeLeftover(const QString &path, const char *kind)
{
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return true;
    VYN_LOG(CLogger::Warn, QStringLiteral("Could not remove the leftover %1 %2").arg(QLatin1String(kind), path));
    return false;
}

// The set-aside copy the reader made last: the latest written, of equal ones the highest number.
bool isNewerSetAside(const QFileInfo &candidate, int number, const QFileInfo &kept, int keptNumber)
{
    const QDateTime written = candidate.lastModified();
    const QDateTime keptWritten = kept.lastModified();
    return written > keptWritten || (written == keptWritten && number > keptNumber);
}

} // namespace

// The atomic write names its temporary file after the target with six characters appended.
bool CRecordsLock::removeLeftoverTemporaries(const QString &name) const
{
    if (!m_held)
        return false;
    const QFileInfo record(CHIntent::jsonFilePath(name));
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(record.fileName()) + QStringLiteral("\\.[A-Za-z0-9]{6}")));
    const QStringList entries = record.dir().entryList(QDir::Files | QDir::System | QDir::Hidden);
    bool removed = true;
    for (const QString &entry : entries) {
        if (!pattern.match(entry).hasMatch())
            continue;
        // The removal stands left of && so that it still runs after an earlier one failed.
        removed = removeLeftover(record.dir().filePath(entry), "temporary file") && removed;
    }
    return removed;
}

bool CRecordsLock::removeStartLeftovers() const
{
    if (!m_held)
        return false;
    // Matches "record.json.a1B2c3" but not "record.json.corrupt", whose last part has seven
    // letters.
    static const QRegularExpression temporary(QStringLiteral("^.+\\.json\\.[A-Za-z0-9]{6}$"));
    static const QRegularExpression setAside(QStringLiteral("^(.+\\.json)\\.corrupt(?:\\.([0-9]+))?$"));
    const QDir vital = QFileInfo(CHIntent::jsonFilePath(QStringLiteral("record"))).dir();
    bool removed = true;
    QHash<QString, QPair<QFileInfo, int>> newest;
    for (const QFileInfo &file : vital.entryInfoList(QDir::Files | QDir::System | QDir::Hidden)) {
        if (temporary.match(file.fileName()).hasMatch()) {
            removed = removeLeftover(file.filePath(), "temporary file") && removed;
            continue;
        }
        const QRegularExpressionMatch match = setAside.match(file.fileName());
        if (!match.hasMatch())
            continue;
        // A copy without a number yields 0, so at equal times ".corrupt" loses to ".corrupt.1".
        const int number = match.captured(2).toInt();
        const auto kept = newest.constFind(match.captured(1));
        if (kept == newest.constEnd()) {
            newest.insert(match.captured(1), {file, number});
            continue;
        }
        // Of each pair the older is deleted at once, so the hash holds the newest copy met so far.
        const bool newer = isNewerSetAside(file, number, kept->first, kept->second);
        removed = removeLeftover(newer ? kept->first.filePath() : file.filePath(), "set-aside record") && removed;
        if (newer)
            newest.insert(match.captured(1), {file, number});
    }
    return removed;
}
