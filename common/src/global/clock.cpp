#include "global/clock.h"

#include <atomic>

namespace {

std::atomic<CClock *> &installedClock()
{
    static std::atomic<CClock *> clock{nullptr};
    return clock;
}

} // namespace

CClock &CClock::instance()
{
    static CSystemClock systemClock;
    CClock *clock = installedClock().load();
    return clock ? *clock : systemClock;
}

void CClock::setInstance(CClock *clock)
{
    installedClock().store(clock);
}

QDateTime CSystemClock::now() const
{
    return QDateTime::currentDateTime();
}

void CSystemClock::sleepMilliseconds(int milliseconds)
{
    timespec request = interval(milliseconds);
    ::nanosleep(&request, nullptr);
}

timespec CSystemClock::interval(int milliseconds)
{
    if (milliseconds < 0)
        milliseconds = 0;
    timespec result{};
    result.tv_sec = milliseconds / 1000;
    result.tv_nsec = long(milliseconds % 1000) * 1000000L;
    return result;
}
