// For tests of a locked section that ends abnormally: whether a flock is free, and a clock whose
// waits throw, as memory exhaustion would inside the section.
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

// Installed while it lives; the clock before it comes back.
class CThrowingSleeps : public CClock
{
public:
    CThrowingSleeps() : m_previous(&CClock::instance()) { CClock::setInstance(this); }
    ~CThrowingSleeps() override { CClock::setInstance(m_previous); }
    CThrowingSleeps(const CThrowingSleeps &) = delete;
    CThrowingSleeps &operator=(const CThrowingSleeps &) = delete;
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    void sleepMilliseconds(int) override { throw std::runtime_error("thrown while waiting"); }

private:
    CClock *m_previous;
};
