// For tests of the cross-process locks: whether a flock is free, a clock whose waits throw, as
// memory exhaustion would inside a locked section, and one whose waits take no time.
#pragma once

#include "global/clock.h"

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

// Whether another open file description could take an exclusive flock on the file right now.
inline bool flockIsFree(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// A clock installed while it lives; the clock before it comes back when it goes.
class CInstalledClock : public CClock
{
public:
    CInstalledClock() : m_previous(&CClock::instance()) { CClock::setInstance(this); }
    ~CInstalledClock() override { CClock::setInstance(m_previous); }
    CInstalledClock(const CInstalledClock &) = delete;
    CInstalledClock &operator=(const CInstalledClock &) = delete;

private:
    CClock *m_previous;
};

class CThrowingSleeps : public CInstalledClock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    void sleepMilliseconds(int) override { throw std::runtime_error("thrown while waiting"); }
};

// Every wait passes at once and moves the clock's time on by its length.
class CAdvancingSleeps : public CInstalledClock
{
public:
    QDateTime now() const override { return m_start.addMSecs(m_slept); }
    void sleepMilliseconds(int milliseconds) override { m_slept += milliseconds; }
    qint64 slept() const { return m_slept; }

private:
    const QDateTime m_start = QDateTime::currentDateTime();
    qint64 m_slept = 0;
};
