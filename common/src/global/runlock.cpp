#include "global/runlock.h"

#include "global/global.h"
#include "logger/logger.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The process's hold: the nesting depth and the descriptor of its outermost hold.
std::mutex g_mutex;
int g_depth = 0;
int g_descriptor = -1;

int openLockFile()
{
    const QString path = CRunLock::lockFilePath();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        VYN_LOG(CLogger::Error,
                QStringLiteral("Unable to open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    return fd;
}

// The descriptor with the flock taken; -1 when another process holds it or the file cannot be opened.
int tryLock()
{
    const int fd = openLockFile();
    if (fd < 0)
        return -1;
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0)
        return fd;
    ::close(fd);
    return -1;
}

} // namespace

QString CRunLock::lockFilePath() { return CGlobal::hostPath(QStringLiteral("/opt/vyn/vital/run.lock")); }

CRunLock::CRunLock()
{
    const std::lock_guard<std::mutex> guard(g_mutex);
    if (g_depth == 0) {
        g_descriptor = tryLock();
        if (g_descriptor < 0)
            return;
    }
    ++g_depth;
    m_held = true;
}

CRunLock::~CRunLock()
{
    const std::lock_guard<std::mutex> guard(g_mutex);
    if (!m_held || --g_depth > 0)
        return;
    ::flock(g_descriptor, LOCK_UN);
    ::close(g_descriptor);
    g_descriptor = -1;
}

bool CRunLock::isHeldByAnyProcess()
{
    const std::lock_guard<std::mutex> guard(g_mutex);
    if (g_depth > 0)
        return true;
    // Asking makes no lock file: where none exists, nobody holds it.
    if (!QFile::exists(lockFilePath()))
        return false;
    const int fd = tryLock();
    if (fd < 0)
        return QFile::exists(lockFilePath());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return false;
}
